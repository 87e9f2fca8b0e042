/*
 * Descriptor ownership, plus a loop that writes a buffer completely.
 */
#include "base/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

void UniqueFd::Reset(int _fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = _fd;
}

bool UniqueFd::Close() noexcept {
  if (fd < 0) return true;
  // The descriptor is gone whatever close says (Linux frees it even on EINTR).
  int result = ::close(Release());
  return result == 0;
}

bool WriteAll(int fd, const void *data, size_t size) noexcept {
  const auto *bytes = static_cast<const unsigned char *>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes would loop forever, so it is reported as EIO.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
