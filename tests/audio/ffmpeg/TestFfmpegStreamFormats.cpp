// The codecs and containers a station may send, each made by ffmpeg and served over HTTP,
// and an HLS playlist with its segments, which FFmpeg plays itself.
#include <gtest/gtest.h>

#include "FaultHttpServer.h"
#include "StreamTestSupport.h"
#include "TempDir.h"
#include "audio/bass.h"

namespace {

using namespace std::chrono_literals;

// Float samples and a decoding channel, so the samples are pulled by the test rather than played
// on a device.
constexpr DWORD FLAGS = BASS_SAMPLE_FLOAT | BASS_STREAM_RESTRATE | BASS_STREAM_DECODE;
// The tone's 0.125 amplitude times 1/√2, about 0.0884, which each channel's peak must match within
// 0.015.
constexpr float STEREO_TONE_PEAK = 0.125f * 0.70710678f;

// A 200 reply whose only header is the Content-Type given, so the player has nothing but that type
// and the bytes to go on.
FaultHttpServer::Reply Serve(const std::string &type, const std::string &body) {
  FaultHttpServer::Reply reply;
  reply.head = FaultHttpServer::Head("200 OK", {"Content-Type: " + type});
  reply.body = body;
  return reply;
}

TEST(StreamFormats, EveryCodecPlaysToItsEnd) {
  struct Format {
    std::string codec, muxer, type;
  };
  // MP2 is served under the same type as MP3. The last entry repeats AAC under a generic type, so
  // that stream must be recognized from its bytes alone.
  const Format formats[] = {
      {"libmp3lame", "mp3", "audio/mpeg"}, {"mp2", "mp2", "audio/mpeg"},
      {"aac", "adts", "audio/aac"},        {"libvorbis", "ogg", "application/ogg"},
      {"libopus", "ogg", "audio/ogg"},     {"wmav2", "asf", "video/x-ms-asf"},
      {"flac", "flac", "audio/flac"},      {"aac", "adts", "application/octet-stream"},
  };
  for (const Format &f : formats) {
    SCOPED_TRACE(f.codec + " in " + f.muxer + " as " + f.type);
    const std::string &body = ToneFile(f.codec, f.muxer);
    // The handler captures f and body by reference; both are declared before the server, so the
    // server is destroyed first at the end of each iteration.
    FaultHttpServer server([&](const std::string &) { return Serve(f.type, body); });
    HSTREAM stream = BASS_StreamCreateURL(server.Url("/stream").c_str(), 0, FLAGS, nullptr, nullptr);
    // An ASSERT here ends the whole test at the first format that fails to open, with BASS's error
    // code in the message.
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    StreamPlayer player(stream);
    EXPECT_TRUE(player.ReadUntil([&] { return player.ends > 0; }, 10s));
    // Four seconds at the mixer's rate, give or take the codecs' padding.
    EXPECT_NEAR(player.frames / 44100.0, 4.0, 0.1);
    EXPECT_NEAR(player.peak_left, STEREO_TONE_PEAK, 0.015);
    EXPECT_NEAR(player.peak_right, STEREO_TONE_PEAK, 0.015);
    // Freed while the server of this iteration is still alive.
    BASS_StreamFree(stream);
  }
}

TEST(StreamFormats, HlsPlaylistIsPlayedByFfmpeg) {
  TempDir dir;
  ASSERT_NO_THROW(MakeHlsTone(dir.Path(), 6));
  FaultHttpServer server([&](const std::string &target) {
    // The name is what follows the last '/'. With no '/', rfind gives npos and npos + 1 wraps to
    // 0, so the whole target is used.
    std::string name = target.substr(target.rfind('/') + 1);
    // A name containing ".." gets an empty body, and so does any file whose text reads as empty;
    // both fall through to the 404 below.
    std::string body = name.find("..") == std::string::npos ? ReadFileText(dir / name) : std::string();
    if (body.empty()) {
      FaultHttpServer::Reply reply;
      reply.head = FaultHttpServer::Head("404 Not Found");
      return reply;
    }
    return Serve(name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t", body);
  });
  // The handler ignores the /hls/ directory and serves only by the last path component.
  HSTREAM stream = BASS_StreamCreateURL(server.Url("/hls/index.m3u8").c_str(), 0, FLAGS, nullptr, nullptr);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  StreamPlayer player(stream);
  EXPECT_TRUE(player.ReadUntil([&] { return player.ends > 0; }, 15s));
  EXPECT_NEAR(player.frames / 44100.0, 6.0, 0.2);
  EXPECT_NEAR(player.peak_left, STEREO_TONE_PEAK, 0.015);
  BASS_StreamFree(stream);
  // Every segment was fetched (FFmpeg opens the first one twice, once to probe it).
  for (const char *segment : {"index0.ts", "index1.ts", "index2.ts"}) {
    bool fetched = false;
    for (const std::string &request : server.Requests())
      fetched = fetched || request.find(std::string("/") + segment + " HTTP/") != std::string::npos;
    EXPECT_TRUE(fetched) << segment;
  }
}

}  // namespace
