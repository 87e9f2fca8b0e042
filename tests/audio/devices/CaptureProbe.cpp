/*
 * Wraps a caller's stream in a decoding float stereo mixer at the probe's rate, so reading the
 * mixer resamples the stream the way a slot would. Poll drains whatever the mixer can decode now
 * into one interleaved float buffer, and Collect repeats Poll until enough frames have arrived.
 * Channel and Analyse only read that buffer: Channel converts one channel to 16-bit, and Analyse
 * measures its most recent frames. Clear empties the buffer between measurements, and the
 * destructor frees only the mixer.
 */
#include "CaptureProbe.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

CaptureProbe::CaptureProbe(HSTREAM stream, int _rate) : rate(_rate) {
  mixer = BASS_Mixer_StreamCreate(static_cast<DWORD>(rate), 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  if (!mixer) throw std::runtime_error("BASS_Mixer_StreamCreate: " + std::to_string(BASS_ErrorGetCode()));
  // A constructor that throws runs no destructor, so the mixer is freed here before throwing.
  if (!BASS_Mixer_StreamAddChannel(mixer, stream, 0)) {
    BASS_StreamFree(mixer);
    throw std::runtime_error("BASS_Mixer_StreamAddChannel: " + std::to_string(BASS_ErrorGetCode()));
  }
}

CaptureProbe::~CaptureProbe() { BASS_StreamFree(mixer); }

size_t CaptureProbe::Poll() {
  float block[4096];
  size_t total = 0;
  for (;;) {
    DWORD got = BASS_ChannelGetData(mixer, block, sizeof(block));
    // -1 is BASS's error return and 0 means nothing is ready yet; either ends this drain.
    if (got == static_cast<DWORD>(-1) || got == 0) break;
    samples.insert(samples.end(), block, block + got / sizeof(float));
    // got is in bytes, and a stereo float frame is 8 bytes, so 16384 bytes count as 2048 frames.
    total += got / 8;
  }
  return total;
}

std::vector<int16_t> CaptureProbe::Channel(int channel) const {
  std::vector<int16_t> out(Frames());
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(
        std::lrint(std::clamp(samples[2 * i + channel] * 32768.0f, -32768.0f, 32767.0f)));
  return out;
}

bool CaptureProbe::Collect(double seconds, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const size_t wanted = static_cast<size_t>(seconds * rate);
  // The comma operator polls before each check, so even a zero timeout reads once.
  while (Poll(), Frames() < wanted) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

CaptureProbe::Measure CaptureProbe::Analyse(double seconds) const {
  Measure m;
  size_t frames = std::min(Frames(), static_cast<size_t>(seconds * rate));
  // If fewer frames were read than asked, the whole buffer is measured.
  size_t first = Frames() - frames;
  for (int c = 0; c < 2; ++c) {
    std::vector<double> lengths, peaks;
    size_t last_crossing = 0;
    double period_peak = 0;
    for (size_t i = first; i < first + frames; ++i) {
      double v = samples[2 * i + c];
      m.peak[c] = std::max(m.peak[c], std::fabs(v));
      // A rising crossing is a negative sample followed by a non-negative one; the partial period
      // before the first crossing is never counted.
      if (i > first && samples[2 * (i - 1) + c] < 0 && v >= 0) {
        if (last_crossing != 0) {
          lengths.push_back(static_cast<double>(i - last_crossing));
          peaks.push_back(period_peak);
        }
        last_crossing = i;
        period_peak = 0;
      }
      period_peak = std::max(period_peak, std::fabs(v));
    }
    // Without one complete period, level and frequency stay 0 for this channel, but peak keeps its
    // value.
    if (lengths.empty()) continue;
    auto median = [](std::vector<double> values) {
      // The lambda takes its vector by value, so reordering does not disturb lengths or peaks; for
      // an even count it takes the upper middle value.
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      return values[values.size() / 2];
    };
    m.level[c] = median(peaks);
    double typical = median(lengths), sum = 0;
    size_t count = 0;
    for (double length : lengths)
      if (std::fabs(length - typical) <= 0.1 * typical) {
        sum += length;
        ++count;
      }
    // Only periods within 10% of the median length count: at 48000 Hz, periods of 48 frames give
    // 48000 × count / (48 × count) = 1000 Hz.
    m.frequency[c] = rate * static_cast<double>(count) / sum;
  }
  return m;
}
