// The real program, headless, recording sources with a clock of their own for a long run
// while another process keeps one core busy: `pulse_slots` slots share one clocked PulseAudio
// source and `alsa_slots` slots one clocked ALSA device (ALSA's pulse plugin on a second such
// source). Half the slots of each group record at the source's rate, half convert. At the end
// (SIGTERM) every file is checked with the tone-break detector and held against the wall
// clock from its start to the stop; /ws/status gives the frames each slot lost. Reports the
// breaks, recorded against wall seconds, the frames lost and the recorder's own CPU per slot.
//
//   clocked_bench [seconds] [pulse_slots] [alsa_slots] [--sine]   (default 600 16 4)
//
// The PulseAudio source is a FIFO tone paced by the steady clock that delivers 10 ms at a
// time, as a sound card does; with --sine it is module-sine-source, which posts 2 s at once
// (a file's end then lies up to 2 s from the stop).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AlsaTestConfig.h"
#include "LoopbackPort.h"
#include "PulsePipeTone.h"
#include "PulseServer.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "ToneBreaks.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/IniFile.h"
#include "base/Sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto START_TIMEOUT = std::chrono::seconds(60);
constexpr auto WARM_UP = std::chrono::seconds(10);
// The FIFO tones hold 2.7 s, so that the sound server, which the busy core and the recorder
// share with it, may read them late without the source itself dropping audio.
constexpr int FIFO_BYTES = 1 << 20;

// utime + stime of a process in seconds (its own, without children); -1 when it is gone.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i == 14 || i == 15) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the children of `parent` named `comm`, by pid.
std::vector<std::pair<pid_t, double>> ChildrenCpu(pid_t parent, const std::string &comm) {
  std::vector<std::pair<pid_t, double>> found;
  DIR *proc = opendir("/proc");
  if (!proc) return found;
  while (dirent *e = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
    const std::string name = stat.substr(stat.find('(') + 1, stat.rfind(')') - stat.find('(') - 1);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && name == comm) found.emplace_back(pid, ProcessCpuSeconds(pid));
  }
  closedir(proc);
  return found;
}

double SumCpu(const std::vector<std::pair<pid_t, double>> &before,
              const std::vector<std::pair<pid_t, double>> &after) {
  double sum = 0;
  for (const auto &[pid, cpu] : after)
    for (const auto &[pid0, cpu0] : before)
      if (pid == pid0 && cpu >= 0 && cpu0 >= 0) sum += cpu - cpu0;
  return sum;
}

std::string HttpGet(int port, const std::string &path) {
  return CommandOutput("curl -s -m 10 'http://127.0.0.1:" + std::to_string(port) + path + "'");
}

// The length so far of each slot's current file, from its day list in the web service, and
// the moment it was read (the middle of the request).
struct Reading {
  double seconds = -1;
  Clock::time_point at;
};
std::vector<Reading> ReadFileSeconds(int port, int count) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d", &local);
  const std::regex duration("\"Duration\": ([0-9.eE+-]+)");
  std::vector<Reading> readings(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    const auto before = Clock::now();
    const std::string list = HttpGet(port, "/ws/slot/" + std::to_string(i) + "/list/" + date);
    const auto after = Clock::now();
    Reading &r = readings[static_cast<size_t>(i)];
    r.at = before + (after - before) / 2;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), duration); it != std::sregex_iterator();
         ++it)
      r.seconds = std::stod((*it)[1]);
  }
  return readings;
}

std::string KeyNamed(const std::string &name) {
  for (const auto &entry : DeviceList())
    if (entry.device->Name == name) return entry.key;
  return "";
}

std::string FileOf(const std::string &folder) {
  SqliteDb db(folder + "/Tessaret.db");
  SqliteStatement st(db, "SELECT filename FROM recordings ORDER BY id");
  return st.Step() ? folder + "/" + st.ColumnText(0) : "";
}

struct Group {
  const char *name;
  int first;
  int count;
  int breaks = 0;
  int missing = 0;
  uint64_t lost = 0;
  double worst_difference = 0;  // recorded - wall in the measured time, the one farthest from 0
  double worst_ratio = 0;       // its share of the wall clock
  double file_min = 1e9, file_max = 0;
};

}  // namespace

int main(int argc, char **argv) {
  double seconds = 600;
  int pulse_slots = 16, alsa_slots = 4;
  bool sine = false;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--sine") == 0)
      sine = true;
    else
      numbers.push_back(argv[i]);
  }
  if (numbers.size() > 0) seconds = std::atof(numbers[0].c_str());
  if (numbers.size() > 1) pulse_slots = std::atoi(numbers[1].c_str());
  if (numbers.size() > 2) alsa_slots = std::atoi(numbers[2].c_str());
  const int count = pulse_slots + alsa_slots;
  std::signal(SIGPIPE, SIG_IGN);

  TempDir dir;
  PulseServer pulse(1, 48000);
  std::unique_ptr<PulsePipeTone> pulse_tone;
  std::string pulse_source = "bench_pulse";
  if (sine)
    pulse.AddSineSource(pulse_source, 44100, 440);
  else
    pulse_tone = std::make_unique<PulsePipeTone>(pulse, pulse_source, 48000, 2, 1050, 0.5, FIFO_BYTES);
  PulsePipeTone alsa_tone{pulse, "bench_alsa", 44100, 2, 440, 0.5, FIFO_BYTES};
  AlsaTestConfig alsa(pulse.Socket(), "bench_alsa", "bench_alsa");
  ApplyEnvironment(pulse.Environment());
  ApplyEnvironment(alsa.Environment());
  EnumerateDevices();
  const std::string alsa_key = KeyNamed("WDM: Tessaret Clocked");
  FreeDevices();
  if (alsa_key.empty()) {
    std::fprintf(stderr, "the ALSA device \"Tessaret Clocked\" is not listed\n");
    return 1;
  }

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
      const bool on_pulse = i < pulse_slots;
      ini.WriteString(section, "Source", "Soundcard");
      ini.WriteString(section, "Device", on_pulse ? "WASAPI:" + pulse_source : alsa_key);
      ini.WriteString(section, "Samplerate", i % 2 ? "44100" : "48000");
      ini.WriteString(section, "Format", "mp3");
      ini.WriteString(section, "Bitrate", "128");
      ini.WriteString(section, "FlatFilenames", "on");
      ini.WriteString(section, "Folder", dir / ("slot" + std::to_string(i)));
    }
    ini.Flush();
  }

  // Another process keeps one of the cores busy all the time.
  SpawnedProcess busy({"sh", "-c", "while :; do :; done"}, {}, "");
  EnvironmentList env = {{"HOME", dir / "home"},         {"XDG_RUNTIME_DIR", dir / "run"},
                         {"XDG_DATA_HOME", dir / "xdg"}, {"DISPLAY", ""},
                         {"WAYLAND_DISPLAY", ""},        {"QT_QPA_PLATFORM", ""},
                         {"TESSARET_WEB_LOOPBACK", "1"}};
  SpawnedProcess program({TESSARET_PROGRAM, "-rootfolder", dir / "data"}, env, dir / "program.log");
  const std::string last = "Slot " + std::to_string(count) + ": Encoding to file";
  const auto deadline = Clock::now() + START_TIMEOUT;
  while (ReadFileText(dir / "program.log").find(last) == std::string::npos) {
    if (Clock::now() > deadline || !program.Running()) {
      std::fprintf(stderr, "the program did not start its files:\n%s\n",
                   LogTail(dir / "program.log").c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto started = Clock::now();
  std::this_thread::sleep_for(WARM_UP);
  const std::vector<Reading> first_reading = ReadFileSeconds(port, count);
  const auto measuring = Clock::now();
  const double own_before = ProcessCpuSeconds(program.Pid());
  const auto lame_before = ChildrenCpu(program.Pid(), "lame");
  const double busy_before = ProcessCpuSeconds(busy.Pid());
  const uint64_t pulse_dropped_before = pulse_tone ? pulse_tone->DroppedBlocks() : 0;
  const uint64_t alsa_dropped_before = alsa_tone.DroppedBlocks();

  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

  const std::vector<Reading> last_reading = ReadFileSeconds(port, count);
  const std::string status = HttpGet(port, "/ws/status");
  const uint64_t pulse_dropped = (pulse_tone ? pulse_tone->DroppedBlocks() : 0) - pulse_dropped_before;
  const uint64_t alsa_dropped = alsa_tone.DroppedBlocks() - alsa_dropped_before;
  const double own = ProcessCpuSeconds(program.Pid()) - own_before;
  const double lame = SumCpu(lame_before, ChildrenCpu(program.Pid(), "lame"));
  const double busy_cpu = ProcessCpuSeconds(busy.Pid()) - busy_before;
  const double measured = std::chrono::duration<double>(Clock::now() - measuring).count();
  kill(program.Pid(), SIGTERM);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  if (!program.WaitFor(std::chrono::seconds(60)))
    std::fprintf(stderr, "the program did not end within 60 s\n");
  busy.Terminate();

  std::vector<uint64_t> lost;
  const std::regex field("\"FramesLost\": (\\d+)");
  for (auto it = std::sregex_iterator(status.begin(), status.end(), field); it != std::sregex_iterator();
       ++it)
    lost.push_back(std::stoull((*it)[1]));
  if (static_cast<int>(lost.size()) != count) std::fprintf(stderr, "/ws/status: %s\n", status.c_str());

  Group groups[] = {{sine ? "PulseAudio (module-sine-source)" : "PulseAudio (FIFO tone)", 0, pulse_slots},
                    {"ALSA (pulse plugin, FIFO tone)", pulse_slots, alsa_slots}};
  for (Group &g : groups) {
    for (int i = g.first; i < g.first + g.count; i++) {
      if (i < static_cast<int>(lost.size())) g.lost += lost[static_cast<size_t>(i)];
      const std::string file = FileOf(dir / ("slot" + std::to_string(i)));
      ToneCheck check = CheckToneFile(file);
      if (check.rate == 0) {
        g.missing++;
        continue;
      }
      g.breaks += static_cast<int>(check.breaks.size());
      if (!check.breaks.empty()) std::printf("slot %d: %s\n", i, Describe(check).c_str());
      g.file_min = std::min(g.file_min, check.seconds);
      g.file_max = std::max(g.file_max, check.seconds);
      const Reading &a = first_reading[static_cast<size_t>(i)], &b = last_reading[static_cast<size_t>(i)];
      if (a.seconds < 0 || b.seconds < 0) {
        g.missing++;
        continue;
      }
      const double span = std::chrono::duration<double>(b.at - a.at).count();
      const double difference = (b.seconds - a.seconds) - span;
      if (std::fabs(difference) >= std::fabs(g.worst_difference)) {
        g.worst_difference = difference;
        g.worst_ratio = std::fabs(difference) / span;
      }
    }
  }

  std::printf(
      "slots: %d (%d on PulseAudio, %d on ALSA); files of %.1f s (from the last file's start to "
      "SIGTERM); measured over %.1f s after %lld s of warm-up\n",
      count, pulse_slots, alsa_slots, wall, measured, static_cast<long long>(WARM_UP.count()));
  for (const Group &g : groups) {
    if (g.count == 0) continue;
    std::printf(
        "%s: breaks %d, files or readings missing %d, frames lost %llu, file lengths %.3f .. %.3f s, "
        "recorded against wall seconds in the measured time: farthest %+.3f s (%.4f %%)\n",
        g.name, g.breaks, g.missing, static_cast<unsigned long long>(g.lost), g.file_min, g.file_max,
        g.worst_difference, 100.0 * g.worst_ratio);
  }
  std::printf(
      "10 ms blocks the FIFO sources dropped while recording (the server read them late): "
      "PulseAudio %llu, ALSA %llu\n",
      static_cast<unsigned long long>(pulse_dropped), static_cast<unsigned long long>(alsa_dropped));
  const double per = 100.0 / (measured * count);
  std::printf("recorder's own CPU per slot: %.3f %% of a core (%.2f %% of a core in all)\n", own * per,
              own * 100.0 / measured);
  std::printf("its encoders' CPU per slot:  %.3f %% of a core\n", lame * per);
  std::printf("the busy process:            %.1f %% of a core\n", busy_cpu * 100.0 / measured);
  return 0;
}
