/*
 * Starts an encoder program with pipes for its standard input, its standard error and optionally
 * its output, and owns the program until it is reaped. SplitCommandLine turns a command line into
 * argv words, and QuoteCommandArgument builds a word that it splits back unchanged. The
 * constructor creates close-on-exec pipes, hands the child its ends through ChildSpawn and makes
 * the parent's ends non-blocking. The Close calls, TryReap and Kill let the owner end the pipes
 * and the child in its own order.
 */
#include "audio/EncoderProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "audio/Engine.h"
#include "base/BatchScheduling.h"
#include "base/ChildSpawn.h"
#include "base/ScopeExit.h"

extern char **environ;

std::vector<std::string> SplitCommandLine(const std::string &command_line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < command_line.size(); i++) {
    const char c = command_line[i];
    if (c == '\\') {
      // n counts the whole run of backslashes. Three before a quote give one backslash and a
      // literal quote, which is then skipped. Two give one backslash and leave the quote to open
      // or close quoting.
      size_t run = command_line.find_first_not_of('\\', i);
      if (run == std::string::npos) run = command_line.size();
      const size_t n = run - i;
      in_word = true;
      if (run < command_line.size() && command_line[run] == '"') {
        // Backslashes before a quote are halved; an odd one makes the quote a character.
        word.append(n / 2, '\\');
        if (n % 2) {
          word += '"';
          i = run;
        } else {
          i = run - 1;
        }
      } else {
        word.append(n, '\\');
        i = run - 1;
      }
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      // in_word, not a non-empty word, decides here, so "" still yields an empty word.
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string QuoteCommandArgument(const std::string &argument) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes are doubled only where a quote follows them, as the splitter halves them there.
    if (c == '"') {
      // k backslashes before a quote become 2k+1: the splitter halves them back to k, and the odd
      // one keeps the quote a character.
      quoted.append(backslashes * 2 + 1, '\\');
      quoted += '"';
    } else {
      quoted.append(backslashes, '\\');
      quoted += c;
    }
    backslashes = 0;
  }
  // The closing quote follows any trailing backslashes, so they are doubled too.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

namespace {

void ClosePair(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
}

}  // namespace

EncoderProcess::EncoderProcess(const std::vector<std::string> &argv, bool pipe_output) {
  if (argv.empty() || argv[0].empty()) throw AudioError(BASS_ERROR_FILEOPEN, "empty encoder command line");
  int in_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw AudioError(BASS_ERROR_MEM, "pipe2");
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || (pipe_output && pipe2(out_pipe, O_CLOEXEC) != 0)) {
    ClosePair(in_pipe);
    ClosePair(err_pipe);
    throw AudioError(BASS_ERROR_MEM, "pipe2");
  }
  // The parent must not keep the child's ends. An open write end of the error pipe would keep its
  // reads from ever seeing end of file, and an open read end of the input pipe would keep writes
  // from failing once the child is gone.
  ScopeExit close_child_ends{[&] {
    close(in_pipe[0]);
    close(err_pipe[1]);
    if (out_pipe[1] >= 0) close(out_pipe[1]);
  }};

  ChildSpawn spawn;
  // A group of its own: a signal to the program's whole group (a terminal's Ctrl-C, `timeout`,
  // `kill -- -PGID`) reaches only the program, which then ends each file in order. An encoder
  // killed with it would leave its file without its closing frames and header.
  spawn.NewProcessGroup();
  spawn.Dup(in_pipe[0], 0);
  if (pipe_output)
    spawn.Dup(out_pipe[1], 1);
  else
    spawn.Open(1, "/dev/null", O_WRONLY);
  spawn.Dup(err_pipe[1], 2);
  try {
    pid = spawn.Spawn(argv, environ);
  } catch (const std::exception &e) {
    close(in_pipe[1]);
    close(err_pipe[0]);
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    throw AudioError(BASS_ERROR_FILEOPEN, e.what());
  }
  ScheduleAsBatch(pid);
  input_fd = in_pipe[1];
  error_fd = err_pipe[0];
  // Non-blocking, so a full pipe makes a write return EAGAIN instead of stalling the caller.
  fcntl(input_fd, F_SETFL, fcntl(input_fd, F_GETFL) | O_NONBLOCK);
  fcntl(error_fd, F_SETFL, fcntl(error_fd, F_GETFL) | O_NONBLOCK);
  if (pipe_output) {
    output_fd = out_pipe[0];
    fcntl(output_fd, F_SETFL, fcntl(output_fd, F_GETFL) | O_NONBLOCK);
  }
}

EncoderProcess::~EncoderProcess() {
  CloseInput();
  CloseError();
  CloseOutput();
  if (!reaped) {
    Kill();
    int status;
    // Blocks until the killed child is collected, retrying after signals.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void EncoderProcess::CloseInput() noexcept {
  if (input_fd >= 0) close(input_fd);
  input_fd = -1;
}

void EncoderProcess::CloseOutput() noexcept {
  if (output_fd >= 0) close(output_fd);
  output_fd = -1;
}

void EncoderProcess::CloseError() noexcept {
  if (error_fd >= 0) close(error_fd);
  error_fd = -1;
}

bool EncoderProcess::TryReap() noexcept {
  if (!reaped) reaped = TryReapChild(pid, wait_status);
  return reaped;
}

void EncoderProcess::Kill() noexcept {
  // pid must be positive, because kill with 0 or -1 signals a group or every process. Once the
  // child is reaped, its pid may belong to another process.
  if (!reaped && pid > 0) kill(pid, SIGKILL);
}
