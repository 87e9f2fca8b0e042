// The real program, headless, killed with SIGKILL while it records: the row of the file it
// was writing has no duration. The next start measures that file, stores its length in the
// row with one log line, and leaves the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "AlsaTestConfig.h"
#include "DeviceKey.h"
#include "ProgramProcess.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/IniFile.h"
#include "base/Sqlite.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *REPAIRED = "measured from the file after an abnormal end";

off_t FileSize(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int Occurrences(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A data folder with one MP3 slot recording the ALSA test silence; the program's environment.
EnvironmentList RecorderSetUp(const TempDir &dir, AlsaTestConfig &alsa, const std::string &folder) {
  ApplyEnvironment(alsa.Environment());
  EnumerateDevices();
  const std::string silence = DeviceKey("Tessaret Silence");
  FreeDevices();
  EXPECT_NE(silence, "");
  EnvironmentList env = HeadlessEnvironment(dir);
  IniFile ini(dir / "data/Tessaret.ini");
  ini.WriteString("General", "SlotCount", "1");
  ini.WriteString("Slot0", "Source", "Soundcard");
  ini.WriteString("Slot0", "Device", silence);
  ini.WriteString("Slot0", "Folder", folder);
  ini.WriteString("Slot0", "Format", "mp3");
  ini.Flush();
  for (const auto &e : alsa.Environment()) env.push_back(e);
  return env;
}

// The file named by the program's "Encoding to file" line, once it holds about three seconds.
std::string RecordingFile(ProgramProcess &program) {
  if (!program.WaitForOutput("Encoding to file ", 60s)) return "";
  const std::string output = program.Output();
  const size_t at = output.find("Encoding to file ") + std::string("Encoding to file ").size();
  const std::string path = output.substr(at, output.find('\n', at) - at);
  // About three seconds of MP3 at 128 kbit/s; lame writes as it goes.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (FileSize(path) < 48000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  return FileSize(path) >= 48000 ? path : "";
}

}  // namespace

TEST(IndexRepair, AFileCutOffBySigkillGetsItsLengthAtTheNextStart) {
  TempDir dir;
  AlsaTestConfig alsa;
  const std::string folder = dir / "rec";
  const EnvironmentList env = RecorderSetUp(dir, alsa, folder);
  ASSERT_FALSE(HasFailure());

  // The first run records for a few seconds and is killed.
  std::string path;
  int64_t id = 0;
  {
    ProgramProcess program({"-rootfolder", dir / "data"}, env, dir / "first.log");
    path = RecordingFile(program);
    ASSERT_NE(path, "") << program.Output();
    program.Signal(SIGKILL);
    ASSERT_TRUE(program.WaitFor(20s));
    EXPECT_EQ(program.ExitCode(), -SIGKILL);
  }
  {
    SqliteDb db(folder + "/Tessaret.db");
    SqliteStatement select(db, "SELECT id, duration IS NULL FROM recordings");
    ASSERT_TRUE(select.Step());
    id = select.ColumnInt(0);
    EXPECT_EQ(select.ColumnInt(1), 1);  // the killed run never wrote its length
    EXPECT_FALSE(select.Step());
  }
  // The encoder program outlives the program: it sees its input end and finishes the file by
  // itself. The file is compared once it has ended.
  // (The bracket keeps the pattern from matching the shell that runs pgrep.)
  const std::string still_writing = "pgrep -f -- '[" + path.substr(0, 1) + "]" + path.substr(1) + "'";
  for (int i = 0; i < 200; i++) {
    if (CommandOutput(still_writing).empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(CommandOutput(still_writing), "");
  const std::string before = ReadFileText(path);

  // The second run repairs the row, once, and records on into a new file.
  {
    ProgramProcess program({"-rootfolder", dir / "data"}, env, dir / "second.log");
    ASSERT_TRUE(program.WaitForOutput(REPAIRED, 60s)) << program.Output();
    ASSERT_TRUE(program.WaitForOutput("Encoding to file ", 60s)) << program.Output();
    program.Signal(SIGTERM);
    ASSERT_TRUE(program.WaitFor(30s)) << program.Output();
    EXPECT_EQ(program.ExitCode(), 0) << program.Output();
    EXPECT_EQ(Occurrences(program.Output(), REPAIRED), 1) << program.Output();
    EXPECT_NE(program.Output().find("Length of " + path + " " + REPAIRED), std::string::npos)
        << program.Output();
  }
  EXPECT_EQ(ReadFileText(path), before);

  double stored = -1;
  {
    SqliteDb db(folder + "/Tessaret.db");
    SqliteStatement select(db, "SELECT duration FROM recordings WHERE id=?");
    select.Bind(1, id);
    ASSERT_TRUE(select.Step());
    stored = select.ColumnDouble(0);
    // The second run's own file got its length at its orderly end.
    SqliteStatement missing(db, "SELECT COUNT(*) FROM recordings WHERE duration IS NULL");
    ASSERT_TRUE(missing.Step());
    EXPECT_EQ(missing.ColumnInt(0), 0);
  }
  const double seconds = ProbeSeconds(path);
  EXPECT_GE(seconds, 2.5);
  EXPECT_NEAR(stored, seconds, 0.1);
  // The file plays: it decodes from end to end without an error.
  int status = -1;
  const std::string errors =
      CommandOutput("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &status);
  EXPECT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
}

// A terminal's Ctrl-C, `timeout` or `kill -- -PGID` signal the program's whole process group.
// The encoders are not in it: the program ends each file in order, and lame writes the file's
// closing frames and its header (the LAME tag, without which players add 2257 samples of
// encoder delay and padding at the start).
TEST(IndexRepair, ASignalToTheWholeGroupStillEndsTheFileInOrder) {
  TempDir dir;
  AlsaTestConfig alsa;
  const std::string folder = dir / "rec";
  const EnvironmentList env = RecorderSetUp(dir, alsa, folder);
  ASSERT_FALSE(HasFailure());
  ProgramProcess program({"-rootfolder", dir / "data"}, env, dir / "run.log");
  const std::string path = RecordingFile(program);
  ASSERT_NE(path, "") << program.Output();
  program.SignalGroup(SIGTERM);
  ASSERT_TRUE(program.WaitFor(30s)) << program.Output();
  EXPECT_EQ(program.ExitCode(), 0) << program.Output();
  // The tag lives in the file's first frame, written when lame ends in order.
  const std::string head = ReadFileText(path).substr(0, 200);
  EXPECT_TRUE(head.find("Info") != std::string::npos || head.find("Xing") != std::string::npos)
      << "no LAME tag at the start of " << path;
  SqliteDb db(folder + "/Tessaret.db");
  SqliteStatement select(db, "SELECT duration FROM recordings");
  ASSERT_TRUE(select.Step());
  const double seconds = ProbeSeconds(path);
  ASSERT_GT(seconds, 0) << "ffprobe cannot read " << path;
  EXPECT_NEAR(select.ColumnDouble(0), seconds, 0.1);
}
