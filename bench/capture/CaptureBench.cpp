// The capture path's fan-out: one device hands every buffer to 16 clients while 16 pump
// threads read them through their mixers every 20 ms, as 16 slots would, and the main thread
// attaches and detaches a 17th client four times a second. Reports the cost of PushData per
// buffer (mean, percentiles, worst case over the run), the capture thread's worst wake-up
// lateness, and the main thread's worst RemoveClient; then the cost at full speed.
//
//   capture_bench [seconds]   (default 60)

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "audio/Engine.h"
#include "audio/devices/DeviceCatalogue.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 16;
constexpr int RATE = 48000;
constexpr int BUFFER_FRAMES = 960;  // 20 ms, the period of the ALSA and PulseAudio backends

class BenchDevice : public TDeviceInfoWithClients {
 public:
  BenchDevice() : TDeviceInfoWithClients(0, "Bench") {}
  void Start(int, bool &use16bit, bool) override { use16bit = false; }
  void Stop() noexcept override {}
  int GetSampleRate() override { return RATE; }
};

// CPU time of the calling thread: the cost of the work itself, without the time the thread
// waited for a core on a busy machine.
double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

long ThreadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(const char *what, std::vector<double> &samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
  };
  std::printf("%-28s n=%zu mean=%.2f us p50=%.2f p99=%.2f p99.9=%.2f max=%.2f us\n", what, samples.size(),
              sum / static_cast<double>(samples.size()), at(0.5), at(0.99), at(0.999), samples.back());
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  BenchDevice device;
  std::vector<HSTREAM> streams;
  std::vector<HSTREAM> mixers;
  for (int i = 0; i < CLIENTS; ++i) {
    HSTREAM stream = device.AddClient(RATE, false, false);
    // Half the slots convert to 44100 Hz, as slots at another rate would.
    HSTREAM mixer = BASS_Mixer_StreamCreate(i % 2 ? 44100 : RATE, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (!stream || !mixer || !BASS_Mixer_StreamAddChannel(mixer, stream, 0)) {
      std::fprintf(stderr, "set-up failed: BASS error %d\n", BASS_ErrorGetCode());
      return 1;
    }
    streams.push_back(stream);
    mixers.push_back(mixer);
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> pumps;
  for (HSTREAM mixer : mixers)
    pumps.emplace_back([&stop, mixer] {
      std::vector<float> block(8192);
      auto next = Clock::now();
      while (!stop.load()) {
        for (;;) {
          DWORD got =
              BASS_ChannelGetData(mixer, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
          if (got == 0 || got == static_cast<DWORD>(-1)) break;
        }
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });

  std::vector<float> buffer(BUFFER_FRAMES * 2);
  for (int i = 0; i < BUFFER_FRAMES; ++i)
    buffer[2 * i] = buffer[2 * i + 1] = static_cast<float>(0.5 * std::sin(i * 2 * M_PI * 1000 / RATE));
  const DWORD length = static_cast<DWORD>(buffer.size() * sizeof(float));

  std::vector<double> push_us, push_cpu_us, late_us;
  push_us.reserve(static_cast<size_t>(seconds * 60));
  push_cpu_us.reserve(static_cast<size_t>(seconds * 60));
  late_us.reserve(static_cast<size_t>(seconds * 60));
  // Fresh ring memory faults its pages in on the first write; those calls are counted apart.
  size_t faulting_pushes = 0;
  double faulting_cpu_max = 0, quiet_cpu_max = 0;
  std::thread capture([&] {
    auto next = Clock::now();
    auto end = next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (next < end) {
      std::this_thread::sleep_until(next);
      auto woke = Clock::now();
      double cpu = ThreadCpuMicros();
      long faults = ThreadMinorFaults();
      device.PushData(buffer.data(), length);
      push_cpu_us.push_back(ThreadCpuMicros() - cpu);
      if (ThreadMinorFaults() != faults) {
        ++faulting_pushes;
        faulting_cpu_max = std::max(faulting_cpu_max, push_cpu_us.back());
      } else {
        quiet_cpu_max = std::max(quiet_cpu_max, push_cpu_us.back());
      }
      auto done = Clock::now();
      push_us.push_back(Micros(done - woke));
      late_us.push_back(Micros(woke - next));
      next += std::chrono::microseconds(1000000LL * BUFFER_FRAMES / RATE);
    }
  });

  std::vector<double> remove_us;
  auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    HSTREAM extra = device.AddClient(RATE, false, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(125));
    auto t0 = Clock::now();
    device.RemoveClient(extra);
    remove_us.push_back(Micros(Clock::now() - t0));
    BASS_StreamFree(extra);
    std::this_thread::sleep_for(std::chrono::milliseconds(125));
  }
  capture.join();
  stop = true;
  for (auto &pump : pumps) pump.join();

  uint64_t dropped = 0;
  for (HSTREAM stream : streams) dropped += PushStreamDroppedFrames(stream);
  std::printf("fan-out: %d clients, %d-frame float buffers every %d ms, %.0f s\n", CLIENTS, BUFFER_FRAMES,
              1000 * BUFFER_FRAMES / RATE, seconds);
  Report("PushData per buffer (wall)", push_us);
  Report("PushData per buffer (CPU)", push_cpu_us);
  std::printf("%-28s %zu calls (max CPU %.2f us); max CPU of the others %.2f us\n",
              "PushData with page faults", faulting_pushes, faulting_cpu_max, quiet_cpu_max);
  Report("capture wake-up lateness", late_us);
  Report("RemoveClient (main thread)", remove_us);
  std::printf("frames dropped by the clients' queues: %llu\n", static_cast<unsigned long long>(dropped));

  // Full speed, nobody reading: the per-buffer cost without sleeping in between.
  std::vector<double> burst_us;
  burst_us.reserve(20000);
  for (int i = 0; i < 20000; ++i) {
    auto t0 = Clock::now();
    device.PushData(buffer.data(), length);
    burst_us.push_back(Micros(Clock::now() - t0));
  }
  Report("PushData at full speed", burst_us);

  for (size_t i = 0; i < streams.size(); ++i) {
    device.RemoveClient(streams[i]);
    BASS_StreamFree(streams[i]);
    BASS_StreamFree(mixers[i]);
  }
  return 0;
}
