/*
 * Close marks the shared state closed and wakes every waiting asker; Open clears the mark.
 */
#include "app/MainThreadCalls.h"

void MainThreadCalls::Close() {
  std::lock_guard g{shared->mutex};
  shared->closed = true;
  shared->changed.notify_all();
}

void MainThreadCalls::Open() {
  std::lock_guard g{shared->mutex};
  shared->closed = false;
}
