#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The slots' small worker thread: runs Proc(Data) once on a named thread. Proc loops until
// Terminated() and pauses with WaitFor(), which returns at once when the thread is being
// destroyed. Destruction terminates, wakes and joins the thread; nothing is ever detached.
class TSimpleThread {
 public:
  using Proc = void (*)(void *data);

  enum class Priority { Normal, Highest };

  // Suspended: the thread starts only with Resume(). The name shows in the system's thread
  // list (at most 15 characters are kept).
  TSimpleThread(bool suspended, Proc proc, void *data, std::string name,
                Priority priority = Priority::Normal);
  ~TSimpleThread();
  TSimpleThread(const TSimpleThread &) = delete;
  TSimpleThread &operator=(const TSimpleThread &) = delete;

  void Resume();
  // Sets the terminated flag and wakes the thread without waiting for it.
  void Terminate() noexcept;
  bool Terminated() const noexcept { return terminated.load(std::memory_order_acquire); }
  // Waits at most ms milliseconds or until Wake()/Terminate(); returns at once when terminated.
  void WaitFor(unsigned ms) noexcept;
  void Wake() noexcept;
  // Terminates and waits for the thread's end (also what destruction does).
  void Join() noexcept;
  // The TSimpleThread whose procedure runs on the calling thread; null on any other thread.
  static TSimpleThread *Current() noexcept;

 private:
  void Start();
  Proc proc;
  void *data;
  std::string name;
  Priority priority;
  std::atomic<bool> terminated{false};
  bool signalled = false;
  std::mutex mutex;
  std::condition_variable cv;
  std::thread thread;
};
