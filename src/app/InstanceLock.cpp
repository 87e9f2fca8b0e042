/*
 * Finds a per-user folder for the single-instance socket and holds an flock on a lock file there.
 * The constructor opens the file and makes one try without waiting, and Retry can poll again. Only
 * a holder writes its process id, and a copy that lost can read that id back. Closing the
 * descriptor at destruction releases the lock.
 */
#include "app/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/Paths.h"

std::string InstanceFolder() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return IncludeTrailingDelimiter(runtime);
  std::string folder = "/tmp/tessaret-" + std::to_string(::getuid());
  MakePrivateFolder(folder);
  return folder + "/";
}

void MakePrivateFolder(const std::string &folder) {
  // EEXIST is accepted so that an existing folder goes on to the ownership checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("mkdir(" + folder + "): " + std::strerror(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    throw std::runtime_error("lstat(" + folder + "): " + std::strerror(errno));
  // Any group or other permission bit fails the check: 0750 is rejected, while 0700 passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw std::runtime_error(folder + " is not a private folder of this user");
}

InstanceLock::InstanceLock(const std::string &lock_path, unsigned mode) {
  fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  // Another user's lock file (root's, beside a service's data): flock needs no write access.
  if (fd < 0 && errno == EACCES) fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open(" + lock_path + "): " + std::strerror(errno));
  Retry(std::chrono::milliseconds(0));
}

bool InstanceLock::Retry(std::chrono::milliseconds timeout) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    held = rc == 0;
    // With a zero timeout the deadline has already passed after the first try, so the constructor
    // tries once; otherwise the loop polls every 50 ms, about five tries for 200 ms.
    if (held || std::chrono::steady_clock::now() >= deadline) return held;
    ::usleep(50'000);
  }
}

void InstanceLock::WriteOwner() noexcept {
  if (!held) return;
  char pid[32];
  int length = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(::getpid()));
  // A read-only descriptor refuses both; the lock holds all the same, and nobody is told.
  if (::ftruncate(fd, 0) != 0) return;
  if (::pwrite(fd, pid, static_cast<size_t>(length), 0) < 0) return;
}

int InstanceLock::ReadOwner() const noexcept {
  char text[32] = {};
  // At most 31 bytes are read, so the zeroed last byte ends the text for atoi.
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::atoi(text);
}

InstanceLock::~InstanceLock() {
  if (fd >= 0) ::close(fd);
}
