/*
 * Starts and ends child processes for tests and offers small shell and file helpers. The
 * SpawnedProcess constructor prepares the environment, the argument array and the program path in
 * the parent. It then forks, and the child only redirects descriptors, resets signals and calls
 * execve. Running reaps the child with a non-blocking waitpid and records its status. WaitFor,
 * Terminate and Kill all build on Running, so a child is reaped at most once.
 */
#include "SpawnedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

extern char **environ;

SpawnedProcess::SpawnedProcess(const std::vector<std::string> &argv, const EnvironmentList &env,
                               const std::string &log_file, bool stdin_pipe) {
  if (argv.empty()) throw std::invalid_argument("SpawnedProcess: empty command");
  // A map merges the inherited environment with env, with env winning, and yields one entry per
  // name in sorted order.
  std::map<std::string, std::string> vars;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto &[name, value] : env) vars[name] = value;
  // All strings and pointer arrays are built before fork, since the child may only make
  // async-signal-safe calls.
  std::vector<std::string> env_strings;
  for (const auto &[name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (auto &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A copy, because execve needs non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of other exec'd programs; dup2 onto fd 0 in the child clears the
  // flag for the read end.
  if (stdin_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const std::string out = log_file.empty() ? "/dev/null" : log_file;
  std::string program = argv[0];
  // A bare name is looked up in PATH here, as execvp would do. A missing program is then reported
  // before fork, not as a child exiting with 127.
  if (program.find('/') == std::string::npos) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The <= lets the segment after the last colon be tried, and empty segments are skipped:
    // "/usr/bin::/bin" tries /usr/bin, then /bin.
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = std::min(dirs.find(':', start), dirs.size());
      std::string candidate = dirs.substr(start, end - start) + "/" + argv[0];
      if (end > start && access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      start = end + 1;
    }
  }
  if (access(program.c_str(), X_OK) != 0) {
    if (stdin_pipe) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    throw std::runtime_error("cannot start " + argv[0] + ": not found");
  }
  // Recorded before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG
  // took effect.
  const pid_t parent = getpid();
  pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child dies with the test program,
    // so a crashed test leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int in = stdin_pipe ? pipe_fds[0] : open("/dev/null", O_RDONLY);
    int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0) _exit(127);
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    // The signal mask and ignored dispositions survive execve, so they are reset here; PulseTone
    // ignores SIGPIPE in this process, and the child must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    execve(program.c_str(), argp.data(), envp.data());
    // Reached only when execve fails.
    _exit(127);
  }
  // The parent keeps only the write end.
  if (stdin_pipe) close(pipe_fds[0]);
  stdin_fd = stdin_pipe ? pipe_fds[1] : -1;
}

SpawnedProcess::~SpawnedProcess() {
  // Closing stdin first gives a child that reads it end of file before SIGTERM.
  CloseStdin();
  Terminate();
}

bool SpawnedProcess::Running() noexcept {
  if (reaped) return false;
  int st = 0;
  pid_t r = waitpid(pid, &st, WNOHANG);
  // ECHILD means the child was already reaped elsewhere; it then counts as ended with status 0.
  if (r == pid || (r < 0 && errno == ECHILD)) {
    status = st;
    reaped = true;
    return false;
  }
  return true;
}

bool SpawnedProcess::WaitFor(std::chrono::milliseconds timeout) noexcept {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 5 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void SpawnedProcess::Terminate(std::chrono::milliseconds grace) noexcept {
  if (!Running()) return;
  kill(pid, SIGTERM);
  if (WaitFor(grace)) return;
  Kill();
}

void SpawnedProcess::Kill() noexcept {
  if (!Running()) return;
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught; the bound only guards against a process stuck in the kernel.
  WaitFor(std::chrono::milliseconds(10000));
}

void SpawnedProcess::CloseStdin() noexcept {
  if (stdin_fd >= 0) close(stdin_fd);
  stdin_fd = -1;
}

void ApplyEnvironment(const EnvironmentList &env) {
  // Existing values are overwritten.
  for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
}

std::string CommandOutput(const std::string &command, int *status) {
  std::string out;
  if (status) *status = -1;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the shell's wait status, e.g. 256 for exit code 1.
  const int ended = pclose(p);
  if (status) *status = ended;
  return out;
}

double ProbeSeconds(const std::string &path) {
  const std::string out =
      CommandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
  // Empty output gives -1; any other text goes through atof.
  return out.empty() ? -1 : std::atof(out.c_str());
}

std::string LogTail(const std::string &path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 5000-byte log with max_bytes 2000 returns bytes 3000 onward; a missing file gives "".
  return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}
