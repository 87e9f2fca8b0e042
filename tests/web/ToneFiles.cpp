/*
 * Builds interleaved 16-bit stereo sine samples for an absolute sample range and pipes them as raw
 * PCM through the lame command into an MP3 at path, creating the parent folders first.
 */
#include "ToneFiles.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <vector>

void EncodeToneFile(const std::string &path, int64_t first, int64_t count, double frequency) {
  constexpr int RATE = 44100;
  std::vector<int16_t> pcm(static_cast<size_t>(count) * 2);
  for (int64_t i = 0; i < count; i++) {
    // Time counts from first, so consecutive ranges continue one waveform; first = 44100 starts at
    // t = 1.0 s.
    double t = static_cast<double>(first + i) / RATE;
    // Both channels get the same value, at half of full 16-bit scale.
    pcm[static_cast<size_t>(i) * 2] = pcm[static_cast<size_t>(i) * 2 + 1] =
        static_cast<int16_t>(std::lrint(16384 * std::sin(2 * std::numbers::pi * frequency * t)));
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE *p = popen(("lame --quiet --flush -m s -r -s 44100 -b 128 - '" + path + "'").c_str(), "w");
  if (!p) throw std::runtime_error("cannot start lame");
  fwrite(pcm.data(), 2, pcm.size(), p);
  if (pclose(p) != 0) throw std::runtime_error("lame failed for " + path);
}
