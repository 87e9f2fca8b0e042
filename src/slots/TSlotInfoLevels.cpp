// Levels and silence: one pass over each block on the pump thread, no lock, no allocation.
#include <algorithm>
#include <cfloat>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/MsClock.h"
#include "slots/TSlotInfo.h"

namespace {

// The largest finite magnitude of each channel (interleaved stereo), 0 for none. Only finite
// samples count: a NaN fails every comparison, and an infinity (from a broken decoder) fails
// the upper bound, so neither becomes the peak. Every block of every slot passes here: two
// frames at a time where the processor can, with the same result (the order in which
// magnitudes are compared does not change the largest).
void StereoPeaks(const float *samples, size_t frames, float &left, float &right) noexcept {
  left = right = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 largest = _mm_set1_ps(FLT_MAX);
  __m128 peaks = _mm_setzero_ps();  // left, right, left, right
  for (; i + 2 <= frames; i += 2) {
    __m128 v = _mm_and_ps(_mm_loadu_ps(samples + 2 * i), magnitude);
    v = _mm_and_ps(v, _mm_cmple_ps(v, largest));  // NaN and infinity become 0
    peaks = _mm_max_ps(peaks, v);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, peaks);
  left = std::max(lanes[0], lanes[2]);
  right = std::max(lanes[1], lanes[3]);
#endif
  for (; i < frames; i++) {
    float l = std::fabs(samples[2 * i]);
    float r = std::fabs(samples[2 * i + 1]);
    if (l > left && l <= FLT_MAX) left = l;
    if (r > right && r <= FLT_MAX) right = r;
  }
}

}  // namespace

float TSlotInfo::LevelToDB(float x) noexcept {
  if (x == 0) return -200.0f;
  return static_cast<float>(20.0 * std::log(static_cast<double>(x)) / std::log(10.0));
}

void TSlotInfo::LevelDSP(HDSP, DWORD, void *buffer, DWORD length, void *user) {
  auto *slot = static_cast<TSlotInfo *>(user);
  const float *samples = static_cast<const float *>(buffer);
  float left, right;
  StereoPeaks(samples, length / 8, left, right);
  slot->PeakLeft.store(left, std::memory_order_relaxed);
  slot->PeakRight.store(right, std::memory_order_relaxed);
  const float peak = left > right ? left : right;
  // Digital silence is never sound, not even against a threshold at or below -200 dB.
  if (peak > 0 &&
      LevelToDB(peak) > static_cast<float>(slot->SilenceThreshold.load(std::memory_order_relaxed)))
    slot->LastSoundTick.store(MsClock(), std::memory_order_relaxed);
}
