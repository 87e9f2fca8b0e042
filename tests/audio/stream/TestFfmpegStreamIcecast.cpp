// The internet stream against a real Icecast 2 fed by ffmpeg: it connects and plays within
// a second, also over TLS, titles set through the admin interface arrive byte for byte with
// their sync, and a PLS playlist in the server's web root leads to the mount.
#include <gtest/gtest.h>

#include <thread>

#include "IcecastServer.h"
#include "StreamTestSupport.h"
#include "audio/bass.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD FLAGS = BASS_SAMPLE_FLOAT | BASS_STREAM_RESTRATE | BASS_STREAM_DECODE;

class StreamIcecast : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
    icecast = new IcecastServer(true);
    icecast->StartSource("/live.mp3");
    // A mount that has run for a while has its burst ready for new listeners, as a
    // station's mount has.
    std::this_thread::sleep_for(4s);
  }
  static void TearDownTestSuite() {
    delete icecast;
    icecast = nullptr;
  }
  static IcecastServer *icecast;
};
IcecastServer *StreamIcecast::icecast = nullptr;

TEST_F(StreamIcecast, ConnectsAndPlaysWithinASecond) {
  auto start = std::chrono::steady_clock::now();
  HSTREAM stream = BASS_StreamCreateURL(icecast->Url("/live.mp3").c_str(), 0, FLAGS, nullptr, nullptr);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  StreamPlayer player(stream);
  ASSERT_TRUE(player.ReadUntil([&] { return player.frames > 0; }, 2s));
  EXPECT_LT(SecondsSince(start), 1.0);
  // Then it keeps pace with real time: after the server's burst, about what the clock says.
  ASSERT_TRUE(player.ReadUntil([&] { return player.frames > 44100 * 6; }, 8s, 20ms));
  EXPECT_NEAR(player.peak_left, 0.125f * 0.70710678f, 0.02);  // ffmpeg's mono sine made stereo
  EXPECT_EQ(player.ends, 0);
  BASS_StreamFree(stream);
}

TEST_F(StreamIcecast, TitlesArriveByteForByte) {
  HSTREAM stream = BASS_StreamCreateURL(icecast->Url("/live.mp3").c_str(), 0, FLAGS, nullptr, nullptr);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  StreamPlayer player(stream);
  const std::string titles[] = {"Artist A - Song A", "Rock';n'Roll", "It''s \"quoted\""};
  for (const std::string &title : titles) {
    SCOPED_TRACE(title);
    icecast->SetTitle("/live.mp3", title);
    const std::string expected = "StreamTitle='" + title + "';";
    // Icecast sends the title with its next metadata block (one a second at 128 kbit/s) and
    // the stream buffers a little: a few seconds at most.
    ASSERT_TRUE(player.ReadUntil(
        [&] { return !player.metadata.empty() && player.metadata.back().rfind(expected, 0) == 0; }, 10s,
        20ms));
    EXPECT_EQ(std::string(BASS_ChannelGetTags(stream, BASS_TAG_META)), player.metadata.back());
  }
  BASS_StreamFree(stream);
}

TEST_F(StreamIcecast, HttpsStreamPlaysWithItsTitles) {
  HSTREAM stream = BASS_StreamCreateURL(icecast->TlsUrl("/live.mp3").c_str(), 0, FLAGS, nullptr, nullptr);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  StreamPlayer player(stream);
  EXPECT_TRUE(player.ReadUntil([&] { return player.frames > 44100 * 2; }, 4s));
  icecast->SetTitle("/live.mp3", "Over TLS");
  EXPECT_TRUE(player.ReadUntil(
      [&] {
        return !player.metadata.empty() && player.metadata.back().rfind("StreamTitle='Over TLS';", 0) == 0;
      },
      10s, 20ms));
  BASS_StreamFree(stream);
}

TEST_F(StreamIcecast, PlaylistInTheWebRootLeadsToTheMount) {
  icecast->WriteWebFile("radio.pls", "[playlist]\r\nNumberOfEntries=1\r\nFile1=" + icecast->Url("/live.mp3") +
                                         "\r\nTitle1=Test\r\nLength1=-1\r\nVersion=2\r\n");
  HSTREAM stream = BASS_StreamCreateURL(icecast->Url("/radio.pls").c_str(), 0, FLAGS, nullptr, nullptr);
  ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
  StreamPlayer player(stream);
  EXPECT_TRUE(player.ReadUntil([&] { return player.frames > 44100; }, 3s));
  EXPECT_EQ(icecast->Listeners("/live.mp3"), 1);
  BASS_StreamFree(stream);
}

}  // namespace
