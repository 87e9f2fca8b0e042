#pragma once
#include <chrono>
#include <string>

// The name of the single-instance socket, after the main window's class name.
constexpr const char *INSTANCE_NAME = "com.vorlisk.tessaret";

// The folder of the single-instance socket, with a trailing "/": $XDG_RUNTIME_DIR when it is
// an absolute path, else /tmp/tessaret-<uid>/, created private to the user. Throws when the
// fallback folder cannot be made or is not a private folder of this user (someone else's
// folder there could impersonate the running copy).
std::string InstanceFolder();
// Creates folder (mode 0700) when missing and checks that it is a folder (not a link) owned by
// this user that nobody else may enter. Throws when it is not.
void MakePrivateFolder(const std::string &folder);

// An exclusive lock (flock) on a lock file beside the socket, held by the one running copy
// for its whole life. The kernel drops it however the copy ends, so a copy that gets it knows
// that a socket left beside it is stale and may be taken over. Owns the file descriptor.
class InstanceLock {
 public:
  // Opens (creating, with mode) the lock file and tries the lock without waiting. A file
  // this user may only read is locked through a read-only descriptor. Throws when the file
  // cannot be opened.
  explicit InstanceLock(const std::string &lock_path, unsigned mode = 0600);
  ~InstanceLock();
  InstanceLock(const InstanceLock &) = delete;
  InstanceLock &operator=(const InstanceLock &) = delete;

  // True when this process holds the lock: no other copy is running.
  bool Held() const noexcept { return held; }
  // Tries the lock again, waiting at most timeout (for a holder that is about to let go).
  bool Retry(std::chrono::milliseconds timeout) noexcept;
  // Writes this process's id into the held lock file (when it is writable), so that a copy
  // that finds the lock taken can say which process holds it.
  void WriteOwner() noexcept;
  // The process id the holder wrote into the file; 0 when none.
  int ReadOwner() const noexcept;

 private:
  int fd = -1;
  bool held = false;
};
