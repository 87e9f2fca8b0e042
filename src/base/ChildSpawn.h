#pragma once
// Starting a helper program (an encoder, an alarm command) directly, without a shell.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The file actions and attributes of one posix_spawn, owned together. From the start the child
// gets SIGPIPE at its default (the recorder ignores it, a helper must die of a broken pipe as
// usual), an empty signal mask, and none of the recorder's descriptors above 2.
class ChildSpawn {
 public:
  ChildSpawn();
  ~ChildSpawn();
  ChildSpawn(const ChildSpawn &) = delete;
  ChildSpawn &operator=(const ChildSpawn &) = delete;

  // The child's descriptor child_fd opened on path, or a copy of the recorder's fd.
  void Open(int child_fd, const char *path, int flags);
  void Dup(int fd, int child_fd);
  // The child leads a process group of its own, so that one kill reaches all it starts.
  void NewProcessGroup();
  // Starts argv[0] (searched in PATH without a "/") with env as its environment; returns the
  // child's pid, or throws std::runtime_error naming the program and the reason.
  pid_t Spawn(const std::vector<std::string> &argv, char *const env[]);

 private:
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  short flags;
};

// Reaps the child pid if it has ended, without waiting: true once it is gone, with its wait
// status (0 when someone else reaped it, for example under a SIGCHLD set to be ignored).
bool TryReapChild(pid_t pid, int &wait_status) noexcept;
