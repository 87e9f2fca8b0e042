#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The last stretch of a slot's audio (float stereo frames as they left the mixer's chain),
// held so that a file that starts late still begins where the last one ended: while no
// encoder runs (one died, or none could be started) the audio stays here until the next file
// starts, up to the ring's length; older audio is overwritten.
//
// Frames are counted by their position in the slot's stream since its creation (TotalBytes /
// 8), so the ring and the files' byte counts speak of the same moments. The pump thread
// appends inside its reads of the mixer; everything else is done by the main thread holding
// the mixer's hold (BASS_ChannelLock), so the two never overlap and no lock of its own is
// needed.
class AudioHistory {
 public:
  // Room for `_capacity` frames (at least 1), empty. Throws std::bad_alloc.
  explicit AudioHistory(size_t _capacity);
  // Empties it; the next frame appended has position `position`.
  void StartAt(uint64_t position) noexcept {
    end = position;
    appended = 0;
  }

  size_t Capacity() const noexcept { return capacity; }
  // The position after the last frame appended.
  uint64_t End() const noexcept { return end; }
  // The position of the oldest frame still held.
  uint64_t Oldest() const noexcept;

  // Appends frames (interleaved stereo). Never blocks, never allocates.
  void Append(const float *samples, size_t frames) noexcept;
  // Calls `use` with the frames held from position `from` (or from the oldest held, when
  // that is later) up to End, in order, in at most two runs.
  void Read(uint64_t from, const std::function<void(const float *samples, size_t frames)> &use) const;

 private:
  size_t capacity;
  std::unique_ptr<float[]> samples;
  uint64_t end = 0;
  uint64_t appended = 0;
};
