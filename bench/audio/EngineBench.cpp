// One slot's chain through the engine, as fast as it goes: a 48 kHz 16-bit push stream into a
// 44.1 kHz float mixer with the delay effect and three DSPs, read every 20 ms of audio (with the pump's 2 s
// buffer) and fed to an encoder program that discards its input ("cat", whose output is /dev/null). Prints
// the real-time factor: seconds of audio per second of the process's CPU time (the pump's work and the
// encoder's writer thread; the encoder program itself is not counted).
//
// engine_bench [SECONDS_OF_AUDIO]   (default 600)

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/AudioErrorText.h"
#include "audio/CommandEncoder.h"
#include "audio/Engine.h"
#include "audio/PushStream.h"

namespace {

struct Meter {
  float peak = 0;
  uint64_t bytes = 0;
};

// The three DSPs of a slot, in their cost: levels, a byte count, and one more pass.
void LevelDsp(HDSP, DWORD, void *buffer, DWORD length, void *user) {
  auto *m = static_cast<Meter *>(user);
  const float *f = static_cast<const float *>(buffer);
  float left = 0, right = 0;
  for (DWORD i = 0; i + 1 < length / 4; i += 2) {
    left = std::max(left, std::fabs(f[i]));
    right = std::max(right, std::fabs(f[i + 1]));
  }
  m->peak = std::max(left, right);
}
void ByteCountDsp(HDSP, DWORD, void *, DWORD length, void *user) {
  static_cast<Meter *>(user)->bytes += length;
}
void GainDsp(HDSP, DWORD, void *buffer, DWORD length, void *) {
  float *f = static_cast<float *>(buffer);
  for (DWORD i = 0; i < length / 4; ++i) f[i] *= 0.99f;
}

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
  double audio_seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
  HSTREAM push = BASS_StreamCreate(48000, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  BASS_Mixer_StreamAddChannel(mixer, push, 0);
  HFX fx = BASS_ChannelSetFX(mixer, BASS_FX_BFX_ECHO3, 100);
  BASS_BFX_ECHO3 delay{0.0f, 1.0f, 5.0f, BASS_BFX_CHANALL};
  BASS_FXSetParameters(fx, &delay);
  Meter meter;
  BASS_ChannelSetDSP(mixer, LevelDsp, &meter, 0);
  BASS_ChannelSetDSP(mixer, ByteCountDsp, &meter, 0);
  BASS_ChannelSetDSP(mixer, GainDsp, &meter, 0);
  HENCODE encoder =
      BASS_Encode_Start(mixer, "cat", BASS_ENCODE_NOHEAD | BASS_ENCODE_FP_16BIT, nullptr, nullptr);
  if (encoder == 0) {
    std::fprintf(stderr, "encoder: %s\n", AudioErrorText(BASS_ErrorGetCode()).c_str());
    return 1;
  }

  // 20 ms of a 48 kHz 16-bit tone per capture buffer; the pump's buffer holds 2 s.
  std::vector<int16_t> capture(2 * 960);
  for (size_t i = 0; i < 960; ++i)
    capture[2 * i] = capture[2 * i + 1] =
        static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
  std::vector<char> pump(static_cast<size_t>(BASS_ChannelSeconds2Bytes(mixer, 2.0)));

  auto queued = LookupObject<CommandEncoder>(encoder);
  auto blocks = static_cast<size_t>(audio_seconds / 0.02);
  double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID), wall0 = Seconds(CLOCK_MONOTONIC);
  uint64_t read = 0;
  for (size_t b = 0; b < blocks; ++b) {
    BASS_StreamPutData(push, capture.data(), static_cast<DWORD>(capture.size() * 2));
    // As the pump: a 2 s buffer, which takes the 20 ms that came.
    DWORD got = BASS_ChannelGetData(mixer, pump.data(), static_cast<DWORD>(pump.size()));
    if (got != static_cast<DWORD>(-1)) read += got;
    // Far faster than real time the encoder's queue (ENCODER_QUEUE_SECONDS) would fill and
    // fail it: let "cat" drain it when it holds 5 s. Waiting costs no CPU time.
    while (queued && queued->Queued() > 5 * 44100 * 4)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool active = BASS_Encode_IsActive(encoder) == BASS_ACTIVE_PLAYING;
  BASS_Encode_Stop(encoder);
  EngineShutdown();
  double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0, wall = Seconds(CLOCK_MONOTONIC) - wall0;

  double processed = static_cast<double>(read) / (8.0 * 44100);
  std::printf("audio: %.1f s through the chain (%zu blocks of 20 ms), dropped frames: %llu\n", processed,
              blocks, static_cast<unsigned long long>(PushStreamDroppedFrames(push)));
  std::printf("encoder kept up: %s; DSP byte count: %llu\n", active ? "yes" : "no",
              static_cast<unsigned long long>(meter.bytes));
  std::printf("cpu: %.3f s, wall: %.3f s (with waits for the encoder)\n", cpu, wall);
  std::printf("real-time factor: %.0f\n", processed / cpu);
  BASS_StreamFree(push);
  BASS_StreamFree(mixer);
  return active ? 0 : 1;
}
