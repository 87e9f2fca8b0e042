#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Stands in for systemd's notification socket: a datagram socket at `path` (what
// NOTIFY_SOCKET names) and a thread of its own that reads every datagram as it arrives and
// stamps it. Destruction stops the thread and removes the socket file.
class NotifySocket {
 public:
  struct Message {
    std::chrono::steady_clock::time_point at;
    std::string text;
    // True when one of the text's lines equals line ("READY=1").
    bool Has(const std::string &line) const;
    // The value of the last "name=value" line, "" without one.
    std::string Value(const std::string &name) const;
  };

  // Binds the socket and starts reading. Throws on error.
  explicit NotifySocket(const std::string &_path);
  ~NotifySocket();
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;

  const std::string &Path() const noexcept { return path; }
  // Every message so far, in the order they came.
  std::vector<Message> Messages() const;
  // Waits at most timeout for a message at index `from` or later that has `line`; its
  // index, or -1 when none came.
  int WaitFor(const std::string &line, std::chrono::milliseconds timeout, size_t from = 0);
  // Sends text to the socket as any other sender would (a marker after which nothing else
  // is expected).
  void Send(const std::string &text) const;

 private:
  void Read() noexcept;

  std::string path;
  int fd = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Message> messages;
  std::thread reader;
};
