#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/bass.h"

// An MP3 of a 440 Hz sine tone (ffmpeg's default level, peak 1/8), 44100 Hz, 128 kbit/s,
// `seconds` long, made by the real encoder once per program and cached.
const std::string &ToneMp3(int channels = 2, int seconds = 20);

// The same tone (mono source, `channels` channels, 44100 Hz, 4 s unless given) encoded by
// ffmpeg with `codec` into the container `muxer`; cached per program.
const std::string &ToneFile(const std::string &codec, const std::string &muxer, int seconds = 4,
                            int channels = 2);

// Writes an HLS tone into folder: "index.m3u8" and its segments "index0.ts", "index1.ts",
// ... of two seconds each (AAC, 44100 Hz stereo), `seconds` long, the list ended. Throws
// when ffmpeg fails.
void MakeHlsTone(const std::string &folder, int seconds);

// Plays a stream the way a slot's pump does: through a real decoding mixer at 44100 Hz,
// with META and END syncs set on the stream. The syncs fire on the reading thread, inside
// the reads; the META handler records the stream's tag text at that moment.
class StreamPlayer {
 public:
  // Sets the syncs and adds the stream to a new mixer. Asserts on failure.
  explicit StreamPlayer(HSTREAM _stream);
  ~StreamPlayer();  // frees the mixer, not the stream
  StreamPlayer(const StreamPlayer &) = delete;
  StreamPlayer &operator=(const StreamPlayer &) = delete;

  // One read of at most max_frames; returns the frames the mixer yielded.
  size_t Read(size_t max_frames = 8820);
  // Reads every `period` (0: without pause) until done() or the limit; returns done().
  bool ReadUntil(const std::function<bool()> &done, std::chrono::milliseconds limit,
                 std::chrono::milliseconds period = std::chrono::milliseconds(0));

  HSTREAM stream;
  HSTREAM mixer = 0;
  size_t frames = 0;  // frames read so far
  float peak_left = 0, peak_right = 0;
  float max_side_difference = 0;      // largest |left - right|
  std::vector<std::string> metadata;  // tag text at each META sync, in order
  int ends = 0;                       // END syncs

 private:
  static void OnMeta(HSYNC, DWORD channel, DWORD, void *user);
  static void OnEnd(HSYNC, DWORD, DWORD, void *user);
  std::vector<float> buffer;
};

// Records what a stream's download procedure receives (any thread).
struct DownloadLog {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> blocks{0};
  std::atomic<int> final_calls{0};
  static void Proc(const void *buffer, DWORD length, void *user);
};

// Seconds since start.
double SecondsSince(std::chrono::steady_clock::time_point start);
