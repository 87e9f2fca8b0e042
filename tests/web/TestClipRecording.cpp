// Clips of real recordings over HTTP: three slots (MP3, MP2, Ogg) record a tone that a feeder
// pushes at the pace of the clock (as a sound card delivers), the slot controller cuts their files at two
// one-minute boundaries of its (replaced) clock, and curl fetches clips from the real server: over both
// joins, and of the file still being written while the slots record.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "SlotTestSupport.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "ToneBreaks.h"
#include "app/SlotController.h"
#include "app/SlotWebHost.h"
#include "app/TSlotControl.h"
#include "base/DateTime.h"
#include "base/MsClock.h"
#include "web/HTTPServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char *const FORMATS[] = {"mp3", "mp2", "ogg"};
// The tone: five whole waves in each 10 ms block of the mixer, so that every cut falls where
// a wave ends. A file that begins in mid-wave carries its encoder's error there (each file is
// encoded on its own, from silence), which the detector would see at every join, clip or no
// clip; so this tone shows what the clip itself does at a join.
constexpr double TONE_HZ = 500.0;
constexpr double CUT_SECONDS = 12.3;  // real seconds between the controller's cuts

// "yyyy-mm-ddThh:nn:ss" of a row's start time plus seconds.
std::string RowTime(const std::string &starttime, double seconds) {
  double dt = 0;
  EXPECT_TRUE(ParseTimestamp(starttime, dt));
  std::string text = FormatTimestamp(dt + seconds / 86400.0);
  text[10] = 'T';
  return text;
}

// What the tone-break detector may find in a clip of a format. MP3: nothing. MP2: twolame
// encodes each file from silence, and its first and last milliseconds carry more of its error
// than the rest, which the detector can see at a cut (in the recorded files side by side as
// well), so breaks within a second of a join are allowed there, and nowhere else. Ogg: the
// clip is a second generation of Vorbis, which turns a steady tone unsteady by the detector's
// measure anywhere, so it is checked for its length and a tone from its first to its last
// second only.
void CheckClipTone(const std::string &format, const std::string &path, double seconds,
                   std::vector<double> joins) {
  ToneCheck check = CheckToneFile(path);
  EXPECT_NEAR(DecodedSeconds(path), seconds, 0.03) << format << " " << Describe(check);
  EXPECT_LT(check.tone_start, 0.05) << format << " " << Describe(check);
  EXPECT_GT(check.tone_end, seconds - 0.05) << format << " " << Describe(check);
  if (format == "mp3") {
    EXPECT_TRUE(check.breaks.empty()) << format << " " << Describe(check);
  }
  if (format == "mp2")
    for (double at : check.breaks) {
      bool near_join = false;
      for (double join : joins) near_join = near_join || std::abs(at - join) < 1.0;
      EXPECT_TRUE(near_join) << format << " " << Describe(check);
    }
}

struct Fetched {
  int status = 0;
  std::string headers;
  std::string path;
};

// GET with curl into a file; the status and the header lines.
Fetched Curl(int port, const std::string &document, const std::string &path) {
  Fetched f;
  f.path = path;
  std::string head = path + ".headers";
  std::string code =
      CommandOutput("curl -s -o '" + path + "' -D '" + head +
                    "' -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(port) + document + "'");
  f.status = code.empty() ? 0 : std::stoi(code);
  f.headers = ReadFileText(head);
  return f;
}

class ClipRecording : public testing::Test {
 protected:
  void SetUp() override {
    InitEngineOnce();
    for (int i = 0; i < 3; i++) {
      const std::string section = "Slot" + std::to_string(i);
      ini.WriteString(section, "Name", std::string("Tone ") + FORMATS[i]);
      ini.WriteString(section, "Folder", dir / FORMATS[i]);
      ini.WriteString(section, "Source", "Stream");
      ini.WriteString(section, "Format", FORMATS[i]);
      ini.WriteString(section, "Samplerate", "44100");
      slots.push_back(std::make_unique<TSlotInfo>(ini, i));
      tones.push_back(std::make_unique<ToneFeeder>(*slots.back(), 44100, TONE_HZ));
      controls.push_back(std::make_unique<TSlotControl>(*slots.back()));
    }
    access.anonymous_access = TWebAccess::ReadOnly;
    WebServerLimits limits;
    limits.loopback_only = true;
    server.SetLimits(limits);
    server.Start(0, access);
  }

  void TearDown() override {
    server.Stop();
    for (auto &t : tones) t->Stop();
    tones.clear();
    slots.clear();
  }

  std::string Rows(int slot, size_t index) { return ReadRows(dir / FORMATS[slot]).at(index).starttime; }

  TempDir dir;
  IniFile ini{dir / "Tessaret.ini"};
  std::vector<std::unique_ptr<TSlotInfo>> slots;
  std::vector<std::unique_ptr<ToneFeeder>> tones;
  std::vector<std::unique_ptr<TSlotControl>> controls;
  SlotWebHost host{slots, nullptr};
  WebAccessSettings access;
  HTTPServer server{host};
};

TEST_F(ClipRecording, AToneRecordedAcrossTwoCutsIsClippedOverBothJoins) {
  // The controller's clock: minute 0 of some day, then the next minute at each cut.
  const double base = EncodeDateTime(DateTimeParts{2030, 1, 7, 10, 0, 0, 500});
  auto started = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  ControllerClock clock{[&] {
                          double t = elapsed();
                          return base +
                                 (std::floor(t / CUT_SECONDS) + std::fmod(t, CUT_SECONDS) / 60.0) / 1440.0;
                        },
                        [] { return MsClock(); }};
  SlotController controller{
      {controls[0].get(), controls[1].get(), controls[2].get()}, TimeSlotDaysFromMinutes(1), clock};
  std::vector<uint64_t> start_bytes;
  for (auto &slot : slots) start_bytes.push_back(slot->TotalBytes.load());
  for (auto &tone : tones) tone->StartRealTime();
  controller.Tick();  // the first tick starts every slot's first file
  for (auto &slot : slots) ASSERT_TRUE(slot->IsRecording()) << slot->GetErrorText();

  bool fetched_current = false;
  while (elapsed() < 3 * CUT_SECONDS - 0.5) {
    controller.Tick();
    // Eight seconds into the third file: a clip from the second file into the one being written.
    if (!fetched_current && elapsed() > 2 * CUT_SECONDS + 8.5) {
      fetched_current = true;
      for (int i = 0; i < 3; i++) {
        std::string start = Rows(i, 2);
        Fetched f = Curl(
            server.Port(),
            "/ws/slot/" + std::to_string(i) + "/clip?from=" + RowTime(start, -4) + "&to=" + RowTime(start, 3),
            dir / (std::string("current.") + FORMATS[i]));
        ASSERT_EQ(f.status, 200) << FORMATS[i] << ": " << ReadFileText(f.path);
        EXPECT_EQ(f.headers.find("X-Clip-Missing"), std::string::npos) << f.headers;
        CheckClipTone(FORMATS[i], f.path, 7.0, {4.0});
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fetched_current);
  for (auto &tone : tones) tone->Stop();
  for (size_t i = 0; i < 3; i++) ASSERT_TRUE(tones[i]->WaitConsumed(*slots[i], start_bytes[i], 5s));
  for (auto &slot : slots) slot->EndFile();
  ASSERT_TRUE(WaitForEncoders(20s));

  for (int i = 0; i < 3; i++) {
    auto rows = ReadRows(dir / FORMATS[i]);
    ASSERT_EQ(rows.size(), 3u) << FORMATS[i];
    // From 4 s into the first file to 6 s into the third: across both cuts.
    const std::string from = RowTime(rows[0].starttime, 4), to = RowTime(rows[2].starttime, 6);
    double from_dt, to_dt;
    std::string f_text = from, t_text = to;
    f_text[10] = t_text[10] = ' ';
    ASSERT_TRUE(ParseTimestamp(f_text, from_dt) && ParseTimestamp(t_text, to_dt));
    const double range = (to_dt - from_dt) * 86400;
    Fetched f = Curl(server.Port(), "/ws/slot/" + std::to_string(i) + "/clip?from=" + from + "&to=" + to,
                     dir / (std::string("clip.") + FORMATS[i]));
    ASSERT_EQ(f.status, 200) << FORMATS[i] << ": " << ReadFileText(f.path);
    EXPECT_NE(f.headers.find("Transfer-Encoding: chunked"), std::string::npos) << f.headers;
    EXPECT_EQ(f.headers.find("X-Clip-Missing"), std::string::npos) << f.headers;
    // The cuts, where the clip's files join: at the rows' start times, give or take their second.
    double join1 = 0, join2 = 0;
    for (size_t r = 1; r < 3; r++) {
      double dt = 0;
      ParseTimestamp(rows[r].starttime, dt);
      (r == 1 ? join1 : join2) = (dt - from_dt) * 86400;
    }
    CheckClipTone(FORMATS[i], f.path, range, {join1, join2});
  }
}

}  // namespace
