/*
 * A fixed ring of interleaved stereo frames addressed by absolute stream position: position p sits
 * at slot p % capacity, end is one past the newest, and appended counts the frames written since
 * StartAt. Writes and reads split at the ring's wrap into at most two runs.
 */
#include "slots/AudioHistory.h"

#include <algorithm>
#include <cstring>

#include "audio/Int16Samples.h"

AudioHistory::AudioHistory(size_t _capacity, Samples _kind)
    : capacity(std::max<size_t>(_capacity, 1)), kind(_kind) {
  if (kind == Samples::Int16)
    int16.reset(new int16_t[capacity * 2]);
  else
    floats.reset(new float[capacity * 2]);
}

// With capacity 100, end 250 and appended 40, Oldest is 210; after 300 appended it is 150.
uint64_t AudioHistory::Oldest() const noexcept { return end - std::min<uint64_t>(appended, capacity); }

void AudioHistory::Put(const Run &run) noexcept {
  size_t frames = run.frames;
  size_t done = 0;
  while (frames > 0) {
    const size_t at = static_cast<size_t>(end % capacity);
    // n stops at the wrap, so 30 frames starting at slot 90 of 100 go as 10 and then 20.
    const size_t n = std::min(frames, capacity - at);
    if (kind == Samples::Int16) {
      int16_t *out = &int16[2 * at];
      if (run.int16)
        std::memcpy(out, run.int16 + 2 * done, n * 2 * sizeof(int16_t));
      else
        ToInt16SamplesStreamed(run.floats + 2 * done, out, 2 * n);
    } else {
      float *out = &floats[2 * at];
      if (run.floats)
        std::memcpy(out, run.floats + 2 * done, n * 2 * sizeof(float));
      else
        for (size_t i = 0; i < 2 * n; i++) out[i] = run.int16[2 * done + i] / 32768.0f;
    }
    done += n;
    frames -= n;
    end += n;
    appended += n;
  }
}

void AudioHistory::Append(const float *data, size_t frames) noexcept {
  // Of a block longer than the ring only its end can stay.
  if (frames > capacity) {
    // Skipped frames still advance end and appended, so positions keep matching the stream.
    data += 2 * (frames - capacity);
    end += frames - capacity;
    appended += frames - capacity;
    frames = capacity;
  }
  Put(Run{nullptr, data, frames});
}

void AudioHistory::Read(uint64_t from, const std::function<void(const Run &)> &use) const {
  for (uint64_t position = std::max(from, Oldest()); position < end;) {
    const size_t at = static_cast<size_t>(position % capacity);
    const size_t run = static_cast<size_t>(std::min<uint64_t>(end - position, capacity - at));
    if (kind == Samples::Int16)
      use(Run{&int16[2 * at], nullptr, run});
    else
      use(Run{nullptr, &floats[2 * at], run});
    position += run;
  }
}

void AudioHistory::TakeOver(const AudioHistory &other) noexcept {
  const uint64_t held = other.End() - other.Oldest();
  // Only the newest frames that fit here are taken, starting at the position they had in other.
  const uint64_t from = other.End() - std::min<uint64_t>(held, capacity);
  StartAt(from);
  other.Read(from, [&](const Run &run) { Put(run); });
}
