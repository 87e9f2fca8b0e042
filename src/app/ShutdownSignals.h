#pragma once
#include <csignal>

// Routes SIGTERM and SIGINT into a pipe that the main loop watches, so that the ordered
// shutdown runs on the main thread: the handler only writes the signal's number to the pipe.
// One object per process; it owns the pipe and restores the previous handlers when it ends.
class ShutdownSignals {
 public:
  // Creates the pipe and installs the handlers. Throws on error.
  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals &) = delete;
  ShutdownSignals &operator=(const ShutdownSignals &) = delete;

  // The end of the pipe to watch for reading.
  int ReadFd() const noexcept { return read_fd; }
  // Empties the pipe; returns the last signal received, 0 when none was pending.
  int Drain() noexcept;

 private:
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction old_term {};
  struct sigaction old_int {};
};
