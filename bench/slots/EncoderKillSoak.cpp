// The soak of an encoder's death: the real program, headless, records a few slots from one
// clocked PulseAudio tone (a FIFO paced by the steady clock, 10 ms at a time, as a sound card
// delivers) for a long run; in the middle slot 0's lame is killed (SIGKILL, as the
// out-of-memory killer would). At the end (SIGTERM) every slot's files are decoded, each
// checked with the tone-break detector and all of a slot joined in order (one tone to the
// sample across the join). What each slot recorded from before the kill to the end (its rows
// in the web service's day list) is held against the wall clock between the two readings,
// which leaves out how much of the source's first burst each slot got at the start; the slots
// that kept their encoder show what the readings themselves cost, and slot 0's difference
// beyond theirs is what the death cost.
//
//   encoder_kill_soak [seconds] [slots] [program]   (default 2400 3, this build's program)
//
// The program's resident size is read just before the kill (the slots' rings of kept audio
// are full after their first minute): runs with different slot counts give the size per
// slot, and another program (an older build) may be named to compare.
//
// MP3 files: a finished file decodes to exactly its audio (its LAME tag); the killed one has
// no tag and decodes with lame's lead-in (its empty first frame and the codec's delay) before
// its audio, which the joined tone's span leaves out as it is silence at the start.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPort.h"
#include "PulsePipeTone.h"
#include "PulseServer.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "ToneBreaks.h"
#include "base/IniFile.h"
#include "base/Sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto START_TIMEOUT = std::chrono::seconds(60);
constexpr int RATE = 48000;
// As the long-run bench: the server may read the FIFO late without the source dropping audio.
constexpr int FIFO_BYTES = 1 << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The pid of the lame whose command line names `folder`, 0 when none runs.
pid_t LameWriting(const std::string &folder) {
  pid_t found = 0;
  DIR *proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent *e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.rfind("lame ", 0) == 0 && cmdline.find(folder + "/") != std::string::npos) found = pid;
  }
  closedir(proc);
  return found;
}

// VmRSS of a process in KiB; -1 when it is gone.
long ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Row {
  std::string file;
  double duration = -1;
};
std::vector<Row> Rows(const std::string &folder) {
  std::vector<Row> rows;
  SqliteDb db(folder + "/Tessaret.db");
  SqliteStatement st(db, "SELECT filename, duration FROM recordings ORDER BY id");
  while (st.Step()) rows.push_back({folder + "/" + st.ColumnText(0), st.ColumnDouble(1)});
  return rows;
}

std::string HttpGet(int port, const std::string &path) {
  return CommandOutput("curl -s -m 10 'http://127.0.0.1:" + std::to_string(port) + path + "'");
}

// The seconds a slot has recorded today (its rows' lengths, the current file's so far), from
// its day list in the web service, and the moment it was read (the middle of the request).
struct Reading {
  double seconds = 0;
  Clock::time_point at;
};
Reading Recorded(int port, int slot) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d", &local);
  const std::regex duration("\"Duration\": ([0-9.eE+-]+)");
  const auto before = Clock::now();
  const std::string list = HttpGet(port, "/ws/slot/" + std::to_string(slot) + "/list/" + date);
  Reading r;
  r.at = before + (Clock::now() - before) / 2;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), duration); it != std::sregex_iterator(); ++it)
    r.seconds += std::stod((*it)[1]);
  return r;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2400;
  const int count = argc > 2 ? std::max(2, std::atoi(argv[2])) : 3;
  const std::string program_path = argc > 3 ? argv[3] : TESSARET_PROGRAM;
  std::signal(SIGPIPE, SIG_IGN);

  TempDir dir;
  PulseServer pulse(1, RATE);
  PulsePipeTone tone(pulse, "soak_tone", RATE, 2, 1050, 0.5, FIFO_BYTES);
  const int port = FreeLoopbackPort();
  mkdir((dir / "data").c_str(), 0755);
  mkdir((dir / "home").c_str(), 0755);
  mkdir((dir / "run").c_str(), 0700);
  {
    IniFile ini(dir / "data/Tessaret.ini");
    ini.WriteString("General", "TimeSlotLength", "1440");
    ini.WriteString("General", "SlotCount", std::to_string(count));
    ini.WriteString("Webserver", "Port", std::to_string(port));
    ini.WriteString("Webserver", "AnonymousAccess", "ReadOnly");
    ini.WriteString("Webserver", "Enabled", "on");
    for (int i = 0; i < count; i++) {
      const std::string section = "Slot" + std::to_string(i);
      ini.WriteString(section, "Source", "Soundcard");
      ini.WriteString(section, "Device", "WASAPI:" + tone.Source());
      ini.WriteString(section, "Samplerate", std::to_string(RATE));
      ini.WriteString(section, "Format", "mp3");
      ini.WriteString(section, "Bitrate", "128");
      ini.WriteString(section, "FlatFilenames", "on");
      ini.WriteString(section, "Folder", dir / ("slot" + std::to_string(i)));
    }
    ini.Flush();
  }
  ApplyEnvironment(pulse.Environment());
  EnvironmentList env = {{"HOME", dir / "home"},         {"XDG_RUNTIME_DIR", dir / "run"},
                         {"XDG_DATA_HOME", dir / "xdg"}, {"DISPLAY", ""},
                         {"WAYLAND_DISPLAY", ""},        {"QT_QPA_PLATFORM", ""},
                         {"TESSARET_WEB_LOOPBACK", "1"}};
  SpawnedProcess program({program_path, "-rootfolder", dir / "data"}, env, dir / "program.log");

  // Each slot's wall clock starts when its first file does (the log says so).
  std::vector<Clock::time_point> started(static_cast<size_t>(count));
  std::vector<bool> seen(static_cast<size_t>(count), false);
  const auto deadline = Clock::now() + START_TIMEOUT;
  for (int waiting = count; waiting > 0;) {
    const std::string log = ReadFileText(dir / "program.log");
    for (int i = 0; i < count; i++)
      if (!seen[static_cast<size_t>(i)] &&
          log.find("Slot " + std::to_string(i + 1) + ": Encoding to file") != std::string::npos) {
        seen[static_cast<size_t>(i)] = true;
        started[static_cast<size_t>(i)] = Clock::now();
        waiting--;
      }
    if (Clock::now() > deadline || !program.Running()) {
      std::fprintf(stderr, "the program did not start its files:\n%s\n",
                   LogTail(dir / "program.log").c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const uint64_t dropped_before = tone.DroppedBlocks();

  // The middle: slot 0's lame is killed, and the new file is waited for.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
  const long resident_before = ResidentKib(program.Pid());
  // What each slot has recorded, read before the kill and again at the end: the difference
  // against the wall clock between the readings leaves out how much of the source's first
  // burst each slot happened to get.
  std::vector<Reading> first(static_cast<size_t>(count)), last(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) first[static_cast<size_t>(i)] = Recorded(port, i);
  const std::string folder0 = dir / "slot0";
  const pid_t lame = LameWriting(folder0);
  if (lame <= 0 || kill(lame, SIGKILL) != 0) {
    std::fprintf(stderr, "slot 0's lame was not found\n");
    return 1;
  }
  const auto killed = Clock::now();
  double restart_seconds = -1;
  while (Clock::now() - killed < std::chrono::seconds(30)) {
    if (Count(ReadFileText(dir / "program.log"), "Slot 1: Encoding to file") >= 2) {
      restart_seconds = Seconds(Clock::now() - killed);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const auto rest = std::chrono::duration<double>(seconds / 2) - (Clock::now() - killed);
  if (rest.count() > 0) std::this_thread::sleep_for(rest);
  const long resident_end = ResidentKib(program.Pid());
  for (int i = 0; i < count; i++) last[static_cast<size_t>(i)] = Recorded(port, i);
  kill(program.Pid(), SIGTERM);
  const auto stopped = Clock::now();
  const uint64_t dropped = tone.DroppedBlocks() - dropped_before;
  if (!program.WaitFor(std::chrono::seconds(60)))
    std::fprintf(stderr, "the program did not end within 60 s\n");

  std::printf("%d slots of MP3 at %d Hz on a clocked PulseAudio tone (10 ms blocks) for %.1f s\n", count,
              RATE, Seconds(stopped - started[0]));
  std::printf("slot 0's lame killed after %.1f s; its new file started %.3f s after the kill\n",
              Seconds(killed - started[0]), restart_seconds);
  double control_sum = 0;
  int controls = 0, breaks = 0, missing = 0;
  double slot0_difference = 0;
  for (int i = 0; i < count; i++) {
    const std::vector<Row> rows = Rows(dir / ("slot" + std::to_string(i)));
    std::vector<std::vector<int16_t>> decoded;
    int rate = 0;
    double row_sum = 0;
    for (const Row &row : rows) {
      std::vector<int16_t> samples = DecodeToneFile(row.file, rate);
      const ToneCheck check = CheckToneSamples(samples, rate);
      if (rate == 0 || row.duration < 0) missing++;
      breaks += static_cast<int>(check.breaks.size());
      row_sum += std::max(row.duration, 0.0);
      std::printf("  slot %d %s: %s; row %.3f s\n", i, row.file.substr(row.file.rfind('/') + 1).c_str(),
                  Describe(check).c_str(), row.duration);
      decoded.push_back(std::move(samples));
    }
    const ToneCheck check = CheckToneJoin(decoded, RATE);
    breaks += static_cast<int>(check.breaks.size());
    const double wall = Seconds(stopped - started[static_cast<size_t>(i)]);
    const Reading &a = first[static_cast<size_t>(i)], &b = last[static_cast<size_t>(i)];
    const double difference = (b.seconds - a.seconds) - Seconds(b.at - a.at);
    std::printf(
        "slot %d: %zu file(s) joined: %s\n        joined tone %.3f s, rows %.3f s, wall clock %.3f s; "
        "from before the kill to the end: recorded %.3f s in %.3f s of wall clock, %+.3f s\n",
        i, rows.size(), Describe(check).c_str(), check.ToneSeconds(), row_sum, wall, b.seconds - a.seconds,
        Seconds(b.at - a.at), difference);
    if (i == 0) {
      slot0_difference = difference;
    } else {
      control_sum += difference;
      controls++;
    }
  }
  const double control = control_sum / controls;
  std::printf("breaks in all files and joins: %d; files without audio or row length: %d\n", breaks, missing);
  std::printf(
      "audio the kill cost (slot 0's recorded - wall from before the kill to the end, beyond the other "
      "slots' %+.3f s): %+.3f s\n",
      control, slot0_difference - control);
  std::printf("10 ms blocks the source dropped (the server read it late): %llu\n",
              static_cast<unsigned long long>(dropped));
  std::printf("program's resident size: %.1f MiB before the kill, %.1f MiB at the end\n",
              resident_before / 1024.0, resident_end / 1024.0);
  return breaks == 0 && missing == 0 ? 0 : 1;
}
