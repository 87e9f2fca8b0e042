// How long the timer ticks hold the main thread when many slots cut their files at a boundary:
// the slots record real lame encoders (stream slots whose address refuses, so that every slot
// writes a file without any audio server), and a replaced clock walks the controller (and the
// slots' file names) through one boundary a minute. As in the program, the ticks before a
// boundary come every 250 ms: the one within the preparation time before it, and the one
// just after it that cuts. Reports the first tick (which starts every file), the tick that
// prepares and the cutting tick (median and worst), how far apart the slots' cuts lie, and
// whether every file is named after its boundary.
//
//   build/bench/tick_bench [slots] [boundaries]   (default 32 slots, 20 boundaries)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/SlotController.h"
#include "app/TSlotControl.h"
#include "audio/Engine.h"
#include "audio/bass.h"
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/MsClock.h"
#include "slots/RecordingFiles.h"
#include "slots/TSlotInfo.h"

namespace {

constexpr double MINUTE = 1 / 1440.0;
constexpr double SECOND = 1 / 86400.0;
constexpr int TICK_MS = 250;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Worst(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

double Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The real slot's control, with the time its cuts and age cleanups take on the main thread.
class TimedControl : public TSlotControl {
 public:
  TimedControl(TSlotInfo &_slot, double &_cut_ms, double &_cleanup_ms)
      : TSlotControl(_slot), cut_ms(_cut_ms), cleanup_ms(_cleanup_ms) {}
  void NewFile() override {
    auto t0 = std::chrono::steady_clock::now();
    TSlotControl::NewFile();
    cut_ms += Ms(t0);
  }
  void CleanupByAge() override {
    auto t0 = std::chrono::steady_clock::now();
    TSlotControl::CleanupByAge();
    cleanup_ms += Ms(t0);
  }

 private:
  double &cut_ms;
  double &cleanup_ms;
};

}  // namespace

int main(int argc, char **argv) {
  const int slot_count = argc > 1 ? std::atoi(argv[1]) : 32;
  const int boundaries = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string dir =
      std::filesystem::temp_directory_path() / ("tessaret-tick-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  BASS_Init(0, 44100, 0, nullptr, nullptr);
  {
    IniFile ini(dir + "/Tessaret.ini");
    for (int i = 0; i < slot_count; i++) {
      std::string s = "Slot" + std::to_string(i);
      ini.WriteString(s, "Source", "Stream");
      ini.WriteString(s, "StreamURL", "http://127.0.0.1:1/");
      ini.WriteString(s, "Folder", dir + "/slot" + std::to_string(i));
    }
    // The controller's clock, which the slots' file names follow too.
    std::atomic<double> now{NowDateTime()};
    std::atomic<size_t> log_lines{0};
    std::vector<std::unique_ptr<TSlotInfo>> slots;
    std::vector<std::unique_ptr<TimedControl>> controls;
    double in_cuts = 0, in_cleanups = 0;
    std::vector<ControlledSlot *> view;
    for (int i = 0; i < slot_count; i++) {
      slots.push_back(std::make_unique<TSlotInfo>(ini, i));
      slots.back()->LocalNow = [&] { return now.load(); };
      slots.back()->OnLog = [&](TSlotInfo &, const std::string &) { log_lines++; };
      slots.back()->OpenInput();
      controls.push_back(std::make_unique<TimedControl>(*slots.back(), in_cuts, in_cleanups));
      view.push_back(controls.back().get());
    }
    SlotController controller(view, MINUTE, {[&] { return now.load(); }, MsClock});

    auto t0 = std::chrono::steady_clock::now();
    controller.Tick();
    const double first_ms = Ms(t0);
    int recording = 0;
    for (auto &s : slots) recording += s->IsRecording();

    std::vector<double> prepare_ms, cut_ms, spread_ms, slot_cut_ms, cleanup_ms;
    int misnamed = 0, not_recording = 0;
    double boundary = TimeSlotStart(now.load(), MINUTE) + MINUTE;
    for (int b = 0; b < boundaries; b++, boundary += MINUTE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The tick that falls within the preparation time, then the ticks up to the boundary.
      now = boundary - (SlotController::PREPARE_AHEAD_SECONDS - 0.1) * SECOND;
      t0 = std::chrono::steady_clock::now();
      controller.Tick();
      prepare_ms.push_back(Ms(t0));
      for (double left = SlotController::PREPARE_AHEAD_SECONDS - 0.1; left > 0; left -= TICK_MS / 1000.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS));
        now = boundary - left * SECOND;
        controller.Tick();
      }
      now = boundary + 0.05 * SECOND;
      in_cuts = in_cleanups = 0;
      t0 = std::chrono::steady_clock::now();
      controller.Tick();
      cut_ms.push_back(Ms(t0));
      slot_cut_ms.push_back(in_cuts);
      cleanup_ms.push_back(in_cleanups);
      uint64_t first = UINT64_MAX, last = 0;
      const std::string expected = BuildRelativeName(boundary + 0.05 * SECOND, true, TSlotFormat::MP3);
      for (auto &s : slots) {
        if (!s->IsRecording()) {
          not_recording++;
          continue;
        }
        const uint64_t tick = s->FileStartTick.load();
        first = std::min(first, tick);
        last = std::max(last, tick);
        const std::string file = s->GetCurrentFile();
        if (file.substr(file.rfind('/') + 1) != expected) misnamed++;
      }
      spread_ms.push_back(last >= first ? static_cast<double>(last - first) : 0);
    }
    for (auto &s : slots) s->FlushPostedLog();
    std::printf("slots: %d, recording after the first tick: %d\n", slot_count, recording);
    std::printf("first tick (starts every file): %.1f ms\n", first_ms);
    std::printf("tick that prepares the next files, median of %d: %.1f ms, worst %.1f ms\n", boundaries,
                Median(prepare_ms), Worst(prepare_ms));
    std::printf("boundary tick (cuts every file), median of %d: %.1f ms, worst %.1f ms (goal 50 / 150)\n",
                boundaries, Median(cut_ms), Worst(cut_ms));
    std::printf("  of which the slots' NewFile, median %.1f ms; their age cleanups, median %.1f ms\n",
                Median(slot_cut_ms), Median(cleanup_ms));
    std::printf("first to last cut of a boundary, median %.0f ms, worst %.0f ms (goal 50)\n",
                Median(spread_ms), Worst(spread_ms));
    std::printf(
        "files not named after their boundary: %d; slots not recording after a cut: %d; log lines %zu\n",
        misnamed, not_recording, log_lines.load());
    controls.clear();
    slots.clear();
  }
  EngineShutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
