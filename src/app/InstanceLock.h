#pragma once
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
  // Opens (creating) the lock file and tries the lock without waiting. Throws when the file
  // cannot be opened.
  explicit InstanceLock(const std::string &lock_path);
  ~InstanceLock();
  InstanceLock(const InstanceLock &) = delete;
  InstanceLock &operator=(const InstanceLock &) = delete;

  // True when this process holds the lock: no other copy is running.
  bool Held() const noexcept { return held; }

 private:
  int fd = -1;
  bool held = false;
};
