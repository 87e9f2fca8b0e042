#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

// Cuts FFmpeg's blocking network calls short (its AVIOInterruptCB): when the stream is
// being freed or its creator gives up (a flag of the creator's, while connecting), when the
// current operation has run past its deadline, or when the whole connection attempt has.
// FFmpeg polls the callback about every 100 ms while it waits.
class NetInterrupt {
 public:
  // For AVIOInterruptCB::callback, with this object as opaque. Never throws.
  static int Callback(void *opaque) noexcept {
    return static_cast<NetInterrupt *>(opaque)->Expired() ? 1 : 0;
  }

  // The current operation may take at most ms milliseconds from now.
  void Arm(int ms) noexcept { operation_deadline.store(Now() + ms, std::memory_order_relaxed); }
  void Disarm() noexcept { operation_deadline.store(0, std::memory_order_relaxed); }
  // Every operation from now on ends at the latest ms milliseconds from now (0: no limit).
  void LimitTotal(int ms) noexcept { total_deadline.store(ms ? Now() + ms : 0, std::memory_order_relaxed); }
  // Ends every blocking call at once, for good.
  void Stop() noexcept { stopped.store(true, std::memory_order_relaxed); }
  // Counts as stopped while *flag is true (null: no such flag). The flag must outlive its
  // use here; set it only while no other thread polls this interrupt.
  void StopWith(const std::atomic<bool> *flag) noexcept { stop_flag = flag; }
  bool Stopped() const noexcept {
    return stopped.load(std::memory_order_relaxed) ||
           (stop_flag && stop_flag->load(std::memory_order_relaxed));
  }
  // True when a deadline (not Stop) cut the call short.
  bool TimedOut() const noexcept { return Passed(operation_deadline) || Passed(total_deadline); }
  bool Expired() const noexcept { return Stopped() || TimedOut(); }

 private:
  static int64_t Now() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static bool Passed(const std::atomic<int64_t> &deadline) noexcept {
    int64_t d = deadline.load(std::memory_order_relaxed);
    return d != 0 && Now() >= d;
  }
  std::atomic<bool> stopped{false};
  const std::atomic<bool> *stop_flag = nullptr;
  std::atomic<int64_t> operation_deadline{0};
  std::atomic<int64_t> total_deadline{0};
};
