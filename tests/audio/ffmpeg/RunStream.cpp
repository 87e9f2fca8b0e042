// Driver of the internet stream (built, not registered as a test): connects to an address
// as a stream slot does, plays it through a mixer in real time and prints, once a second,
// the levels, the frames read and every metadata text as it arrives; the end of the stream
// and the download procedure's final call are shown too.
//
//   run_stream URL [seconds]   (default 10 seconds; playlists are followed)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/AudioErrorText.h"
#include "audio/bass.h"

namespace {

void OnMeta(HSYNC, DWORD channel, DWORD, void *) {
  const char *tags = BASS_ChannelGetTags(channel, BASS_TAG_META);
  std::printf("meta: %s\n", tags ? tags : "(none)");
}

void OnEnd(HSYNC, DWORD, DWORD, void *) { std::printf("end of stream\n"); }

void OnDownload(const void *buffer, DWORD, void *) {
  if (!buffer) std::printf("download ended\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_stream URL [seconds]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
  auto start = std::chrono::steady_clock::now();
  HSTREAM stream = BASS_StreamCreateURL(
      argv[1], 0, BASS_SAMPLE_FLOAT | BASS_STREAM_RESTRATE | BASS_STREAM_DECODE, OnDownload, nullptr);
  if (!stream) {
    std::printf("%s\n", AudioErrorText(BASS_ErrorGetCode()).c_str());
    return 1;
  }
  std::printf("connected in %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  if (const char *tags = BASS_ChannelGetTags(stream, BASS_TAG_META)) std::printf("meta: %s\n", tags);
  HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
  BASS_ChannelSetSync(stream, BASS_SYNC_META, 0, OnMeta, nullptr);
  BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, OnEnd, nullptr);
  BASS_Mixer_StreamAddChannel(mixer, stream, 0);
  std::vector<float> buffer(44100 * 2);
  uint64_t frames = 0;
  float left = 0, right = 0;
  auto next_report = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    // 20 ms a read, as the slot's pump reads.
    DWORD got = BASS_ChannelGetData(mixer, buffer.data(), 882 * 8);
    if (got != static_cast<DWORD>(-1)) {
      for (DWORD i = 0; i < got / 8; i++) {
        left = std::max(left, std::fabs(buffer[2 * i]));
        right = std::max(right, std::fabs(buffer[2 * i + 1]));
      }
      frames += got / 8;
    }
    if (std::chrono::steady_clock::now() >= next_report) {
      std::printf("%.1f s read, peaks %.1f / %.1f dB\n", frames / 44100.0, 20 * std::log10(left + 1e-10),
                  20 * std::log10(right + 1e-10));
      left = right = 0;
      next_report += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  BASS_StreamFree(stream);
  BASS_StreamFree(mixer);
  return 0;
}
