// Many slots on one shared capture source, against ffmpeg doing the same job. A private
// PulseAudio server plays a tone into a null sink at 48000 Hz; `slots` slots record its
// monitor into MP3 at 128 kbit/s with lame, and beside them as many ffmpeg processes record
// the same source into hourly segments with libmp3lame. Both make the same kind of file,
// joint stereo (the slots' Mode "jointstereo", lame's "-m j"; ffmpeg's default): with the
// slots' default mode, plain stereo, lame did some 15 to 40 % more work than ffmpeg's
// encoder for the same seconds, and with ffmpeg in plain stereo as well the two together
// need more than this 2-core machine has beside the busy core. Reports per slot: audio
// dropped by any push stream, encoders that failed, the recorder's own CPU, its encoders'
// CPU, and ffmpeg's CPU.
//
// The measurement starts after a warm-up. Each slot's kept audio (a minute) is touched for the
// first time in its first minute, so a warm-up of 65 seconds or more measures the running
// state, and a short one includes that minute's page faults.
//
//   slots_bench [seconds] [slots] [warm-up seconds] [ffmpeg processes]
//   (default 300 seconds, 32 slots, 65 s, as many ffmpeg as slots)

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PulseServer.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "audio/EncoderStatus.h"
#include "audio/Engine.h"
#include "audio/bass.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/IniFile.h"
#include "slots/TSlotInfo.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RATE = 48000;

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
  if (!std::getline(in, stat)) return -1;
  // Fields after the command (which may hold blanks) start after the last ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// The children of this process with a given command name (found by their parent, which is
// reliable where /proc/self/task/*/children is not).
std::vector<pid_t> Children(const std::string &comm) {
  std::vector<pid_t> pids;
  const pid_t self = getpid();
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
    if (parent == self && Comm(pid) == comm) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// CPU seconds of this process's threads, summed by thread name without its number
// ("cut:3" counts as "cut").
std::map<std::string, double> ThreadCpu() {
  std::map<std::string, double> by_name;
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return by_name;
  while (dirent *t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + t->d_name;
    std::ifstream comm_in(base + "/comm");
    std::string name;
    std::getline(comm_in, name);
    name = name.substr(0, name.find(':'));
    std::ifstream in(base + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++)
      if (i == 14 || i == 15) ticks += std::stoull(field);
    by_name[name] += static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(tasks);
  return by_name;
}

// The resident size of this process in MiB (VmRSS); -1 when unknown.
double ResidentMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

double CpuOf(const std::vector<pid_t> &pids, std::map<pid_t, double> &out) {
  double sum = 0;
  for (pid_t pid : pids) {
    double cpu = ProcessCpuSeconds(pid);
    if (cpu < 0) continue;
    out[pid] = cpu;
    sum += cpu;
  }
  return sum;
}

// CPU used between two samples by the processes present in both.
double Delta(const std::map<pid_t, double> &before, const std::map<pid_t, double> &after) {
  double sum = 0;
  for (const auto &[pid, cpu] : after) {
    auto it = before.find(pid);
    if (it != before.end()) sum += cpu - it->second;
  }
  return sum;
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 300;
  const int count = argc > 2 ? std::atoi(argv[2]) : 32;
  const double warm_up = argc > 3 ? std::atof(argv[3]) : 65;
  // 0 measures the recorder alone: 32 slots beside 32 ffmpeg and a busy core need more than
  // a 2-core machine has, and then every lame falls behind and fails.
  const int ffmpeg_count = argc > 4 ? std::atoi(argv[4]) : count;

  TempDir dir;
  PulseServer pulse(1, RATE);
  ApplyEnvironment(pulse.Environment());
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  EnumerateDevices();
  auto tone = pulse.PlayTone(pulse.SinkName(), 1000, 0.5);

  IniFile ini(dir / "Tessaret.ini");
  std::vector<std::unique_ptr<TSlotInfo>> slots;
  for (int i = 0; i < count; i++) {
    const std::string section = "Slot" + std::to_string(i);
    ini.WriteString(section, "Source", "Soundcard");
    ini.WriteString(section, "Device", "WASAPI:" + pulse.MonitorSource());
    ini.WriteString(section, "Samplerate", std::to_string(RATE));
    ini.WriteString(section, "Format", "mp3");
    ini.WriteString(section, "Bitrate", "128");
    ini.WriteString(section, "Mode", "jointstereo");
    ini.WriteString(section, "Folder", dir / ("slot" + std::to_string(i)));
    slots.push_back(std::make_unique<TSlotInfo>(ini, i));
    slots.back()->OpenInput();
    if (!slots.back()->ActiveDevice.load()) {
      std::fprintf(stderr, "slot %d: %s\n", i, slots.back()->GetErrorText().c_str());
      return 1;
    }
  }
  for (auto &slot : slots) slot->NewFile();

  std::vector<std::unique_ptr<SpawnedProcess>> ffmpegs;
  for (int i = 0; i < ffmpeg_count; i++) {
    const std::string out = dir / ("ffmpeg" + std::to_string(i));
    mkdir(out.c_str(), 0755);
    ffmpegs.push_back(
        std::make_unique<SpawnedProcess>(std::vector<std::string>{"ffmpeg",
                                                                  "-nostdin",
                                                                  "-loglevel",
                                                                  "error",
                                                                  "-f",
                                                                  "pulse",
                                                                  "-sample_rate",
                                                                  std::to_string(RATE),
                                                                  "-channels",
                                                                  "2",
                                                                  "-i",
                                                                  pulse.MonitorSource(),
                                                                  "-c:a",
                                                                  "libmp3lame",
                                                                  "-b:a",
                                                                  "128k",
                                                                  "-f",
                                                                  "segment",
                                                                  "-segment_time",
                                                                  "3600",
                                                                  "-strftime",
                                                                  "1",
                                                                  out + "/%Y-%m-%d-%H-%M-%S.mp3"},
                                         pulse.Environment(), dir / "ffmpeg.log"));
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(warm_up));
  std::vector<uint64_t> bytes_before;
  for (auto &slot : slots) bytes_before.push_back(slot->TotalBytes.load());
  std::map<pid_t, double> lame_before, lame_after, ffmpeg_before, ffmpeg_after;
  std::vector<pid_t> ffmpeg_pids;
  for (auto &p : ffmpegs) ffmpeg_pids.push_back(p->Pid());
  const double self_before = SelfCpuSeconds();
  const auto threads_before = ThreadCpu();
  CpuOf(Children("lame"), lame_before);
  CpuOf(ffmpeg_pids, ffmpeg_before);
  const auto start = Clock::now();

  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double self = SelfCpuSeconds() - self_before;
  const auto threads_after = ThreadCpu();
  CpuOf(Children("lame"), lame_after);
  CpuOf(ffmpeg_pids, ffmpeg_after);
  const double lame = Delta(lame_before, lame_after);
  const double ffmpeg = Delta(ffmpeg_before, ffmpeg_after);

  uint64_t dropped = 0, dropped_max = 0;
  double audio_min = 1e9, audio_max = 0;
  int failed = 0, encoders_failed = 0;
  std::string first_failure;
  for (size_t i = 0; i < slots.size(); i++) {
    uint64_t d = PushStreamDroppedFrames(slots[i]->InputStream);
    dropped += d;
    dropped_max = std::max(dropped_max, d);
    double audio = static_cast<double>(slots[i]->TotalBytes.load() - bytes_before[i]) / (8.0 * RATE);
    audio_min = std::min(audio_min, audio);
    audio_max = std::max(audio_max, audio);
    failed += slots[i]->IsRecording() ? 0 : 1;
    // Nothing here restarts an encoder that failed (no controller runs): its slot still has
    // its file but no program, and the figures no longer compare like with like.
    const HENCODE encoder = slots[i]->Encoder.load();
    if (encoder != 0 && BASS_Encode_IsActive(encoder) == BASS_ACTIVE_STOPPED) {
      if (encoders_failed++ == 0) first_failure = EncoderFailureText(encoder);
    }
  }
  int ffmpeg_dead = 0;
  for (auto &p : ffmpegs) ffmpeg_dead += p->Running() ? 0 : 1;

  std::printf("slots: %d, measured: %.1f s of wall clock after %.0f s of warm-up\n", count, wall, warm_up);
  std::printf("audio per slot in the measured time: %.2f .. %.2f s; slots not recording at the end: %d\n",
              audio_min, audio_max, failed);
  std::printf("encoders failed: %d%s%s\n", encoders_failed, encoders_failed ? " (void run; the first: " : "",
              encoders_failed ? (first_failure + ")").c_str() : "");
  std::printf("dropped audio: %llu frames in all push streams, at most %llu in one\n",
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(dropped_max));
  std::printf("lame processes measured: %zu, ffmpeg processes measured: %zu (ended early: %d)\n",
              lame_after.size(), ffmpeg_after.size(), ffmpeg_dead);
  const double per = 100.0 / (wall * count);
  std::printf("recorder's own CPU per slot: %.3f %% of a core\n", self * per);
  std::printf("its encoders' CPU per slot:  %.3f %% of a core\n", lame * per);
  std::printf("recorder + encoders per slot: %.3f %% of a core\n", (self + lame) * per);
  // Only the ffmpeg processes that ran through the whole measurement count.
  const double ffmpeg_per =
      ffmpeg_after.empty() ? 0 : ffmpeg * 100.0 / (wall * static_cast<double>(ffmpeg_after.size()));
  std::printf("ffmpeg per slot:             %.3f %% of a core\n", ffmpeg_per);
  for (const auto &[name, cpu] : threads_after) {
    auto it = threads_before.find(name);
    double used = cpu - (it == threads_before.end() ? 0 : it->second);
    if (used > 0) std::printf("  threads \"%s\": %.3f %% of a core per slot\n", name.c_str(), used * per);
  }
  const double resident = ResidentMiB();
  std::printf("recorder's resident size: %.0f MiB, %.1f MiB per slot (encoder processes apart)\n", resident,
              resident / count);
  std::printf("own/encoders: %.3f (goal <= 0.15); (own+encoders)/ffmpeg: %.3f (goal <= 0.6)\n",
              lame > 0 ? self / lame : 0.0, ffmpeg_per > 0 ? (self + lame) * per / ffmpeg_per : 0.0);
  if (ffmpeg_dead > 0) std::printf("ffmpeg's log:\n%s\n", LogTail(dir / "ffmpeg.log").c_str());

  ffmpegs.clear();
  slots.clear();
  tone.reset();
  FreeDevices();
  EngineShutdown();
  return 0;
}
