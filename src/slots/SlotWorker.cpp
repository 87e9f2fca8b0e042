#include "slots/SlotWorker.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "base/BatchScheduling.h"

namespace {

std::mutex workers_mutex;  // guards workers
std::vector<SlotWorker *> workers;

}  // namespace

SlotWorker::SlotWorker(std::string _name) : name(std::move(_name)) {
  std::lock_guard g{workers_mutex};
  workers.push_back(this);
}

void SlotWorker::DrainAll() noexcept {
  // Under the list's lock, so that no worker ends meanwhile; a drain takes no other lock.
  std::lock_guard g{workers_mutex};
  for (SlotWorker *worker : workers) worker->Drain();
}

SlotWorker::~SlotWorker() {
  {
    std::lock_guard g{workers_mutex};
    workers.erase(std::find(workers.begin(), workers.end(), this));
  }
  {
    std::lock_guard g{mutex};
    stopping = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
}

void SlotWorker::Post(std::function<void()> job) {
  std::lock_guard g{mutex};
  jobs.push_back(std::move(job));
  if (!thread.joinable()) {
    try {
      thread = std::thread([this] { Run(); });
    } catch (...) {
      jobs.pop_back();
      throw;
    }
  }
  changed.notify_all();
}

void SlotWorker::Drain() noexcept {
  std::unique_lock l{mutex};
  changed.wait(l, [this] { return jobs.empty() && !running_job; });
}

void SlotWorker::Run() noexcept {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  ScheduleAsBatch();
  std::unique_lock l{mutex};
  for (;;) {
    changed.wait(l, [this] { return !jobs.empty() || stopping; });
    // The jobs still queued run before the end: they hold rows and files to finish.
    if (jobs.empty()) return;
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    running_job = true;
    l.unlock();
    job();
    job = nullptr;  // what the job held goes before the next one is taken
    l.lock();
    running_job = false;
    changed.notify_all();
  }
}
