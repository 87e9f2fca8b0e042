#pragma once
// Sample-rate and format conversion of one mixer input: stereo 16-bit or float at the
// source's rate to float stereo at the mixer's rate, on libswresample.

#include <cstddef>
#include <cstdint>

#include "audio/Engine.h"

struct SwrContext;

// Owns one SwrContext.
class Resampler {
 public:
  // Throws AudioError(BASS_ERROR_FORMAT) when libswresample refuses the conversion.
  Resampler(DWORD _in_rate, DWORD _out_rate, SampleFormat in_format);
  ~Resampler();
  Resampler(const Resampler &) = delete;
  Resampler &operator=(const Resampler &) = delete;

  // Converts in_frames frames (may be 0) and writes at most out_frames frames to out; what
  // does not fit stays inside for the next call. Returns the frames written. Never allocates
  // once the converter has seen its largest input.
  size_t Convert(float *out, size_t out_frames, const void *in, size_t in_frames) noexcept;
  // Writes what is still inside (the tail of the filter) after the input has ended.
  size_t Flush(float *out, size_t out_frames) noexcept;
  // Input frames that the converter holds and has not yet turned into output.
  int64_t Delay() const noexcept;

 private:
  DWORD in_rate;
  DWORD out_rate;
  SwrContext *swr = nullptr;
};
