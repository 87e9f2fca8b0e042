// The internet stream against a real Icecast 2 fed by ffmpeg: it connects and plays within
// a second, also over TLS, titles set through the admin interface arrive byte for byte with
// their sync, and a PLS playlist in the server's web root leads to the mount. Certificates
// of a test authority are refused with their reason until the authority is trusted; a
// certificate for another host or an expired one stays refused; with the check off any
// certificate is taken, and the report names the address.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "IcecastServer.h"
#include "StreamTestSupport.h"
#include "TempDir.h"
#include "TestCertificates.h"
#include "audio/StreamStatus.h"
#include "audio/bass.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD FLAGS = BASS_SAMPLE_FLOAT | BASS_STREAM_RESTRATE | BASS_STREAM_DECODE;

// The program's store of authorities is the tests' own from the start.
TestTrustStore &trust = TestTrustStore::Install();

class StreamIcecast : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
    certificates = new TestCertificates;
    icecast = new IcecastServer(certificates->ServerPem("IP:127.0.0.1"));
    icecast->StartSource("/live.mp3");
    // A mount that has run for a while has its burst ready for new listeners, as a
    // station's mount has.
    std::this_thread::sleep_for(4s);
  }
  static void TearDownTestSuite() {
    delete icecast;
    icecast = nullptr;
    delete certificates;
    certificates = nullptr;
  }
  void TearDown() override {
    trust.Clear();
    SetStreamCertificateCheck(true);
  }
  static TestCertificates *certificates;
  static IcecastServer *icecast;
};
TestCertificates *StreamIcecast::certificates = nullptr;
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
  trust.Trust(certificates->AuthorityFile());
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

TEST_F(StreamIcecast, CertificatesAreCheckedUnlessTheCheckIsOff) {
  IcecastServer expired(certificates->ServerPem("IP:127.0.0.1", true));
  expired.StartSource("/live.mp3");
  struct Case {
    std::string url;
    bool trusted;       // the test authority is in the store
    bool check;         // the stream's own check
    std::string fault;  // empty: the stream connects
  };
  const std::string address = icecast->TlsUrl("/live.mp3");
  const Case cases[] = {
      {address, false, true,
       "certificate of 127.0.0.1 refused: unable to get local issuer certificate (" + address + ")"},
      {address, true, true, ""},
      {icecast->TlsUrl("/live.mp3", "localhost"), true, true,
       "certificate of localhost refused: host name mismatch (https://localhost:" +
           address.substr(address.rfind(':') + 1) + ")"},
      {expired.TlsUrl("/live.mp3"), true, true,
       "certificate of 127.0.0.1 refused: certificate has expired (" + expired.TlsUrl("/live.mp3") + ")"},
      {address, false, false, ""},
      {expired.TlsUrl("/live.mp3"), false, false, ""},
      // Plain http never asks for a certificate.
      {icecast->Url("/live.mp3"), false, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url + (c.trusted ? " trusted" : "") + (c.check ? "" : " unchecked"));
    if (c.trusted)
      trust.Trust(certificates->AuthorityFile());
    else
      trust.Clear();
    StreamConnectReport report;
    HSTREAM stream = StreamCreateURLChecked(c.url.c_str(), FLAGS, nullptr, nullptr, c.check, report);
    EXPECT_EQ(report.fault, c.fault);
    if (!c.fault.empty()) {
      EXPECT_EQ(stream, 0u);
      EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NONET);
      continue;
    }
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(report.unchecked, c.check || c.url.rfind("http:", 0) == 0 ? std::vector<std::string>{}
                                                                        : std::vector<std::string>{c.url});
    StreamPlayer player(stream);
    EXPECT_TRUE(player.ReadUntil([&] { return player.frames > 44100; }, 4s));
    BASS_StreamFree(stream);
  }
  // HLS, whose playlists and segments FFmpeg fetches itself, is checked against the same
  // store.
  TempDir hls;
  MakeHlsTone(hls.Path(), 4);
  for (const char *name : {"index.m3u8", "index0.ts", "index1.ts"})
    icecast->WriteWebFile(name, ReadFileText(hls / name));
  const std::string playlist = icecast->TlsUrl("/index.m3u8");
  for (bool check : {true, false}) {
    SCOPED_TRACE(check ? "HLS checked" : "HLS unchecked");
    if (check)
      trust.Trust(certificates->AuthorityFile());
    else
      trust.Clear();
    StreamConnectReport report;
    HSTREAM stream = StreamCreateURLChecked(playlist.c_str(), FLAGS, nullptr, nullptr, check, report);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode() << " " << report.fault;
    EXPECT_EQ(report.unchecked.empty(), check);
    StreamPlayer player(stream);
    EXPECT_TRUE(player.ReadUntil([&] { return player.ends > 0; }, 10s));
    EXPECT_NEAR(player.frames / 44100.0, 4.0, 0.2);
    BASS_StreamFree(stream);
  }
  // Its segments too: a playlist on a trusted server whose segments lie on a server with an
  // expired certificate is refused.
  std::string list = ReadFileText(hls / "index.m3u8");
  for (const char *name : {"index0.ts", "index1.ts"}) {
    expired.WriteWebFile(name, ReadFileText(hls / name));
    list.replace(list.find(name), std::strlen(name), expired.TlsUrl(std::string("/") + name));
  }
  icecast->WriteWebFile("elsewhere.m3u8", list);
  trust.Trust(certificates->AuthorityFile());
  StreamConnectReport report;
  EXPECT_EQ(StreamCreateURLChecked(icecast->TlsUrl("/elsewhere.m3u8").c_str(), FLAGS, nullptr, nullptr, true,
                                   report),
            0u);
  // The reason is FFmpeg's own text; the address is that of a segment it tried.
  EXPECT_EQ(report.fault.rfind("certificate of 127.0.0.1 refused: ", 0), 0u) << report.fault;
  EXPECT_NE(report.fault.find(" (" + expired.TlsUrl("/index")), std::string::npos) << report.fault;
  // The program's switch turns the check off for every stream.
  trust.Clear();
  SetStreamCertificateCheck(false);
  HSTREAM stream = BASS_StreamCreateURL(address.c_str(), 0, FLAGS, nullptr, nullptr);
  EXPECT_NE(stream, 0u) << BASS_ErrorGetCode();
  BASS_StreamFree(stream);
  SetStreamCertificateCheck(true);
  EXPECT_EQ(BASS_StreamCreateURL(address.c_str(), 0, FLAGS, nullptr, nullptr), 0u);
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
