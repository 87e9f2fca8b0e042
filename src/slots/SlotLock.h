#pragma once
#include <atomic>
#include <mutex>
#include <thread>

// A slot's Lock: re-entrant (the thread that holds it may take it again, as NewFile's callers
// do), and aware of the thread that holds it, so that the calls that wait for the slot's
// other threads (CloseInput, the destruction) can check that their caller does not hold it.
// Lockable, for std::lock_guard and std::unique_lock.
class SlotLock {
 public:
  void lock() {
    mutex.lock();
    Enter();
  }
  bool try_lock() {
    if (!mutex.try_lock()) return false;
    Enter();
    return true;
  }
  void unlock() {
    if (--depth == 0) owner.store(std::thread::id{}, std::memory_order_relaxed);
    mutex.unlock();
  }
  // True when the calling thread holds the lock.
  bool HeldByThisThread() const noexcept {
    return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  void Enter() noexcept {
    if (depth++ == 0) owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  std::recursive_mutex mutex;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // changed only by the thread that holds the mutex
};
