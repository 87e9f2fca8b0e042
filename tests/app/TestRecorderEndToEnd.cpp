// The real program, headless, recording two slots from a PulseAudio test source with
// one-minute time slots: files are cut on the wall clock without losing audio, every file has
// its row and length, the web pages work against it, and a signal ends it in order.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "LoopbackPort.h"
#include "ProgramProcess.h"
#include "PulsePipeTone.h"
#include "PulseServer.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "ToneBreaks.h"
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Sqlite.h"
#include "web/HTTPServer.h"

namespace {

using namespace std::chrono_literals;

// Sleeps until the local wall clock has passed `count` further minute boundaries, plus a
// margin for the tick and the encoder's start.
void WaitForMinuteBoundaries(int count) {
  for (int i = 0; i < count; i++) {
    std::time_t now = std::time(nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(60 - now % 60) + 3s);
  }
}

struct Row {
  int64_t id;
  std::string starttime;
  bool has_duration;
  double duration;
  std::string filename;
};

std::vector<Row> Rows(const std::string &folder) {
  SqliteDb db(folder + "/Tessaret.db");
  SqliteStatement st(db, "SELECT id, starttime, duration, filename FROM recordings ORDER BY id");
  std::vector<Row> rows;
  while (st.Step())
    rows.push_back(
        {st.ColumnInt(0), st.ColumnText(1), !st.ColumnIsNull(2), st.ColumnDouble(2), st.ColumnText(3)});
  return rows;
}

// The body of an HTTP GET on the program's web server (curl), empty when it fails.
std::string HttpGet(int port, const std::string &path) {
  return CommandOutput("curl -s -m 10 'http://127.0.0.1:" + std::to_string(port) + path + "'");
}

// The environment of one headless run in dir, reaching the given PulseAudio server.
std::vector<std::pair<std::string, std::string>> ProgramEnvironment(const TempDir &dir,
                                                                    const PulseServer &pulse) {
  auto env = HeadlessEnvironment(dir);
  for (const auto &e : pulse.Environment()) env.push_back(e);
  return env;
}

}  // namespace

// A user's first try: slots on sources with a clock of their own, stopped with SIGTERM after
// 26 s. Every file holds the tone without a break, from its start to the stop: within 0.5 s
// for a source that delivers in small blocks as sound cards do, within its block for
// module-sine-source, which posts 2 s at once; nothing was lost, and /ws/status says so.
TEST(RecorderEndToEnd, ClockedSourcesAreRecordedWholeUntilSigterm) {
  PulseServer pulse;
  pulse.AddSineSource("tessaret_sine", 44100, 440);
  PulsePipeTone pipe{pulse, "tessaret_pipe", 48000, 2, 1050, 0.5};
  TempDir dir;
  auto env = ProgramEnvironment(dir, pulse);
  const int port = FreeLoopbackPort();
  {
    IniFile ini(dir / "data/Tessaret.ini");
    ini.WriteString("General", "TimeSlotLength", "1440");
    ini.WriteString("General", "SlotCount", "2");
    ini.WriteString("Webserver", "Port", std::to_string(port));
    ini.WriteString("Webserver", "AnonymousAccess", "ReadOnly");
    ini.WriteString("Webserver", "Enabled", "on");
    const char *devices[] = {"WASAPI:tessaret_sine", "WASAPI:tessaret_pipe"};
    for (int i = 0; i < 2; i++) {
      const std::string section = "Slot" + std::to_string(i);
      ini.WriteString(section, "Source", "Soundcard");
      ini.WriteString(section, "Device", devices[i]);
      ini.WriteString(section, "Format", "mp3");
      ini.WriteString(section, "Samplerate", i == 0 ? "44100" : "48000");
      ini.WriteString(section, "Folder", dir / ("rec" + std::to_string(i)));
      ini.WriteString(section, "FlatFilenames", "on");
    }
    ini.Flush();
  }
  ProgramProcess program({"-rootfolder", dir / "data"}, env, dir / "program.log");
  ASSERT_TRUE(program.WaitForOutput("Slot 2: Encoding to file", 30s)) << program.Output();
  const auto started = std::chrono::steady_clock::now();
  const uint64_t dropped_before = pipe.DroppedBlocks();
  ASSERT_NE(program.Output().find("Slot 1: Encoding to file"), std::string::npos) << program.Output();
  std::this_thread::sleep_for(26s);
  const std::string status = HttpGet(port, "/ws/status");
  // A FIFO tone the server read late drops 10 ms blocks itself (its tone goes on unbroken).
  const double dropped = static_cast<double>(pipe.DroppedBlocks() - dropped_before) / 100;
  program.Signal(SIGTERM);
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(program.WaitFor(30s)) << program.Output();
  EXPECT_EQ(program.ExitCode(), 0) << program.Output();

  EXPECT_NE(status.find("\"FramesLost\": 0,"), std::string::npos) << status;
  EXPECT_EQ(status.find("\"FramesLost\": 1"), std::string::npos) << status;
  EXPECT_EQ(program.Output().find("Input overrun"), std::string::npos) << program.Output();
  const double edges[] = {2.0 + 0.5, 0.5};
  for (int i = 0; i < 2; i++) {
    std::vector<Row> rows = Rows(dir / ("rec" + std::to_string(i)));
    ASSERT_EQ(rows.size(), 1u);
    const std::string file = dir / ("rec" + std::to_string(i) + "/" + rows[0].filename);
    ToneCheck check = CheckToneFile(file);
    SCOPED_TRACE(file + ": " + Describe(check));
    EXPECT_TRUE(check.breaks.empty());
    EXPECT_NEAR(check.seconds, recorded - (i == 1 ? dropped : 0), edges[i])
        << "the FIFO dropped " << dropped << " s";
    EXPECT_NEAR(rows[0].duration, check.seconds, 0.1);
  }
}

TEST(RecorderEndToEnd, RecordsAroundTheClockWithFilesCutOnTheMinute) {
  PulseServer pulse;
  auto tone = pulse.PlayTone(pulse.SinkName(), 1000, 0.5);
  TempDir dir;
  auto env = ProgramEnvironment(dir, pulse);
  const int port = FreeLoopbackPort();
  const std::string device = "WASAPI:" + pulse.MonitorSource();
  {
    IniFile ini(dir / "data/Tessaret.ini");
    ini.WriteString("General", "TimeSlotLength", "1");
    ini.WriteString("General", "SlotCount", "2");
    ini.WriteString("Webserver", "Port", std::to_string(port));
    ini.WriteString("Webserver", "AdminUser", "admin");
    ini.WriteString("Webserver", "AdminPassword", PasswordHash("adminpw"));
    ini.WriteString("Webserver", "Enabled", "on");
    ini.WriteString("Slot0", "Source", "Soundcard");
    ini.WriteString("Slot0", "Device", device);
    ini.WriteString("Slot0", "Folder", dir / "rec0");
    ini.WriteString("Slot0", "FlatFilenames", "on");
    ini.WriteString("Slot1", "Source", "Soundcard");
    ini.WriteString("Slot1", "Device", device);
    ini.WriteString("Slot1", "Folder", dir / "rec1");
    ini.WriteString("Slot1", "Samplerate", "48000");
    ini.Flush();
  }
  ProgramProcess program({"-rootfolder", dir / "data"}, env, dir / "program.log");
  ASSERT_TRUE(program.WaitForOutput("Slot 2: Encoding to file", 30s)) << program.Output();
  ASSERT_NE(program.Output().find("Slot 1: Encoding to file"), std::string::npos) << program.Output();
  ASSERT_NE(program.Output().find("Web server started"), std::string::npos) << program.Output();

  // A fresh PulseAudio server's first capture starts delivering a moment after the files
  // started; files that began before audio flowed are checked only for their rows.
  std::this_thread::sleep_for(3s);
  const double steady_from = NowDateTime();
  // Two further boundaries give slot 0 a whole one-minute file between two partial ones.
  WaitForMinuteBoundaries(2);

  // Slot 0's encoder is killed in the middle of its next file, as the out-of-memory killer
  // would: the slot starts a new file within a second, which takes the audio from where the
  // dead one stopped.
  std::this_thread::sleep_for(5s);
  const std::string lame_pid =
      CommandOutput("pgrep -P " + std::to_string(program.Pid()) + " -f '" + (dir / "rec0/") + "'");
  ASSERT_FALSE(lame_pid.empty()) << program.Output();
  const size_t log_before = program.Output().size();
  ASSERT_EQ(kill(std::stoi(lame_pid), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  std::string restarted_file;
  while (restarted_file.empty() && std::chrono::steady_clock::now() - killed < 10s) {
    const std::string log = program.Output().substr(log_before);
    const size_t restart = log.find("Slot 1: Restarting the encoder at once");
    const size_t line =
        log.find("Slot 1: Encoding to file ", restart == std::string::npos ? log.size() : restart);
    const size_t end = line == std::string::npos ? line : log.find('\n', line);
    if (end != std::string::npos) {
      restarted_file = log.substr(line + 25, end - line - 25);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto restart_took = std::chrono::steady_clock::now() - killed;
  ASSERT_FALSE(restarted_file.empty()) << program.Output();
  EXPECT_LT(restart_took, 1s) << program.Output();
  restarted_file = std::filesystem::path(restarted_file).filename().string();

  // The pages in Chromium against the running program, on slot 1 (its Stop and Start cut
  // that slot's files; slot 0 keeps recording untouched).
  const std::string source_dir =
      std::getenv("TESSARET_SOURCE_DIR") ? std::getenv("TESSARET_SOURCE_DIR") : ".";
  const std::string pages = source_dir + "/tests/web/e2e/pages.test.mjs";
  if (std::filesystem::exists(source_dir + "/tests/web/e2e/node_modules/playwright-core")) {
    SpawnedProcess node({"/usr/bin/node", "--test", "--test-reporter=spec", pages},
                        {{"TESSARET_URL", "http://127.0.0.1:" + std::to_string(port)},
                         {"TESSARET_ADMIN_USER", "admin"},
                         {"TESSARET_ADMIN_PASSWORD", "adminpw"},
                         {"TESSARET_SLOT", "1"}},
                        dir / "pages.log");
    ASSERT_TRUE(node.WaitFor(240s)) << LogTail(dir / "pages.log");
    EXPECT_EQ(node.Status(), 0) << LogTail(dir / "pages.log", 6000);
  } else {
    ADD_FAILURE() << "playwright-core is not installed in tests/web/e2e (make test installs it)";
  }

  program.Signal(SIGTERM);
  ASSERT_TRUE(program.WaitFor(30s)) << program.Output();
  EXPECT_EQ(program.ExitCode(), 0) << program.Output();

  // Slot 0: at least three files, every one with its row and length matching the file; the
  // cuts fall on the minute; among the files that began once audio flowed, each starts where
  // the one before it ended (the cut loses no audio) and the whole minute is a minute long.
  std::vector<Row> rows = Rows(dir / "rec0");
  std::string listing;
  for (const Row &r : rows)
    listing += r.filename + " " + r.starttime + " " + std::to_string(r.duration) + "\n";
  SCOPED_TRACE(listing);
  ASSERT_GE(rows.size(), 3u);
  std::vector<const Row *> steady;
  for (size_t i = 0; i < rows.size(); i++) {
    const Row &r = rows[i];
    SCOPED_TRACE(r.filename);
    ASSERT_TRUE(r.has_duration);
    // A file cut before its first block (started a moment before a boundary) is empty.
    if (r.duration >= 0.5) {
      EXPECT_NEAR(ProbeSeconds(dir / ("rec0/" + r.filename)), r.duration, 0.3);
    }
    if (i > 0 && r.filename != restarted_file) {
      EXPECT_EQ(r.filename.substr(17, 2), "00") << "cut late";
    }
    double start = 0;
    ASSERT_TRUE(ParseTimestamp(r.starttime, start));
    if (start >= steady_from - 1 / 86400.0) steady.push_back(&r);
  }
  ASSERT_GE(steady.size(), 2u);
  bool restart_seen = false;
  for (size_t i = 1; i < steady.size(); i++) {
    double start = 0, prev = 0;
    ParseTimestamp(steady[i]->starttime, start);
    ParseTimestamp(steady[i - 1]->starttime, prev);
    EXPECT_NEAR((start - prev) * 86400.0, steady[i - 1]->duration, 1.5) << "audio lost or doubled at the cut";
    if (steady[i]->filename == restarted_file) {
      // The killed file and the one that took over hold the minute between them.
      restart_seen = true;
      if (i + 1 < steady.size()) {
        EXPECT_NEAR(steady[i - 1]->duration + steady[i]->duration, 60.0, 0.5) << "audio lost at the kill";
      }
      continue;
    }
    if (steady[i - 1]->filename == restarted_file) continue;
    EXPECT_NEAR(steady[i - 1]->duration, 60.0, 1.5) << steady[i - 1]->filename;
  }
  EXPECT_TRUE(restart_seen) << restarted_file;

  // Slot 1 (48 kHz, dated folders) recorded too.
  std::vector<Row> rows1 = Rows(dir / "rec1");
  ASSERT_GE(rows1.size(), 3u);
  for (const Row &r : rows1) {
    EXPECT_TRUE(r.has_duration) << r.filename;
    EXPECT_EQ(r.filename.size(), std::string("yyyy/mm/dd/yyyy-mm-dd-hh-nn-ss.mp3").size()) << r.filename;
  }

  // The settings were written at the end: the slots' sections and the server's state.
  IniFile after(dir / "data/Tessaret.ini");
  EXPECT_EQ(after.ReadString("Slot0", "Source", ""), "Soundcard");
  EXPECT_EQ(after.ReadString("Slot0", "Enabled", ""), "on");
  EXPECT_EQ(after.ReadString("Slot1", "Samplerate", ""), "48000");
  EXPECT_EQ(after.ReadString("Webserver", "Enabled", ""), "on");
  EXPECT_EQ(after.ReadString("Webserver", "AdminPassword", ""), PasswordHash("adminpw"));
}
