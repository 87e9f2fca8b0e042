#pragma once
#include <sys/types.h>

#include <string>

#include "base/UniqueFd.h"

// One entry in the process-wide list of files that slots are writing. Slots that share a
// folder share its database, so a cleanup of one slot sees the rows of the others: before it
// deletes a file it asks IsFileBeingWritten, which knows every slot's current file. Files are
// known by their identity on disk (device and inode), so any path that leads to one, through
// another spelling of the folder or a link, finds it. An entry keeps the file open, so that
// its identity cannot pass to another file while it is listed (a file deleted before its
// encoder opened it would otherwise leave its inode free for the next file made).
class FileBeingWritten {
 public:
  FileBeingWritten() = default;
  // Enters the file at path; a file that cannot be found enters nothing. Never throws.
  explicit FileBeingWritten(const std::string &path) noexcept;
  // Leaves the list.
  ~FileBeingWritten();
  FileBeingWritten(FileBeingWritten &&other) noexcept;
  FileBeingWritten &operator=(FileBeingWritten &&other) noexcept;
  FileBeingWritten(const FileBeingWritten &) = delete;
  FileBeingWritten &operator=(const FileBeingWritten &) = delete;

  bool Entered() const noexcept { return entered; }

 private:
  void Leave() noexcept;
  bool entered = false;
  UniqueFd held;
  dev_t device = 0;
  ino_t inode = 0;
};

// True when path names a file that a FileBeingWritten of this process holds. Never throws.
bool IsFileBeingWritten(const std::string &path) noexcept;
