/*
 * Builds a single posix_spawn call in steps. The constructor resets SIGPIPE and the signal mask
 * for the child. Open, Dup and NewProcessGroup add file actions and flags to it. Spawn then adds
 * the close of descriptors from 3 up, applies the flags and starts the program. TryReapChild
 * checks a pid without blocking.
 */
#include "base/ChildSpawn.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

ChildSpawn::ChildSpawn() {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Kept in a member rather than set now, so that NewProcessGroup can add its flag; Spawn applies
  // the whole set at once.
  flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
}

ChildSpawn::~ChildSpawn() {
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

void ChildSpawn::Open(int child_fd, const char *path, int open_flags) {
  posix_spawn_file_actions_addopen(&actions, child_fd, path, open_flags, 0);
}

void ChildSpawn::Dup(int fd, int child_fd) { posix_spawn_file_actions_adddup2(&actions, fd, child_fd); }

void ChildSpawn::NewProcessGroup() {
  posix_spawnattr_setpgroup(&attr, 0);
  flags |= POSIX_SPAWN_SETPGROUP;
}

pid_t ChildSpawn::Spawn(const std::vector<std::string> &argv, char *const env[]) {
  // Without this check, args[0] would be an empty path for posix_spawnp.
  if (argv.empty() || argv[0].empty()) throw std::runtime_error("empty command line");
  // Last, so that it follows the descriptors the child is given.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env);
  if (err != 0) throw std::runtime_error("cannot start \"" + argv[0] + "\": " + std::strerror(err));
  return pid;
}

bool TryReapChild(pid_t pid, int &wait_status) noexcept {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    wait_status = status;
    return true;
  }
  // ECHILD means the pid is no child left to wait for, so it counts as gone with status 0 instead
  // of being polled forever.
  if (r < 0 && errno == ECHILD) {
    wait_status = 0;
    return true;
  }
  return false;
}
