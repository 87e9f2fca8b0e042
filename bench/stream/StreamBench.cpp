// Stream slots on one local Icecast mount, against ffmpeg recording the same mount. A real
// Icecast 2 is fed a 440 Hz tone as MP3 at 128 kbit/s by ffmpeg; `slots` stream slots record
// it into MP3 at 128 kbit/s with lame, and beside them as many `ffmpeg -i URL -c copy`
// processes copy it into files. Reports per stream: the recorder's own CPU, its encoders'
// CPU and ffmpeg's CPU; and per file: its length against the wall clock and the gaps in its
// tone (a jump in the sine's phase or a silence where audio was lost).
//
//   stream_bench [seconds] [slots]   (default 300 seconds, 16 slots)

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IcecastServer.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "audio/Engine.h"
#include "audio/bass.h"
#include "base/IniFile.h"
#include "slots/TSlotInfo.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto WARM_UP = std::chrono::seconds(5);
constexpr double TONE_HZ = 440;
constexpr int RATE = 44100;

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process in seconds; -1 when it is gone.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return -1;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i == 14 || i == 15) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's children running `comm`.
std::vector<pid_t> Children(const std::string &comm) {
  std::vector<pid_t> pids;
  DIR *proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent *e = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    std::ifstream comm_in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm_in, name);
    if (parent == getpid() && name == comm) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

std::map<pid_t, double> CpuOf(const std::vector<pid_t> &pids) {
  std::map<pid_t, double> cpu;
  for (pid_t pid : pids)
    if (double c = ProcessCpuSeconds(pid); c >= 0) cpu[pid] = c;
  return cpu;
}

double Delta(const std::map<pid_t, double> &before, const std::map<pid_t, double> &after) {
  double sum = 0;
  for (const auto &[pid, cpu] : after)
    if (auto it = before.find(pid); it != before.end()) sum += cpu - it->second;
  return sum;
}

// The decoded audio of a file, mono float at 44100 Hz.
std::vector<float> Decode(const std::string &path) {
  std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -f f32le -ac 1 -ar 44100 -";
  std::vector<float> samples;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return samples;
  float buffer[4096];
  size_t n;
  while ((n = fread(buffer, sizeof(float), 4096, pipe)) > 0)
    samples.insert(samples.end(), buffer, buffer + n);
  pclose(pipe);
  return samples;
}

struct Gaps {
  double seconds = 0;
  int events = 0;  // places where the tone does not go on as a sine
  double largest_residual = 0;
};

// A pure sine obeys x[n] = 2 cos(w) x[n-1] - x[n-2]; coding noise leaves a small residual,
// a cut in the audio a large one. Events closer than 10 ms count once; the first and last
// 100 ms (the encoders' edges) are not looked at.
Gaps FindGaps(const std::vector<float> &x) {
  Gaps gaps;
  gaps.seconds = static_cast<double>(x.size()) / RATE;
  const double c = 2 * std::cos(2 * M_PI * TONE_HZ / RATE);
  const size_t edge = RATE / 10;
  size_t last_event = 0;
  for (size_t n = edge + 2; n + edge < x.size(); n++) {
    double r = std::fabs(x[n] - c * x[n - 1] + x[n - 2]);
    gaps.largest_residual = std::max(gaps.largest_residual, r);
    if (r > 0.01) {
      if (gaps.events == 0 || n - last_event > RATE / 100) gaps.events++;
      last_event = n;
    }
  }
  return gaps;
}

std::vector<std::string> FilesIn(const std::string &folder) {
  std::vector<std::string> files;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".mp3") files.push_back(folder + "/" + name);
    }
    closedir(d);
  }
  return files;
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 300;
  const int count = argc > 2 ? std::atoi(argv[2]) : 16;
  const std::string mount = "/live.mp3";

  TempDir dir;
  IcecastServer icecast;
  icecast.StartSource(mount, 128, static_cast<int>(TONE_HZ));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  BASS_Init(0, RATE, 0, nullptr, nullptr);
  BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);

  IniFile ini(dir / "Tessaret.ini");
  std::vector<std::unique_ptr<TSlotInfo>> slots;
  for (int i = 0; i < count; i++) {
    const std::string section = "Slot" + std::to_string(i);
    ini.WriteString(section, "Source", "Stream");
    ini.WriteString(section, "StreamURL", icecast.Url(mount));
    ini.WriteString(section, "Format", "mp3");
    ini.WriteString(section, "Bitrate", "128");
    ini.WriteString(section, "FlatFilenames", "on");
    ini.WriteString(section, "Folder", dir / ("slot" + std::to_string(i)));
    slots.push_back(std::make_unique<TSlotInfo>(ini, i));
    slots.back()->OpenInput();
  }
  for (auto &slot : slots) {
    auto limit = Clock::now() + std::chrono::seconds(10);
    while (slot->UrlStream.load() == 0 && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (slot->UrlStream.load() == 0) {
      std::fprintf(stderr, "slot %d did not connect: %s\n", slot->Index, slot->GetConnectStatus().c_str());
      return 1;
    }
  }
  // The server's burst is taken before the files start, so that they start in real time.
  std::this_thread::sleep_for(WARM_UP);
  const auto files_start = Clock::now();
  for (auto &slot : slots) slot->NewFile();

  std::vector<std::unique_ptr<SpawnedProcess>> copies;
  for (int i = 0; i < count; i++)
    copies.push_back(std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-i", icecast.Url(mount), "-c",
                                 "copy", "-f", "mp3", dir / ("copy" + std::to_string(i) + ".mp3")},
        EnvironmentList{}, dir / "copies.log"));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<pid_t> copy_pids;
  for (auto &p : copies) copy_pids.push_back(p->Pid());
  const auto lame_before = CpuOf(Children("lame"));
  const auto copies_before = CpuOf(copy_pids);
  const double self_before = SelfCpuSeconds();
  const auto start = Clock::now();

  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double self = SelfCpuSeconds() - self_before;
  const double lame = Delta(lame_before, CpuOf(Children("lame")));
  const double copy = Delta(copies_before, CpuOf(copy_pids));
  int reconnects = 0;
  for (auto &slot : slots) reconnects += slot->GetConnectStatus() != "Connecting..." ? 1 : 0;

  const auto files_end = Clock::now();
  for (auto &slot : slots) slot->SetEnabled(false);
  copies.clear();
  const double file_wall = std::chrono::duration<double>(files_end - files_start).count();

  const double per = 100.0 / (wall * count);
  std::printf("stream slots: %d on one Icecast mount at 128 kbit/s, measured %.1f s\n", count, wall);
  std::printf("recorder's own CPU per stream slot: %.3f %% of a core\n", self * per);
  std::printf("its lame encoders per stream slot:  %.3f %% of a core\n", lame * per);
  std::printf("ffmpeg -c copy per stream:          %.3f %% of a core\n", copy * per);
  std::printf("slots that reconnected at least once: %d\n", reconnects);

  // Give the encoders a moment to finish their files, then look at every file.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double shortest = 1e9, longest = 0, worst_residual = 0;
  int gap_events = 0, files = 0;
  for (int i = 0; i < count; i++) {
    for (const std::string &file : FilesIn(dir / ("slot" + std::to_string(i)))) {
      Gaps g = FindGaps(Decode(file));
      shortest = std::min(shortest, g.seconds);
      longest = std::max(longest, g.seconds);
      gap_events += g.events;
      worst_residual = std::max(worst_residual, g.largest_residual);
      files++;
    }
  }
  std::printf(
      "slot files: %d, %.2f .. %.2f s for %.2f s of wall clock; gaps in the tone: %d (largest residual "
      "%.4f)\n",
      files, shortest, longest, file_wall, gap_events, worst_residual);
  double copy_shortest = 1e9, copy_longest = 0, copy_residual = 0;
  int copy_gaps = 0;
  for (int i = 0; i < count; i++) {
    Gaps g = FindGaps(Decode(dir / ("copy" + std::to_string(i) + ".mp3")));
    copy_shortest = std::min(copy_shortest, g.seconds);
    copy_longest = std::max(copy_longest, g.seconds);
    copy_gaps += g.events;
    copy_residual = std::max(copy_residual, g.largest_residual);
  }
  std::printf("ffmpeg copies: %d, %.2f .. %.2f s; gaps in the tone: %d (largest residual %.4f)\n", count,
              copy_shortest, copy_longest, copy_gaps, copy_residual);

  slots.clear();
  EngineShutdown();
  return 0;
}
