#include "app/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("mkdir(" + folder + "): " + std::strerror(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    throw std::runtime_error("lstat(" + folder + "): " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw std::runtime_error(folder + " is not a private folder of this user");
}

InstanceLock::InstanceLock(const std::string &lock_path) {
  fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open(" + lock_path + "): " + std::strerror(errno));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  held = rc == 0;
}

InstanceLock::~InstanceLock() {
  if (fd >= 0) ::close(fd);
}
