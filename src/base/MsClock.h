#pragma once
#include <chrono>
#include <cstdint>

// The program's monotonic millisecond clock. Slots stamp FileStartTick, LastSoundTick and
// LastTitleTick with it and readers subtract.
inline uint64_t MsClock() noexcept {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
