#include "slots/AudioHistory.h"

#include <algorithm>
#include <cstring>

AudioHistory::AudioHistory(size_t _capacity)
    : capacity(std::max<size_t>(_capacity, 1)), samples(new float[capacity * 2]) {}

uint64_t AudioHistory::Oldest() const noexcept { return end - std::min<uint64_t>(appended, capacity); }

void AudioHistory::Append(const float *data, size_t frames) noexcept {
  // Of a block longer than the ring only its end can stay.
  if (frames > capacity) {
    data += 2 * (frames - capacity);
    end += frames - capacity;
    appended += frames - capacity;
    frames = capacity;
  }
  while (frames > 0) {
    const size_t at = static_cast<size_t>(end % capacity);
    const size_t run = std::min(frames, capacity - at);
    std::memcpy(&samples[2 * at], data, run * 2 * sizeof(float));
    data += 2 * run;
    frames -= run;
    end += run;
    appended += run;
  }
}

void AudioHistory::Read(uint64_t from, const std::function<void(const float *, size_t)> &use) const {
  for (uint64_t position = std::max(from, Oldest()); position < end;) {
    const size_t at = static_cast<size_t>(position % capacity);
    const size_t run = static_cast<size_t>(std::min<uint64_t>(end - position, capacity - at));
    use(&samples[2 * at], run);
    position += run;
  }
}
