// Stream slots recording from a real Icecast 2 fed by ffmpeg: titles set through the admin
// interface reach CurrentTitle and the cue sheet, a restarted server is reconnected within
// two seconds into the same file, a PLS playlist is followed, two slots on one address
// each have their own connection, and its TLS port's certificate is refused with the
// reason logged until its authority is trusted or the slot's check is off.
#include <gtest/gtest.h>

#include <sstream>

#include "IcecastServer.h"
#include "SlotTestSupport.h"
#include "StreamTestSupport.h"
#include "TestCertificates.h"
#include "base/MsClock.h"
#include "slots/CueSheet.h"

namespace {

using namespace std::chrono_literals;

// The program's store of authorities is the tests' own from the start.
TestTrustStore &trust = TestTrustStore::Install();

std::unique_ptr<SlotFixture> StreamSlot(const std::string &url, bool cue_sheet = false) {
  auto fixture = std::make_unique<SlotFixture>();
  fixture->Set("Source", "Stream");
  fixture->Set("StreamURL", url);
  fixture->Set("Enabled", "on");
  fixture->Set("FlatFilenames", "on");
  fixture->Set("CueSheet", cue_sheet ? "on" : "off");
  fixture->Make();
  return fixture;
}

// Milliseconds of an "    INDEX 01 mm:ss:ff" line (frames rounded down to whole ms).
int64_t IndexMs(const std::string &line) {
  int minutes = 0, seconds = 0, frames = 0;
  if (std::sscanf(line.c_str(), "    INDEX 01 %d:%d:%d", &minutes, &seconds, &frames) != 3) return -1;
  return (minutes * 60 + seconds) * 1000 + frames * 1000 / 75;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find("\r\n", start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class StreamSlotIcecast : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitEngineOnce();
    BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
    certificates = new TestCertificates;
    icecast = new IcecastServer(certificates->ServerPem("IP:127.0.0.1"));
    icecast->StartSource("/live.mp3");
    std::this_thread::sleep_for(3s);  // the mount's burst fills, as on a station's server
  }
  static void TearDownTestSuite() {
    delete icecast;
    icecast = nullptr;
    delete certificates;
    certificates = nullptr;
  }
  void TearDown() override { trust.Clear(); }
  static TestCertificates *certificates;
  static IcecastServer *icecast;
};
TestCertificates *StreamSlotIcecast::certificates = nullptr;
IcecastServer *StreamSlotIcecast::icecast = nullptr;

TEST_F(StreamSlotIcecast, TitlesReachCurrentTitleAndTheCueSheet) {
  auto fixture = StreamSlot(icecast->Url("/live.mp3"), true);
  TSlotInfo &slot = fixture->Slot();
  slot.OpenInput();
  ASSERT_TRUE(WaitUntil([&] { return slot.UrlStream.load() != 0; }, 3s)) << slot.GetConnectStatus();
  // Icecast may greet a new listener with a metadata block of its own (an empty title) in
  // its first bytes; that block belongs before the file, so the file starts once audio flows.
  ASSERT_TRUE(WaitUntil([&] { return slot.TotalBytes.load() > 0; }, 3s));
  std::this_thread::sleep_for(500ms);
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  const std::string file = slot.GetCurrentFile();
  const uint64_t file_start = slot.FileStartTick.load();

  struct Sent {
    std::string title, expected;
    int64_t set_ms, seen_ms;
  };
  std::vector<Sent> sent{{"Artist A - Song A", "Artist A - Song A", 0, 0}, {"Rock';n'Roll", "Rock", 0, 0}};
  for (Sent &s : sent) {
    std::this_thread::sleep_for(1500ms);
    s.set_ms = static_cast<int64_t>(MsClock() - file_start);
    icecast->SetTitle("/live.mp3", s.title);
    ASSERT_TRUE(WaitUntil([&] { return slot.GetCurrentTitle() == s.expected; }, 8s))
        << slot.GetCurrentTitle();
    s.seen_ms = static_cast<int64_t>(MsClock() - file_start);
  }
  std::vector<std::string> lines = Lines(ReadFileText(file + ".cue"));
  ASSERT_EQ(lines.size(), 7u) << ReadFileText(file + ".cue");
  EXPECT_EQ(lines[0], CueFileLine(file));
  for (size_t t = 0; t < sent.size(); t++) {
    SCOPED_TRACE(sent[t].title);
    EXPECT_EQ(lines[1 + 3 * t], "  TRACK 0" + std::to_string(t + 1) + " AUDIO");
    EXPECT_EQ(lines[2 + 3 * t], "    TITLE \"" + sent[t].expected + "\"");
    int64_t index = IndexMs(lines[3 + 3 * t]);
    EXPECT_GE(index, sent[t].set_ms - 20);
    EXPECT_LE(index, sent[t].seen_ms + 20);
  }
  slot.SetEnabled(false);
  ASSERT_TRUE(WaitForEncoders(10s));
  // The file holds the stream's audio: as long as it was written, and up to the server's
  // burst on connecting (64 KB, 4 s) more when that was still on its way.
  double recorded = DecodedSeconds(file);
  EXPECT_GT(recorded, (sent.back().seen_ms / 1000.0) - 1.0);
  EXPECT_LT(recorded, (sent.back().seen_ms / 1000.0) + 5.5);
}

TEST_F(StreamSlotIcecast, PlaylistIsFollowedAndTwoSlotsConnectSeparately) {
  icecast->WriteWebFile("radio.pls", "[playlist]\r\nNumberOfEntries=1\r\nFile1=" + icecast->Url("/live.mp3") +
                                         "\r\nTitle1=Test\r\nLength1=-1\r\nVersion=2\r\n");
  auto by_playlist = StreamSlot(icecast->Url("/radio.pls"));
  auto direct = StreamSlot(icecast->Url("/live.mp3"));
  by_playlist->Slot().OpenInput();
  direct->Slot().OpenInput();
  for (TSlotInfo *slot : {&by_playlist->Slot(), &direct->Slot()}) {
    ASSERT_TRUE(WaitUntil([&] { return slot->UrlStream.load() != 0; }, 3s)) << slot->GetConnectStatus();
    uint64_t bytes = slot->TotalBytes.load();
    EXPECT_TRUE(WaitUntil([&] { return slot->TotalBytes.load() > bytes + 44100 * 8; }, 3s));
  }
  EXPECT_NE(by_playlist->Slot().UrlStream.load(), direct->Slot().UrlStream.load());
  EXPECT_EQ(icecast->Listeners("/live.mp3"), 2);
  by_playlist->Slot().CloseInput();
  EXPECT_TRUE(WaitUntil([&] { return icecast->Listeners("/live.mp3") == 1; }, 3s));
}

TEST_F(StreamSlotIcecast, CertificatesAreCheckedWithTheReasonLogged) {
  const std::string address = icecast->TlsUrl("/live.mp3");
  const std::string other_name = icecast->TlsUrl("/live.mp3", "localhost");
  // The test authority is not trusted: refused at each attempt, the reason logged once.
  auto checked = StreamSlot(address);
  auto mismatch = StreamSlot(other_name);
  auto unchecked = std::make_unique<SlotFixture>();
  unchecked->Set("Source", "Stream");
  unchecked->Set("StreamURL", address);
  unchecked->Set("VerifyCertificates", "off");
  unchecked->Make();
  checked->Slot().OpenInput();
  unchecked->Slot().OpenInput();
  const std::string refused =
      "Stream error: certificate of 127.0.0.1 refused: unable to get local issuer certificate (" + address +
      ")";
  EXPECT_TRUE(WaitUntil([&] { return checked->Logged(refused); }, 3s));
  EXPECT_EQ(checked->Slot().GetConnectStatus(), "no internet connection could be opened (BASS error 32)");
  // The slot whose check is off records, and says so at its connection.
  TSlotInfo &open = unchecked->Slot();
  ASSERT_TRUE(WaitUntil([&] { return open.UrlStream.load() != 0; }, 3s)) << open.GetConnectStatus();
  EXPECT_TRUE(WaitUntil(
      [&] { return unchecked->Logged("Certificate not checked (VerifyCertificates=off): " + address); }, 1s));
  uint64_t bytes = open.TotalBytes.load();
  EXPECT_TRUE(WaitUntil([&] { return open.TotalBytes.load() > bytes + 44100 * 8; }, 3s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(checked->Slot().UrlStream.load(), 0u);
  EXPECT_EQ(checked->LoggedCount("Stream error"), 1);
  // Trusted from now on: the next attempt connects.
  trust.Trust(certificates->AuthorityFile());
  EXPECT_TRUE(WaitUntil([&] { return checked->Slot().UrlStream.load() != 0; }, 3s))
      << checked->Slot().GetConnectStatus();
  EXPECT_EQ(checked->LoggedCount("Certificate not checked"), 0);
  // A trusted certificate for another host is refused.
  mismatch->Slot().OpenInput();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return mismatch->Logged("Stream error: certificate of localhost refused: host name mismatch (" +
                                other_name + ")");
      },
      3s));
  EXPECT_EQ(mismatch->Slot().UrlStream.load(), 0u);
}

TEST_F(StreamSlotIcecast, RestartedServerIsReconnectedIntoTheSameFile) {
  IcecastServer own;
  own.StartSource("/live.mp3");
  std::this_thread::sleep_for(3s);
  auto fixture = StreamSlot(own.Url("/live.mp3"));
  TSlotInfo &slot = fixture->Slot();
  slot.OpenInput();
  ASSERT_TRUE(WaitUntil([&] { return slot.UrlStream.load() != 0; }, 3s)) << slot.GetConnectStatus();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  const std::string file = slot.GetCurrentFile();
  std::this_thread::sleep_for(2s);

  own.Stop();
  // The end is noticed once the buffered audio has been recorded; then attempts fail.
  ASSERT_TRUE(WaitUntil([&] { return slot.UrlStream.load() == 0; }, 6s));
  EXPECT_TRUE(WaitUntil(
      [&] { return slot.GetConnectStatus() == "no internet connection could be opened (BASS error 32)"; },
      3s))
      << slot.GetConnectStatus();
  own.Start();
  own.StartSource("/live.mp3");
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return slot.UrlStream.load() != 0; }, 5s)) << slot.GetConnectStatus();
  EXPECT_LT(SecondsSince(back), 2.0);
  uint64_t bytes = slot.TotalBytes.load();
  EXPECT_TRUE(WaitUntil([&] { return slot.TotalBytes.load() > bytes + 44100 * 8; }, 4s));
  // The same file goes on; the database has that one file.
  EXPECT_EQ(slot.GetCurrentFile(), file);
  slot.SetEnabled(false);
  ASSERT_TRUE(WaitForEncoders(10s));
  EXPECT_EQ(ReadRows(fixture->folder).size(), 1u);
  EXPECT_GT(DecodedSeconds(file), 3.0);
}

}  // namespace
