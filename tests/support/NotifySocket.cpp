/*
 * Receives datagrams on a Unix socket bound at a path and keeps each with its arrival time. The
 * constructor binds and then starts a reader thread that appends to a vector under a mutex and
 * notifies a condition variable. Messages copies that vector, and WaitFor sleeps on the condition
 * until a match appears.
 */
#include "NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

sockaddr_un Address(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating zero, so a path of exactly sizeof(sun_path) bytes is
  // refused.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

bool NotifySocket::Message::Has(const std::string &line) const {
  size_t begin = 0;
  // Uses <= so that the empty piece after a final newline is also compared: in "READY=1\n" the
  // pieces are "READY=1" and "".
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    if (text.compare(begin, end - begin, line) == 0) return true;
    begin = end + 1;
  }
  return false;
}

std::string NotifySocket::Message::Value(const std::string &name) const {
  std::string value;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    // A later match overwrites an earlier one, so the last "name=" line wins.
    if (line.rfind(name + "=", 0) == 0) value = line.substr(name.size() + 1);
    begin = end + 1;
  }
  return value;
}

NotifySocket::NotifySocket(const std::string &_path) : path(_path) {
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr = Address(path);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    throw std::runtime_error("bind(" + path + "): " + std::strerror(e));
  }
  reader = std::thread([this] { Read(); });
}

NotifySocket::~NotifySocket() {
  // The reader sees this within one 50 ms poll timeout, so join waits at most about that long
  // before the descriptor is closed.
  stopping = true;
  reader.join();
  close(fd);
  unlink(path.c_str());
}

void NotifySocket::Read() noexcept {
  char buf[4096];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // A failed receive is skipped, while a zero-length datagram is kept as an empty message.
    if (n < 0) continue;
    std::lock_guard g{mutex};
    messages.push_back({std::chrono::steady_clock::now(), std::string(buf, static_cast<size_t>(n))});
    arrived.notify_all();
  }
}

std::vector<NotifySocket::Message> NotifySocket::Messages() const {
  std::lock_guard g{mutex};
  return messages;
}

int NotifySocket::WaitFor(const std::string &line, std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock g{mutex};
  int found = -1;
  // The predicate runs under the lock, once at the start and after each notification, so a message
  // that came before the call is found at once.
  arrived.wait_for(g, timeout, [&] {
    for (size_t i = from; i < messages.size(); i++)
      if (messages[i].Has(line)) {
        found = static_cast<int>(i);
        return true;
      }
    return false;
  });
  return found;
}

void NotifySocket::Send(const std::string &text) const {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr = Address(path);
  ssize_t n = sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int e = errno;
  close(s);
  if (n != static_cast<ssize_t>(text.size()))
    throw std::runtime_error(std::string("sendto: ") + std::strerror(e));
}
