#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// One run of the real program (build/tessaret) as a child process: the given arguments, this
// process's environment with the given variables replaced (an empty value stands for unset),
// standard input from stdin_file (else /dev/null), standard output and error into log_file.
// Destruction kills it if it still runs and reaps it.
class ProgramProcess {
 public:
  // without_file_overrides: the program runs without root's file-permission overrides
  // (FileOverrides.h), so that permissions apply to it even when the test runs as root; the
  // child ends with code 126 when the system refuses.
  ProgramProcess(const std::vector<std::string> &args,
                 const std::vector<std::pair<std::string, std::string>> &env, const std::string &_log_file,
                 bool without_file_overrides = false, const std::string &stdin_file = "");
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess &) = delete;
  ProgramProcess &operator=(const ProgramProcess &) = delete;

  pid_t Pid() const noexcept { return pid; }
  void Signal(int signal_number) noexcept;
  // To the program and every process in its group (it leads one of its own).
  void SignalGroup(int signal_number) noexcept;
  // Waits at most timeout for the end; true when it ended. ExitCode() is then valid.
  bool WaitFor(std::chrono::milliseconds timeout) noexcept;
  // The exit code, or -signal for a death by signal.
  int ExitCode() const noexcept { return exit_code; }
  bool Ended() const noexcept { return reaped; }
  // What the program wrote so far.
  std::string Output() const;
  // Waits at most timeout until Output() contains text; false when it did not appear (or
  // the program ended first).
  bool WaitForOutput(const std::string &text, std::chrono::milliseconds timeout);

 private:
  pid_t pid = -1;
  bool reaped = false;
  int exit_code = 0;
  std::string log_file;
};

// build/tessaret of this build tree.
std::string ProgramPath();

class TempDir;
// The environment of a headless run that keeps to dir: HOME, XDG_RUNTIME_DIR (mode 0700) and
// XDG_DATA_HOME below it, no display, the web server on 127.0.0.1 only. Makes dir/home,
// dir/run and dir/data (the data folder the tests give with -rootfolder).
std::vector<std::pair<std::string, std::string>> HeadlessEnvironment(const TempDir &dir);
