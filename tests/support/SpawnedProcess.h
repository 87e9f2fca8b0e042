#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// Environment additions for a child or for this process: name and value.
using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// One child process that a test fixture starts (an audio server, a tone player). Started in
// the constructor without a shell, with this process's environment plus `env`, standard output
// and error appended to `log_file` (or /dev/null when empty), and optionally a pipe on its
// standard input. Destruction terminates it (SIGTERM, a bounded wait, then SIGKILL) and reaps
// it; nothing is left running. The child is also killed when the thread that started it ends
// (PR_SET_PDEATHSIG), so a crashed test leaves no server behind: start it from a thread that
// outlives it, such as the test's main thread. Throws when the program cannot be started.
class SpawnedProcess {
 public:
  SpawnedProcess(const std::vector<std::string> &argv, const EnvironmentList &env,
                 const std::string &log_file, bool stdin_pipe = false);
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess &) = delete;
  SpawnedProcess &operator=(const SpawnedProcess &) = delete;

  pid_t Pid() const noexcept { return pid; }
  // True while the child has not ended (reaps it when it has).
  bool Running() noexcept;
  // The child's exit status as waitpid reports it; only valid after Running() is false.
  int Status() const noexcept { return status; }
  // Waits at most `timeout` for the child to end; true when it has.
  bool WaitFor(std::chrono::milliseconds timeout) noexcept;
  // SIGTERM, wait at most `grace`, then SIGKILL and reap. Does nothing once ended.
  void Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) noexcept;
  // SIGKILL and reap: the child ends without any chance to clean up.
  void Kill() noexcept;
  // The write end of the standard-input pipe, -1 without one.
  int StdinFd() const noexcept { return stdin_fd; }
  // Closes the standard-input pipe (the child sees end of file).
  void CloseStdin() noexcept;

 private:
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;
  int stdin_fd = -1;
};

// Sets each variable in this process (for the libraries the test itself uses). Call it before
// any thread that reads the environment starts.
void ApplyEnvironment(const EnvironmentList &env);

// The last `max_bytes` of a log file, for error messages.
std::string LogTail(const std::string &path, size_t max_bytes = 2000);

// Runs a command line through the shell and returns its standard output ("" when it cannot
// be started); status, when given, receives its wait status (-1 when it could not start).
std::string CommandOutput(const std::string &command, int *status = nullptr);
// The length of a media file in seconds as ffprobe reads it; -1 when it cannot.
double ProbeSeconds(const std::string &path);
