// The single-instance lock and the shutdown-signal pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "TempDir.h"
#include "app/InstanceLock.h"
#include "app/ShutdownSignals.h"

namespace {

TEST(InstanceLock, OnlyOneHolderUntilItEnds) {
  TempDir dir;
  auto first = std::make_unique<InstanceLock>(dir / "lock");
  EXPECT_TRUE(first->Held());
  {
    InstanceLock second(dir / "lock");
    EXPECT_FALSE(second.Held());
  }
  first.reset();
  InstanceLock third(dir / "lock");
  EXPECT_TRUE(third.Held());
}

// A lock left by a killed copy is free again: the kernel dropped it with the process.
TEST(InstanceLock, KilledHolderLeavesTheLockFree) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The pipe makes the parent wait until the child has tried the lock, and pause keeps the child,
  // and with it the lock, alive until SIGKILL.
  pid_t child = fork();
  if (child == 0) {
    InstanceLock lock(dir / "lock");
    char c = lock.Held() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(InstanceLock(dir / "lock").Held());
  kill(child, SIGKILL);
  // Reaping the child first means it has fully ended before the lock is tried again.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(InstanceLock(dir / "lock").Held());
  close(ready[0]);
  close(ready[1]);
}

TEST(InstanceLock, UnopenableLockFileThrows) {
  TempDir dir;
  EXPECT_THROW(InstanceLock(dir / "missing/lock"), std::runtime_error);
}

TEST(InstanceFolder, RuntimeDirOrPrivateFallback) {
  const char *old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(InstanceFolder(), "/run/user/1234/");
  // Restores XDG_RUNTIME_DIR, or removes it if it was unset, so later tests see the original
  // environment.
  if (old)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");

  TempDir dir;
  MakePrivateFolder(dir / "run");
  struct stat st {};
  ASSERT_EQ(stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NO_THROW(MakePrivateFolder(dir / "run"));  // already there and private
  chmod((dir / "run").c_str(), 0777);
  // Once others may enter the folder, it is refused rather than tightened.
  EXPECT_THROW(MakePrivateFolder(dir / "run"), std::runtime_error);  // others may enter
  std::filesystem::create_directory_symlink(dir / "run", dir / "link");
  // A link is refused even though its target is a folder that is already private.
  EXPECT_THROW(MakePrivateFolder(dir / "link"), std::runtime_error);
}

// Polls fd once for input; a timeout of 0 checks without waiting, so false means nothing is
// pending now.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

TEST(ShutdownSignals, SignalsArriveThroughThePipe) {
  {
    ShutdownSignals signals;
    EXPECT_FALSE(Readable(signals.ReadFd(), 0));
    EXPECT_EQ(signals.Drain(), 0);
    raise(SIGTERM);
    ASSERT_TRUE(Readable(signals.ReadFd(), 2000));
    EXPECT_EQ(signals.Drain(), SIGTERM);
    raise(SIGINT);
    raise(SIGTERM);
    raise(SIGINT);
    // Three raised signals give one Drain result of SIGINT, and the next check shows that this one
    // Drain emptied the pipe.
    EXPECT_EQ(signals.Drain(), SIGINT);
    EXPECT_FALSE(Readable(signals.ReadFd(), 0));
  }
  // The previous handlers are back: here the default, which a child shows by dying of it.
  pid_t child = fork();
  if (child == 0) {
    // With the default handler back, the child dies here; reaching _exit(0) would mean SIGTERM was
    // still caught.
    raise(SIGTERM);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
