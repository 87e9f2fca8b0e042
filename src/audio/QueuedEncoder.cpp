#include "audio/QueuedEncoder.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "audio/EncoderStatus.h"
#include "base/BatchScheduling.h"

namespace {

std::mutex live_mutex;
std::vector<std::shared_ptr<QueuedEncoder>> live_encoders;  // started, not yet reaped

}  // namespace

QueuedEncoder::QueuedEncoder(size_t queue_bytes, size_t frame_bytes)
    : queue(queue_bytes), frame_bytes_in(frame_bytes), wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_fd) throw AudioError(BASS_ERROR_MEM, "eventfd");
}

QueuedEncoder::~QueuedEncoder() = default;

bool QueuedEncoder::Active() const noexcept {
  return !stopping.load(std::memory_order_acquire) &&
         failure.load(std::memory_order_acquire) == Failure::None;
}

void QueuedEncoder::Stop() noexcept {
  stopping.store(true, std::memory_order_release);
  Wake();
}

void QueuedEncoder::KillNow() noexcept {
  kill_now.store(true, std::memory_order_release);
  Wake();
}

void QueuedEncoder::KeepUntilFinished(std::shared_ptr<void> _keep) noexcept {
  std::lock_guard g{keep_mutex};
  // Once the writer has ended there is nothing left to protect.
  if (!finished.load(std::memory_order_acquire)) keep = std::move(_keep);
}

void QueuedEncoder::Fail(Failure reason) noexcept {
  Failure none = Failure::None;
  failure.compare_exchange_strong(none, reason, std::memory_order_acq_rel);
}

void QueuedEncoder::Put(const void *data, size_t length) noexcept {
  if (stopping.load(std::memory_order_relaxed) || failure.load(std::memory_order_relaxed) != Failure::None)
    return;
  if (!queue.Put(static_cast<const unsigned char *>(data), length)) Fail(Failure::QueueFull);
  // A wake-up per block costs the reading thread a system call and the writer a switch; a
  // few blocks at a time go to the program as well.
  if (wake_bytes == 0 || queue.Queued() >= wake_bytes || CurrentFailure() != Failure::None) Wake();
}

void QueuedEncoder::Wake() noexcept {
  uint64_t one = 1;
  ssize_t r = write(wake_fd.Get(), &one, sizeof one);
  (void)r;  // a full counter already wakes the thread
}

void QueuedEncoder::WaitForWork(int timeout_ms, pollfd *extra, size_t extra_count) noexcept {
  constexpr size_t MAX_EXTRA = 4;
  pollfd fds[1 + MAX_EXTRA];
  nfds_t count = 0;
  fds[count++] = {wake_fd.Get(), POLLIN, 0};
  for (size_t i = 0; i < extra_count && i < MAX_EXTRA; i++) fds[count++] = extra[i];
  poll(fds, count, timeout_ms);
  for (size_t i = 0; i < extra_count && i < MAX_EXTRA; i++) extra[i].revents = fds[1 + i].revents;
  uint64_t counter;
  ssize_t r = read(wake_fd.Get(), &counter, sizeof counter);
  (void)r;  // EAGAIN when nothing woke us
}

void QueuedEncoder::StartWriter() {
  writer = std::thread([this] { RunWriter(); });
}

void QueuedEncoder::JoinWriter() noexcept {
  if (writer.joinable()) writer.join();
}

void QueuedEncoder::RunWriter() noexcept {
  pthread_setname_np(pthread_self(), "encoder");
  ScheduleAsBatch();
  // Signals go to the program's own threads. With SIGPIPE blocked here, a program that dies
  // shows as EPIPE even before anyone has set SIGPIPE to be ignored.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  WriterThread();
  std::shared_ptr<void> released;
  {
    std::lock_guard g{keep_mutex};
    finished.store(true, std::memory_order_release);
    released = std::move(keep);
  }
  // What kept the file is let go outside the mutex (its owner may take locks of its own).
}

void AddLiveEncoder(std::shared_ptr<QueuedEncoder> encoder) {
  std::lock_guard guard{live_mutex};
  live_encoders.push_back(std::move(encoder));
}

void ReapEncoders() noexcept {
  std::vector<std::shared_ptr<QueuedEncoder>> done;
  {
    std::lock_guard guard{live_mutex};
    for (size_t i = 0; i < live_encoders.size();) {
      auto &e = live_encoders[i];
      if (e->Finished() && !LookupObject(e->Handle())) {
        done.push_back(std::move(e));
        live_encoders.erase(live_encoders.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  // Their threads have ended; the joins in the destructors return at once.
}

size_t EncodersAtWork() noexcept {
  std::lock_guard guard{live_mutex};
  size_t count = 0;
  for (const auto &encoder : live_encoders) count += encoder->Finished() ? 0 : 1;
  return count;
}

void StopAllEncoders(int timeout_ms) noexcept {
  std::vector<std::shared_ptr<QueuedEncoder>> all;
  {
    std::lock_guard guard{live_mutex};
    all.swap(live_encoders);
  }
  for (auto &encoder : all) {
    // Out of the registry and out of its mixer: nothing feeds it any more.
    UnregisterObject(encoder->Handle());
    encoder->Detach();
    encoder->Stop();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto &encoder : all) {
    while (!encoder->Finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!encoder->Finished()) encoder->KillNow();
  }
  // The destructors join the writer threads, which end at once after KillNow.
}
