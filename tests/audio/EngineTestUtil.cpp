/*
 * Builds interleaved stereo test tones as float or 16-bit samples, drains a BASS channel block by
 * block, and measures one channel's tone. The frequency and RMS measures both skip the first tenth
 * of the frames.
 */
#include "EngineTestUtil.h"

std::vector<float> StereoFloat(size_t frames, double left_hz, double right_hz, double rate, float level) {
  std::vector<float> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    v[2 * i] = static_cast<float>(level * std::sin(2 * M_PI * left_hz * static_cast<double>(i) / rate));
    v[2 * i + 1] = static_cast<float>(level * std::sin(2 * M_PI * right_hz * static_cast<double>(i) / rate));
  }
  return v;
}

std::vector<int16_t> StereoInt16(size_t frames, double left_hz, double right_hz, double rate, float level) {
  std::vector<float> f = StereoFloat(frames, left_hz, right_hz, rate, level);
  std::vector<int16_t> v(f.size());
  // Scales by 32767 and rounds with lrint, so a level of 1.0 peaks at ±32767.
  for (size_t i = 0; i < f.size(); ++i) v[i] = static_cast<int16_t>(std::lrint(f[i] * 32767.0));
  return v;
}

std::vector<float> ReadAll(DWORD mixer, size_t max_frames, size_t block_frames) {
  std::vector<float> all;
  std::vector<float> block(block_frames * 2);
  while (all.size() / 2 < max_frames) {
    DWORD got = BASS_ChannelGetData(mixer, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
    // -1 means an error and 0 means nothing more; got is in bytes, hence the division by
    // sizeof(float).
    if (got == static_cast<DWORD>(-1) || got == 0) break;
    all.insert(all.end(), block.begin(), block.begin() + got / sizeof(float));
  }
  return all;
}

double ToneFrequency(const std::vector<float> &stereo, int channel, double rate) {
  size_t frames = stereo.size() / 2;
  // Skip the converter's start; count rising zero crossings and time between first and last.
  size_t first = 0, last = 0, count = 0;
  // Starting at frames/10+1 keeps i-1 valid and skips the first tenth.
  for (size_t i = frames / 10 + 1; i < frames; ++i) {
    float a = stereo[2 * (i - 1) + channel], b = stereo[2 * i + channel];
    if (a < 0 && b >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0;
  // count-1 whole periods span last-first frames, so 11 crossings 1000 frames apart at 44100 Hz
  // give 441 Hz.
  return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

double ToneRms(const std::vector<float> &stereo, int channel) {
  size_t frames = stereo.size() / 2;
  double sum = 0;
  size_t n = 0;
  for (size_t i = frames / 10; i < frames; ++i, ++n)
    sum += double(stereo[2 * i + channel]) * stereo[2 * i + channel];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}
