/*
 * Makes test audio by running the ffmpeg command-line tool on a 440 Hz sine source, and plays
 * streams through a decoding mixer while keeping peaks, frame counts and sync counts. ToneFile
 * encodes each codec, muxer, length and channel count once and serves later calls from a cache
 * shared by all threads. StreamPlayer registers its static sync handlers with itself as the user
 * pointer, so they update its public counters during the mixer reads in Read. DownloadLog::Proc
 * counts what a download procedure receives in atomics, since it may run on another thread.
 */
#include "StreamTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "SpawnedProcess.h"
#include "TempDir.h"

// The key looks like "libmp3lame/mp3/20/2". References into a std::map stay valid as other entries
// are added, so the returned reference lasts the program. The lock is held through the encode, so
// a second caller for the same key waits and then finds the data filled.
const std::string &ToneFile(const std::string &codec, const std::string &muxer, int seconds, int channels) {
  static std::mutex mutex;
  static std::map<std::string, std::string> cache;
  std::lock_guard g{mutex};
  std::string &data =
      cache[codec + "/" + muxer + "/" + std::to_string(seconds) + "/" + std::to_string(channels)];
  // An empty entry means not made yet; a throw below leaves it empty, so a later call tries again.
  if (data.empty()) {
    TempDir dir;
    std::string path = dir / "tone";
    std::vector<std::string> argv{"ffmpeg",
                                  "-nostdin",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=440:sample_rate=44100",
                                  "-t",
                                  std::to_string(seconds),
                                  "-ac",
                                  std::to_string(channels),
                                  "-c:a",
                                  codec};
    if (codec == "libmp3lame" || codec == "mp2") argv.insert(argv.end(), {"-b:a", "128k"});
    argv.insert(argv.end(), {"-f", muxer, path});
    SpawnedProcess encoder(argv, {}, dir / "ffmpeg.log");
    if (!encoder.WaitFor(std::chrono::seconds(30)))
      throw std::runtime_error("ffmpeg did not finish the tone");
    data = ReadFileText(path);
    if (data.empty())
      throw std::runtime_error("ffmpeg made no " + codec + " tone: " + LogTail(dir / "ffmpeg.log"));
  }
  return data;
}

void MakeHlsTone(const std::string &folder, int seconds) {
  SpawnedProcess segmenter({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-ac", "2", "-c:a",
                            "aac", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0", folder + "/index.m3u8"},
                           {}, folder + "/ffmpeg.log");
  // An HLS list ends with #EXT-X-ENDLIST only once it is complete, so its absence counts as
  // failure even if ffmpeg exited.
  if (!segmenter.WaitFor(std::chrono::seconds(30)) ||
      ReadFileText(folder + "/index.m3u8").find("#EXT-X-ENDLIST") == std::string::npos)
    throw std::runtime_error("ffmpeg made no HLS tone: " + LogTail(folder + "/ffmpeg.log"));
}

const std::string &ToneMp3(int channels, int seconds) {
  return ToneFile("libmp3lame", "mp3", seconds, channels);
}

// 8820 stereo frames, two floats each: the default read of 0.2 s at 44100 Hz.
StreamPlayer::StreamPlayer(HSTREAM _stream) : stream(_stream), buffer(8820 * 2) {
  mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
  EXPECT_NE(mixer, 0u);
  EXPECT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_META, 0, &StreamPlayer::OnMeta, this), 0u);
  EXPECT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &StreamPlayer::OnEnd, this), 0u);
  EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer, stream, 0));
}

StreamPlayer::~StreamPlayer() { BASS_StreamFree(mixer); }

void StreamPlayer::OnMeta(HSYNC, DWORD channel, DWORD, void *user) {
  const char *tags = BASS_ChannelGetTags(channel, BASS_TAG_META);
  static_cast<StreamPlayer *>(user)->metadata.push_back(tags ? tags : "<none>");
}

void StreamPlayer::OnEnd(HSYNC, DWORD, DWORD, void *user) { static_cast<StreamPlayer *>(user)->ends++; }

size_t StreamPlayer::Read(size_t max_frames) {
  if (buffer.size() < max_frames * 2) buffer.resize(max_frames * 2);
  // A frame is two 4-byte floats, hence 8 bytes per frame; a return of -1 counts as nothing read.
  DWORD got = BASS_ChannelGetData(mixer, buffer.data(), static_cast<DWORD>(max_frames * 8));
  if (got == static_cast<DWORD>(-1)) return 0;
  size_t n = got / 8;
  for (size_t i = 0; i < n; i++) {
    float l = buffer[2 * i], r = buffer[2 * i + 1];
    peak_left = std::max(peak_left, std::fabs(l));
    peak_right = std::max(peak_right, std::fabs(r));
    max_side_difference = std::max(max_side_difference, std::fabs(l - r));
  }
  frames += n;
  return n;
}

bool StreamPlayer::ReadUntil(const std::function<bool()> &done, std::chrono::milliseconds limit,
                             std::chrono::milliseconds period) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    // Pauses 2 ms after an empty read, or after every read when a period is given; with period 0
    // and audio flowing, reads follow back to back.
    if (Read() == 0 || period.count() > 0)
      std::this_thread::sleep_for(period.count() > 0 ? period : std::chrono::milliseconds(2));
  }
  // Asks once more, so a condition met just at the deadline still counts as success.
  return done();
}

void DownloadLog::Proc(const void *buffer, DWORD length, void *user) {
  auto &log = *static_cast<DownloadLog *>(user);
  // A null buffer is the final call that ends the download; it is not counted as a block.
  if (!buffer) {
    log.final_calls++;
    return;
  }
  log.blocks++;
  log.bytes += length;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
