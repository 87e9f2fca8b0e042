/*
 * Runs one procedure on a named thread of its own and lets that procedure pause and be stopped.
 * The thread records its object in a thread-local pointer, which is how Current finds it.
 * Terminate sets an atomic flag and then wakes the condition variable that WaitFor sleeps on. Join
 * terminates and then waits for the thread's end.
 */
#include "slots/TSimpleThread.h"

#include <pthread.h>

#include <chrono>

#include "base/UrgentScheduling.h"

namespace {
// Set only on threads that Start launched, so Current is null on every other thread.
thread_local TSimpleThread *current_thread = nullptr;
}  // namespace

TSimpleThread *TSimpleThread::Current() noexcept { return current_thread; }

TSimpleThread::TSimpleThread(bool suspended, Proc _proc, void *_data, std::string _name, Priority _priority)
    : proc(_proc), data(_data), name(std::move(_name)), priority(_priority) {
  if (!suspended) Start();
}

TSimpleThread::~TSimpleThread() { Join(); }

void TSimpleThread::Resume() {
  // While a thread is joinable, Resume does nothing.
  if (!thread.joinable()) Start();
}

void TSimpleThread::Start() {
  thread = std::thread([this] {
    current_thread = this;
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    if (priority == Priority::Highest) {
      // The highest priority granted without special rights: a real-time policy when the
      // system allows it, else the normal policy (a refusal is not an error).
      EnterLowestRealTime();
    }
    proc(data);
  });
}

void TSimpleThread::Terminate() noexcept {
  terminated.store(true, std::memory_order_release);
  Wake();
}

void TSimpleThread::Wake() noexcept {
  {
    std::lock_guard g{mutex};
    signalled = true;
  }
  cv.notify_all();
}

void TSimpleThread::WaitFor(unsigned ms) noexcept {
  std::unique_lock l{mutex};
  if (Terminated()) return;
  // A Wake made before this call is forgotten; only one that comes during the wait ends it early.
  signalled = false;
  cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return signalled || Terminated(); });
  signalled = false;
}

void TSimpleThread::Join() noexcept {
  Terminate();
  // On the procedure's own thread only the flag is set: a thread joining itself throws, and this
  // function is noexcept.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}
