/*
 * Starts the program binary as a child with a merged environment and redirected descriptors, then
 * lets a test signal it, poll for its end and read its log. The constructor builds argv and envp
 * and opens the log and stdin before fork. WaitFor reaps with a non-blocking waitpid and records
 * the exit code. The destructor kills and reaps a child that no one waited for.
 */
#include "ProgramProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "FileOverrides.h"
#include "TempDir.h"

extern char **environ;

std::string ProgramPath() {
  const char *dir = std::getenv("TESSARET_BINARY_DIR");
  // Without TESSARET_BINARY_DIR the binary is looked up relative to the current directory.
  return std::string(dir ? dir : ".") + "/tessaret";
}

std::vector<std::pair<std::string, std::string>> HeadlessEnvironment(const TempDir &dir) {
  for (const char *sub : {"home", "run", "data"}) std::filesystem::create_directories(dir / sub);
  // As a login session's runtime folder is: private to its user.
  chmod((dir / "run").c_str(), 0700);
  return {{"HOME", dir / "home"},         {"XDG_RUNTIME_DIR", dir / "run"},
          {"XDG_DATA_HOME", dir / "xdg"}, {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},        {"QT_QPA_PLATFORM", ""},
          {"TESSARET_WEB_LOOPBACK", "1"}};
}

ProgramProcess::ProgramProcess(const std::vector<std::string> &args,
                               const std::vector<std::pair<std::string, std::string>> &env,
                               const std::string &_log_file, bool without_file_overrides,
                               const std::string &stdin_file)
    : log_file(_log_file) {
  // A std::map holds the merged variables, so each name appears once and the child's environment
  // is sorted by name.
  std::map<std::string, std::string> vars;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto &[name, value] : env) {
    if (value.empty())
      vars.erase(name);
    else
      vars[name] = value;
  }
  std::vector<std::string> env_strings;
  for (const auto &[name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<std::string> argv{ProgramPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything the child needs is prepared before fork: the child only calls async-signal-safe functions.
  std::vector<char *> argp, envp;
  for (auto &s : argv) argp.push_back(s.data());
  argp.push_back(nullptr);
  for (auto &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // O_APPEND lets the output of several runs accumulate in one log. Opening before fork makes a
  // bad path throw in the test process rather than fail in the child.
  int out = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + log_file);
  int in = open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    close(out);
    throw std::runtime_error("cannot open " + stdin_file);
  }
  pid = fork();
  if (pid == 0) {
    // A group of its own, so that a test can signal the program's whole group as a shell does.
    setpgid(0, 0);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Clears the inherited signal mask and restores default handling, because blocked signals and
    // ignored dispositions survive execve and would keep SIGTERM or SIGINT from ending the
    // program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (without_file_overrides && !DropFileOverridesForExec()) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    // Reached only when execve fails; 127 follows the shell's convention for a command that could
    // not run.
    _exit(127);
  }
  close(out);
  close(in);
  // Both descriptors are closed before this check, so a failed fork leaks neither.
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

ProgramProcess::~ProgramProcess() {
  if (!reaped) {
    kill(pid, SIGKILL);
    WaitFor(std::chrono::seconds(10));
  }
}

void ProgramProcess::Signal(int signal_number) noexcept {
  if (!reaped) kill(pid, signal_number);
}

void ProgramProcess::SignalGroup(int signal_number) noexcept {
  // The negative pid names the process group the child made with setpgid(0, 0), whose id equals
  // its pid.
  if (!reaped) kill(-pid, signal_number);
}

bool ProgramProcess::WaitFor(std::chrono::milliseconds timeout) noexcept {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      // A death by signal is stored negated: SIGKILL gives -9.
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ProgramProcess::Output() const { return ReadFileText(log_file); }

bool ProgramProcess::WaitForOutput(const std::string &text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Output().find(text) == std::string::npos) {
    // Once the child has ended no more output can come, so one final read decides.
    if (WaitFor(std::chrono::milliseconds(0))) return Output().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
