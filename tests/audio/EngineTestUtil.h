#pragma once
// Helpers of the engine tests: signals, reading a mixer dry, comparing blocks.

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/bass.h"

// Interleaved stereo float frames: left = f(i), right = g(i).
std::vector<float> StereoFloat(size_t frames, double left_hz, double right_hz, double rate, float level);
// The same signal as 16-bit samples.
std::vector<int16_t> StereoInt16(size_t frames, double left_hz, double right_hz, double rate, float level);
// Reads the channel until it yields nothing (at most max_frames); returns float frames.
std::vector<float> ReadAll(DWORD mixer, size_t max_frames = 1 << 22, size_t block_frames = 882);
// Frequency of one channel's tone from its zero crossings, and its RMS level.
double ToneFrequency(const std::vector<float> &stereo, int channel, double rate);
double ToneRms(const std::vector<float> &stereo, int channel);
