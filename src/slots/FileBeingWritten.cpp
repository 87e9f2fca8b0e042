#include "slots/FileBeingWritten.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace {

using Identity = std::pair<dev_t, ino_t>;

// The identities entered, each with the number of entries that hold it (two slots may be
// handed the same file only by a fault, but one leaving must not unprotect the other).
struct Registry {
  std::mutex mutex;
  std::map<Identity, int> files;
};

// Never destroyed: an encoder that finishes its file while the process exits lets go of its
// entry after every static object may have gone.
Registry &Files() {
  static Registry *registry = new Registry;
  return *registry;
}

}  // namespace

FileBeingWritten::FileBeingWritten(const std::string &path) noexcept {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) return;
  try {
    Registry &r = Files();
    std::lock_guard g{r.mutex};
    r.files[{st.st_dev, st.st_ino}]++;
    device = st.st_dev;
    inode = st.st_ino;
    held = std::move(fd);
    entered = true;
  } catch (...) {
    // Out of memory: the file goes unprotected rather than the recording failing.
  }
}

FileBeingWritten::~FileBeingWritten() { Leave(); }

FileBeingWritten::FileBeingWritten(FileBeingWritten &&other) noexcept
    : entered(std::exchange(other.entered, false)),
      held(std::move(other.held)),
      device(other.device),
      inode(other.inode) {}

FileBeingWritten &FileBeingWritten::operator=(FileBeingWritten &&other) noexcept {
  if (this != &other) {
    Leave();
    entered = std::exchange(other.entered, false);
    held = std::move(other.held);
    device = other.device;
    inode = other.inode;
  }
  return *this;
}

void FileBeingWritten::Leave() noexcept {
  if (!entered) return;
  entered = false;
  Registry &r = Files();
  {
    std::lock_guard g{r.mutex};
    auto it = r.files.find({device, inode});
    if (it != r.files.end() && --it->second == 0) r.files.erase(it);
  }
  // Closed once it is out of the list: only then may its identity go to another file.
  held.Reset();
}

bool IsFileBeingWritten(const std::string &path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  Registry &r = Files();
  std::lock_guard g{r.mutex};
  return r.files.count({st.st_dev, st.st_ino}) != 0;
}
