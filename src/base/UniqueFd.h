#pragma once
#include <cstddef>

// Owns one file descriptor and closes it when it goes. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int _fd) noexcept : fd(_fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd(other.Release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int Get() const noexcept { return fd; }
  explicit operator bool() const noexcept { return fd >= 0; }
  // Gives the descriptor up without closing it.
  int Release() noexcept {
    int released = fd;
    fd = -1;
    return released;
  }
  // Closes the descriptor held (if any) and takes _fd.
  void Reset(int _fd = -1) noexcept;
  // Closes now; false with errno set when close reports an error (a write that failed late).
  bool Close() noexcept;

 private:
  int fd = -1;
};

// Writes all size bytes to fd, going on after interruptions and short writes; false with
// errno set when a write fails.
bool WriteAll(int fd, const void *data, size_t size) noexcept;
