#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The last stretch of a slot's audio (stereo frames as they left the mixer's chain), held so
// that a file that starts late still begins where the last one ended: while no encoder runs
// (one died, or none could be started) the audio stays here until the next file starts, up
// to the ring's length; older audio is overwritten.
//
// The frames are held as the slot's encoder takes them: 16-bit for the encoder programs, which
// are fed 16 bits (the same clipping and rounding, so what reaches a file is the same), float
// for WMA. 16 bits halve the memory that every recording slot holds all the time.
//
// Frames are counted by their position in the slot's stream since its creation (TotalBytes /
// 8), so the ring and the files' byte counts speak of the same moments. The pump thread
// appends inside its reads of the mixer; everything else is done by the main thread holding
// the mixer's hold (BASS_ChannelLock), so the two never overlap and no lock of its own is
// needed.
class AudioHistory {
 public:
  enum class Samples { Int16, Float };
  // A stretch of frames as Read gives it: the pointer of the ring's kind is set, interleaved
  // stereo.
  struct Run {
    const int16_t *int16 = nullptr;
    const float *floats = nullptr;
    size_t frames = 0;
  };

  // Room for `_capacity` frames (at least 1) of `_kind`, empty. Throws std::bad_alloc.
  AudioHistory(size_t _capacity, Samples _kind);
  // Empties it; the next frame appended has position `position`.
  void StartAt(uint64_t position) noexcept {
    end = position;
    appended = 0;
  }

  size_t Capacity() const noexcept { return capacity; }
  Samples Kind() const noexcept { return kind; }
  // The position after the last frame appended.
  uint64_t End() const noexcept { return end; }
  // The position of the oldest frame still held.
  uint64_t Oldest() const noexcept;

  // Appends float frames (interleaved stereo), converted to the ring's kind. Never blocks,
  // never allocates.
  void Append(const float *samples, size_t frames) noexcept;
  // Calls `use` with the frames held from position `from` (or from the oldest held, when
  // that is later) up to End, in order, in at most two runs.
  void Read(uint64_t from, const std::function<void(const Run &run)> &use) const;
  // Holds what `other` holds, at the same positions, converted to this ring's kind (its
  // newest frames when this one is shorter). Never blocks, never allocates.
  void TakeOver(const AudioHistory &other) noexcept;

 private:
  // Writes frames at the end, converting them; `frames` fit in the ring.
  void Put(const Run &run) noexcept;
  size_t capacity;
  Samples kind;
  std::unique_ptr<int16_t[]> int16;
  std::unique_ptr<float[]> floats;
  uint64_t end = 0;
  uint64_t appended = 0;
};
