#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "slots/SlotState.h"

// One run of the alarm command: the alarm event it tells of.
struct AlarmRun {
  int slot = 0;           // zero-based, as in the web service's paths
  std::string slot_name;  // the slot's Name
  SlotAlarm alarm = SlotAlarm::Silence;
  bool begin = true;
  int seconds = 0;
  std::string message;  // the log line, "%s: %s" with the slot's name
};

// A started alarm command: owns the child (the leader of its own process group) and the read
// end of the pipe that holds its standard output and error. Destruction kills the group if the
// child has not been reaped and reaps it.
class AlarmProcess {
 public:
  // Starts argv[0] (searched in PATH without a "/") with env as its whole environment,
  // standard input /dev/null, SIGPIPE at its default. Throws std::runtime_error naming the
  // program when it cannot be started.
  AlarmProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env);
  ~AlarmProcess();
  AlarmProcess(const AlarmProcess &) = delete;
  AlarmProcess &operator=(const AlarmProcess &) = delete;

  // Takes what the child wrote so far without waiting; keeps the end of it.
  void ReadOutput() noexcept;
  // Reaps the child if it has ended; true once reaped, with its wait status.
  bool TryReap() noexcept;
  int WaitStatus() const noexcept { return wait_status; }
  // SIGKILL to the child's whole process group (a script's own children go with it).
  void Kill() noexcept;
  // The last line the child wrote (blanks and control characters trimmed), at most 200 bytes;
  // with complete_only the last one it ended (a killed run may stop in mid-line).
  std::string LastLine(bool complete_only = false) const;
  pid_t Pid() const noexcept { return pid; }

 private:
  pid_t pid = -1;
  int output_fd = -1;
  bool reaped = false;
  int wait_status = 0;
  std::string tail;
};

// [General] AlarmCommand: a program with arguments (split like the encoders' command lines,
// never through a shell), run once for every alarm that goes on or off, with the event in its
// environment: TESSARET_SLOT, TESSARET_SLOT_NAME, TESSARET_EVENT (silence, input, encoder,
// cleanup), TESSARET_STATE (begin, end), TESSARET_SECONDS and TESSARET_MESSAGE. At most one
// run per slot at a time: the slot's further events wait in order (the oldest are dropped,
// with a log line, beyond QUEUE_LIMIT). A run still going after kill_after is killed. Each
// run's end is logged with its exit status and its last line of output. Nothing here waits:
// Poll, called at every timer tick, reaps, kills and starts. Main thread only.
class AlarmCommand {
 public:
  static constexpr std::chrono::milliseconds KILL_AFTER{30000};
  static constexpr size_t QUEUE_LIMIT = 32;
  // Receives each line to log for a slot.
  using LogFunction = std::function<void(int slot, const std::string &text)>;

  AlarmCommand(const std::string &command_line, size_t slot_count, LogFunction _log,
               std::chrono::milliseconds _kill_after = KILL_AFTER);
  // Kills the runs still going and reaps them.
  ~AlarmCommand();
  AlarmCommand(const AlarmCommand &) = delete;
  AlarmCommand &operator=(const AlarmCommand &) = delete;

  // False for an empty command line: Fire then does nothing.
  bool Configured() const noexcept { return !argv.empty(); }
  // Starts a run for the event at once, or queues it behind the slot's running one.
  void Fire(AlarmRun run);
  // Takes the runs' output, reaps and logs the ended ones, kills those past kill_after and
  // starts the next waiting run of each free slot. Never waits.
  void Poll();
  // At exit: lets the running and waiting runs go on for at most timeout, then kills what
  // still runs and logs what never ran.
  void Finish(std::chrono::milliseconds timeout);
  // Runs going now, over all slots.
  int Running() const noexcept;

 private:
  struct Slot {
    std::deque<AlarmRun> waiting;
    std::unique_ptr<AlarmProcess> process;
    AlarmRun current;
    uint64_t started = 0;  // MsClock
    bool killed = false;
  };
  void Start(Slot &slot);
  void Ended(Slot &slot);
  std::vector<std::string> Environment(const AlarmRun &run) const;

  std::vector<std::string> argv;
  std::vector<Slot> queues;  // per slot (not "slots", which Qt defines as a macro)
  LogFunction log;
  std::chrono::milliseconds kill_after;
};
