// Levels and silence: one pass over each block on the pump thread, no lock, no allocation.
#include <cfloat>
#include <cmath>

#include "base/MsClock.h"
#include "slots/TSlotInfo.h"

float TSlotInfo::LevelToDB(float x) noexcept {
  if (x == 0) return -200.0f;
  return static_cast<float>(20.0 * std::log(static_cast<double>(x)) / std::log(10.0));
}

void TSlotInfo::LevelDSP(HDSP, DWORD, void *buffer, DWORD length, void *user) {
  auto *slot = static_cast<TSlotInfo *>(user);
  const float *samples = static_cast<const float *>(buffer);
  const DWORD frames = length / 8;
  float left = 0, right = 0;
  for (DWORD i = 0; i < frames; i++) {
    // Only finite samples count: a NaN fails every comparison, and an infinity (from a
    // broken decoder) fails the upper bound, so neither becomes the peak.
    float l = std::fabs(samples[2 * i]);
    float r = std::fabs(samples[2 * i + 1]);
    if (l > left && l <= FLT_MAX) left = l;
    if (r > right && r <= FLT_MAX) right = r;
  }
  slot->PeakLeft.store(left, std::memory_order_relaxed);
  slot->PeakRight.store(right, std::memory_order_relaxed);
  const float peak = left > right ? left : right;
  // Digital silence is never sound, not even against a threshold at or below -200 dB.
  if (peak > 0 &&
      LevelToDB(peak) > static_cast<float>(slot->SilenceThreshold.load(std::memory_order_relaxed)))
    slot->LastSoundTick.store(MsClock(), std::memory_order_relaxed);
}
