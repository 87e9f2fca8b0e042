#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/bass.h"

// Reads a device client's push stream through a mixer at a slot's rate, as a slot's pump
// would, and measures what arrived: the peak and the frequency of each channel.
class CaptureProbe {
 public:
  // Makes a float stereo mixer at `rate` Hz and adds the stream. Throws std::runtime_error.
  CaptureProbe(HSTREAM stream, int _rate);
  // Frees the mixer (the stream stays the caller's).
  ~CaptureProbe();
  CaptureProbe(const CaptureProbe &) = delete;
  CaptureProbe &operator=(const CaptureProbe &) = delete;

  // Reads what the stream holds now; returns the frames read.
  size_t Poll();
  // Polls every 10 ms until `seconds` of audio have been read since the last Clear() or
  // `timeout` has passed; true when they have.
  bool Collect(double seconds, std::chrono::milliseconds timeout);
  // Forgets the audio read so far.
  void Clear() { samples.clear(); }
  size_t Frames() const noexcept { return samples.size() / 2; }
  double Seconds() const noexcept { return static_cast<double>(Frames()) / rate; }
  int Rate() const noexcept { return rate; }
  // One channel of what was read, as 16-bit samples (for the tone-break detector).
  std::vector<int16_t> Channel(int channel) const;

  // Level and frequency come from the single periods between rising zero crossings, by their
  // median, so that a rare dropout of the sound server under load does not spoil them.
  struct Measure {
    double peak[2] = {0, 0};       // largest magnitude, 1.0 = full scale
    double level[2] = {0, 0};      // the median period's peak: a sine's amplitude
    double frequency[2] = {0, 0};  // Hz, from the periods near the median length
  };
  // Measures the last `seconds` of what was read.
  Measure Analyse(double seconds) const;

 private:
  HSTREAM mixer = 0;
  int rate;
  std::vector<float> samples;
};
