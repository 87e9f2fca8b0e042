#pragma once
// A command-line encoder program: started directly (no shell) with its standard input a pipe
// and its standard error a pipe whose last lines serve the error message; its standard output
// goes to /dev/null or, for an encoder that writes its file there, to a third pipe.

#include <sys/types.h>

#include <string>
#include <vector>

// Splits a command line into words: blanks (spaces and tabs) separate words, double quotes
// group blanks into a word and are dropped ("a b"c is the word a bc; "" is an empty word).
// Backslashes followed by a double quote are halved, and an odd one makes that quote a
// character of the word (\" is "); other backslashes are copied unchanged.
std::vector<std::string> SplitCommandLine(const std::string &command_line);
// One word in double quotes that SplitCommandLine gives back byte for byte, whatever it
// holds (blanks, quotes, backslashes, any other byte).
std::string QuoteCommandArgument(const std::string &argument);

// Owns the child process and the parent's ends of its two pipes.
class EncoderProcess {
 public:
  // Starts argv[0] (searched in PATH when it has no "/") with SIGPIPE at its default and
  // standard output on /dev/null, or on a pipe when pipe_output is set. Throws
  // AudioError(BASS_ERROR_FILEOPEN) when the program cannot be started, naming it.
  explicit EncoderProcess(const std::vector<std::string> &argv, bool pipe_output = false);
  // Kills a child not yet reaped and reaps it.
  ~EncoderProcess();
  EncoderProcess(const EncoderProcess &) = delete;
  EncoderProcess &operator=(const EncoderProcess &) = delete;

  // Write end of the child's standard input (non-blocking), -1 once closed.
  int InputFd() const noexcept { return input_fd; }
  void CloseInput() noexcept;
  // Read end of the child's standard output (non-blocking) when piped, else -1.
  int OutputFd() const noexcept { return output_fd; }
  void CloseOutput() noexcept;
  // Read end of the child's standard error (non-blocking), -1 once closed.
  int ErrorFd() const noexcept { return error_fd; }
  void CloseError() noexcept;
  // Reaps the child if it has ended; true once it is reaped, with its wait status.
  bool TryReap() noexcept;
  bool Reaped() const noexcept { return reaped; }
  int WaitStatus() const noexcept { return wait_status; }
  // Sends SIGKILL to a child not yet reaped.
  void Kill() noexcept;
  pid_t Pid() const noexcept { return pid; }

 private:
  pid_t pid = -1;
  int input_fd = -1;
  int error_fd = -1;
  int output_fd = -1;
  bool reaped = false;
  int wait_status = 0;
};
