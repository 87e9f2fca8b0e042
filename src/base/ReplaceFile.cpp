/*
 * Writes a file in place of another through a temporary sibling: write, set the old permission
 * bits, sync, close, rename, then sync the folder. Each failure before the rename removes the
 * temporary and throws with the saved errno.
 */
#include "base/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/UniqueFd.h"

namespace {

[[noreturn]] void Throw(int err, const std::string &what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

void ReplaceFile(const std::string &path, const std::string &text) {
  std::string target = path;
  // The temporary goes beside the link's target, so the rename replaces the target and not the
  // link; a path that cannot be resolved is used as given.
  if (char *real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat old {};
  const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  const std::string temporary = target + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) Throw(errno, "open(" + temporary + ")");
  auto fail = [&](const char *call) {
    // errno is saved first, because the close and unlink that follow can overwrite it.
    int err = errno;
    fd.Reset();
    ::unlink(temporary.c_str());
    Throw(err, std::string(call) + "(" + temporary + ")");
  };
  if (!WriteAll(fd.Get(), text.data(), text.size())) fail("write");
  if (::fchmod(fd.Get(), mode) != 0) fail("fchmod");
  if (::fsync(fd.Get()) != 0) fail("fsync");
  if (!fd.Close()) fail("close");
  if (::rename(temporary.c_str(), target.c_str()) != 0) fail("rename");
  // The rename reaches the disk with the folder's entry.
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.Get());
}
