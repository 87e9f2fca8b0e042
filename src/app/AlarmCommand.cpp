/*
 * Runs the alarm command as child processes, at most one per slot at a time, and turns each run's
 * end into a log line. AlarmProcess starts the program in its own process group with standard
 * output and error on one non-blocking pipe, keeps the end of what it writes and reaps it without
 * waiting. AlarmCommand keeps a queue per slot: Fire queues an event and starts it if the slot is
 * free. Poll reads output, reaps and logs ended runs through Ended, kills runs past kill_after and
 * starts the next waiting run. Finish drains everything at exit within a deadline.
 */
#include "app/AlarmCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "audio/EncoderProcess.h"
#include "base/ChildSpawn.h"
#include "base/MsClock.h"
#include "base/ScopeExit.h"

// The process's own environment, copied into each run without the variables set below.
extern char **environ;

namespace {

// The end of a run's output that is kept: enough for a last line of any sane length.
constexpr size_t TAIL_BYTES = 4096;
constexpr size_t LAST_LINE_BYTES = 200;
// Reads of 4 KiB per look at a run's output: twice what a pipe holds.
constexpr int MAX_READS = 32;
constexpr auto FINISH_POLL = std::chrono::milliseconds(20);

const char *const ENVIRONMENT_NAMES[] = {"TESSARET_SLOT",  "TESSARET_SLOT_NAME", "TESSARET_EVENT",
                                         "TESSARET_STATE", "TESSARET_SECONDS",   "TESSARET_MESSAGE"};

// Matches only the whole name followed by '=', so "TESSARET_SLOT" does not match
// "TESSARET_SLOT_NAME=x": there entry[13] is '_'.
bool IsOurVariable(const char *entry) {
  for (const char *name : ENVIRONMENT_NAMES) {
    size_t n = std::strlen(name);
    if (std::strncmp(entry, name, n) == 0 && entry[n] == '=') return true;
  }
  return false;
}

std::string RunName(const AlarmRun &run) {
  return std::string("Alarm command (") + SlotAlarmKey(run.alarm) + (run.begin ? " begin)" : " end)");
}

}  // namespace

AlarmProcess::AlarmProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  // The parent's copy of the write end closes on every way out of the constructor. Once the child
  // and whatever it started close theirs, the read end sees end of file.
  ScopeExit close_write_end{[&] { close(out[1]); }};
  ChildSpawn spawn;
  spawn.Open(0, "/dev/null", O_RDONLY);
  spawn.Dup(out[1], 1);
  spawn.Dup(out[1], 2);
  // A kill then reaches whatever a script started, too.
  spawn.NewProcessGroup();
  std::vector<char *> envp;
  // The pointers borrow env's strings, which outlive the Spawn call.
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  try {
    pid = spawn.Spawn(argv, envp.data());
  } catch (...) {
    // On failure the read end is closed here and the write end by close_write_end.
    close(out[0]);
    throw;
  }
  output_fd = out[0];
  // Non-blocking, so ReadOutput returns at once when the pipe is empty.
  fcntl(output_fd, F_SETFL, fcntl(output_fd, F_GETFL) | O_NONBLOCK);
}

AlarmProcess::~AlarmProcess() {
  if (output_fd >= 0) close(output_fd);
  if (!reaped) {
    // Killed first so that the blocking waitpid below ends; it is retried when a signal interrupts
    // it.
    Kill();
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void AlarmProcess::ReadOutput() noexcept {
  if (output_fd < 0) return;
  char buffer[4096];
  // Bounded, so that a run that writes without pause cannot hold the timer here.
  for (int reads = 0; reads < MAX_READS; reads++) {
    ssize_t n = read(output_fd, buffer, sizeof buffer);
    if (n > 0) {
      tail.append(buffer, static_cast<size_t>(n));
      // The tail grows to at most 8192 bytes and is then cut back to its last 4096. For example,
      // 8200 bytes lose their first 4104, so the erase happens seldom.
      if (tail.size() > 2 * TAIL_BYTES) tail.erase(0, tail.size() - TAIL_BYTES);
      continue;
    }
    // Any other error, such as an empty pipe, returns and leaves the descriptor open for the next
    // look.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // Every writer has closed it.
      close(output_fd);
      output_fd = -1;
    }
    return;
  }
}

bool AlarmProcess::TryReap() noexcept {
  // Once reaped, the child is not waited for again.
  if (!reaped) reaped = TryReapChild(pid, wait_status);
  return reaped;
}

void AlarmProcess::Kill() noexcept {
  // The guard keeps kill(-pid) off the caller's own group (pid 0) and off every process (pid -1)
  // before a child exists.
  if (reaped || pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

// Example: a tail of "ok\nlast part" with complete_only cuts at the '\n' (index 2) and returns
// "ok"; without it, it returns "last part".
std::string AlarmProcess::LastLine(bool complete_only) const {
  size_t end = tail.size();
  if (complete_only) {
    end = tail.find_last_of('\n');
    if (end == std::string::npos) return {};
  }
  // end 0 means nothing lies before the cut, as with an empty tail or a newline at index 0.
  end = end == 0 ? std::string::npos : tail.find_last_not_of(" \t\r\n", end - 1);
  if (end == std::string::npos) return {};
  size_t start = tail.find_last_of('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  std::string line = tail.substr(start, end + 1 - start);
  if (line.size() > LAST_LINE_BYTES) line = line.substr(0, LAST_LINE_BYTES) + "...";
  // Control characters become spaces, so the result stays one log line.
  for (char &c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return line;
}

AlarmCommand::AlarmCommand(const std::string &command_line, size_t slot_count, LogFunction _log,
                           std::chrono::milliseconds _kill_after)
    : argv(SplitCommandLine(command_line)),
      queues(slot_count),
      log(std::move(_log)),
      kill_after(_kill_after) {
  // A split whose first word is empty leaves argv empty, so Configured is false.
  if (!argv.empty() && argv[0].empty()) argv.clear();
}

AlarmCommand::~AlarmCommand() = default;

std::vector<std::string> AlarmCommand::Environment(const AlarmRun &run) const {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e)
    if (!IsOurVariable(*e)) env.emplace_back(*e);
  env.push_back("TESSARET_SLOT=" + std::to_string(run.slot));
  env.push_back("TESSARET_SLOT_NAME=" + run.slot_name);
  env.push_back(std::string("TESSARET_EVENT=") + SlotAlarmKey(run.alarm));
  env.push_back(std::string("TESSARET_STATE=") + (run.begin ? "begin" : "end"));
  env.push_back("TESSARET_SECONDS=" + std::to_string(run.seconds));
  env.push_back("TESSARET_MESSAGE=" + run.message);
  return env;
}

void AlarmCommand::Fire(AlarmRun run) {
  if (!Configured() || run.slot < 0 || static_cast<size_t>(run.slot) >= queues.size()) return;
  Slot &slot = queues[static_cast<size_t>(run.slot)];
  // A full queue loses its oldest waiting event, with a log line. The running one is untouched and
  // the new event is always kept.
  if (slot.waiting.size() >= QUEUE_LIMIT) {
    if (log) log(run.slot, RunName(slot.waiting.front()) + " dropped: too many alarms are waiting");
    slot.waiting.pop_front();
  }
  slot.waiting.push_back(std::move(run));
  if (!slot.process) Start(slot);
}

void AlarmCommand::Start(Slot &slot) {
  // A run that cannot start is logged and the next waiting one is tried, so a failing program does
  // not leave the slot stuck.
  while (!slot.process && !slot.waiting.empty()) {
    slot.current = std::move(slot.waiting.front());
    slot.waiting.pop_front();
    try {
      slot.process = std::make_unique<AlarmProcess>(argv, Environment(slot.current));
      slot.started = MsClock();
      slot.killed = false;
    } catch (const std::exception &e) {
      if (log) log(slot.current.slot, RunName(slot.current) + " could not start: " + e.what());
    }
  }
}

void AlarmCommand::Ended(Slot &slot) {
  AlarmProcess &p = *slot.process;
  p.ReadOutput();
  const int status = p.WaitStatus();
  std::string text = RunName(slot.current);
  // A killed run's status would only show SIGKILL, so the limit is logged instead, in whole
  // seconds: 30000 ms gives "30 seconds".
  if (slot.killed)
    text += " killed after " + std::to_string(kill_after.count() / 1000) + " seconds";
  else if (WIFEXITED(status))
    text += " ended with exit code " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    text += " ended by signal " + std::to_string(WTERMSIG(status));
  // A killed run may stop in mid-line, so only its complete lines count.
  std::string line = p.LastLine(slot.killed);
  text += line.empty() ? ", no output" : ": " + line;
  if (log) log(slot.current.slot, text);
  slot.process.reset();
}

void AlarmCommand::Poll() {
  const uint64_t now = MsClock();
  for (Slot &slot : queues) {
    if (slot.process) {
      slot.process->ReadOutput();
      if (slot.process->TryReap()) {
        Ended(slot);
      } else if (!slot.killed && now - slot.started >= static_cast<uint64_t>(kill_after.count())) {
        // Reaped at a later poll: SIGKILL takes a moment.
        slot.process->Kill();
        slot.killed = true;
      }
    }
    // A slot freed by Ended in this poll starts its next run in the same poll.
    if (!slot.process) Start(slot);
  }
}

void AlarmCommand::Finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Poll();
    bool busy = false;
    for (const Slot &slot : queues) busy = busy || slot.process || !slot.waiting.empty();
    if (!busy || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(FINISH_POLL);
  }
  for (Slot &slot : queues) {
    if (slot.process) {
      slot.process->Kill();
      slot.killed = true;
      // SIGKILL ends it at once (bounded all the same; the destructor reaps what is left).
      for (int i = 0; i < 200 && !slot.process->TryReap(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (log) log(slot.current.slot, RunName(slot.current) + " killed at exit");
      // If the child is still not reaped, the destructor's blocking wait does it here.
      slot.process.reset();
    }
    for (const AlarmRun &run : slot.waiting)
      if (log) log(run.slot, RunName(run) + " not run: the program is ending");
    slot.waiting.clear();
  }
}

int AlarmCommand::Running() const noexcept {
  int n = 0;
  for (const Slot &slot : queues) n += slot.process ? 1 : 0;
  return n;
}
