/*
 * Turns SIGTERM and SIGINT into bytes on a non-blocking pipe: the handler writes the signal
 * number, and the main loop watches ReadFd and calls Drain to learn which signal came.
 */
#include "app/ShutdownSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// At file scope because the handler can reach no object; it is -1 while no object is alive.
volatile sig_atomic_t signal_write_fd = -1;

void OnShutdownSignal(int signal_number) {
  // errno is saved and restored because write may change it under the interrupted code.
  int saved_errno = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  // Non-blocking: when the pipe is full, a shutdown is already pending.
  [[maybe_unused]] ssize_t n = ::write(signal_write_fd, &byte, 1);
  errno = saved_errno;
}

}  // namespace

ShutdownSignals::ShutdownSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  read_fd = fds[0];
  write_fd = fds[1];
  signal_write_fd = write_fd;
  struct sigaction sa {};
  sa.sa_handler = OnShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, &old_term) != 0 || ::sigaction(SIGINT, &sa, &old_int) != 0) {
    int e = errno;
    ::sigaction(SIGTERM, &old_term, nullptr);
    signal_write_fd = -1;
    ::close(read_fd);
    ::close(write_fd);
    throw std::runtime_error(std::string("sigaction: ") + std::strerror(e));
  }
}

ShutdownSignals::~ShutdownSignals() {
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  signal_write_fd = -1;
  ::close(read_fd);
  ::close(write_fd);
}

int ShutdownSignals::Drain() noexcept {
  int last = 0;
  unsigned char buf[64];
  ssize_t n;
  while ((n = ::read(read_fd, buf, sizeof buf)) > 0) last = buf[n - 1];
  return last;
}
