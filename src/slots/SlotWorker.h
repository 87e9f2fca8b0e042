#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// A slot's helper thread for the slow work around a cut that the main thread must not wait
// for: starting the next file's encoder program ahead of a boundary, and writing the index
// rows. Jobs run one after another in the order they were posted; the thread starts with the
// first job. Destruction runs every job still queued, then joins the thread.
class SlotWorker {
 public:
  explicit SlotWorker(std::string _name);
  ~SlotWorker();
  SlotWorker(const SlotWorker &) = delete;
  SlotWorker &operator=(const SlotWorker &) = delete;

  // Queues a job; a job must not throw. Any thread but the worker's own. Throws
  // std::bad_alloc or std::system_error (no thread could be started); the job then does
  // not run.
  void Post(std::function<void()> job);
  // Waits until every job posted so far has run. Any thread but the worker's own.
  void Drain() noexcept;
  // Drain for every worker of the process (before work that must follow all of theirs).
  static void DrainAll() noexcept;

 private:
  void Run() noexcept;
  std::string name;
  std::mutex mutex;  // guards the three below
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool running_job = false;
  bool stopping = false;
  std::thread thread;
};
