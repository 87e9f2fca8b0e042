// How long one timer tick takes when it cuts the files of many slots: the slots record real
// lame encoders (stream slots whose address refuses, so that every slot writes a file without
// any audio server), and a replaced clock makes every tick a boundary.
//
//   build/bench/tick_bench [slots] [boundaries]
#include <unistd.h>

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
#include "slots/TSlotInfo.h"

int main(int argc, char **argv) {
  const int slot_count = argc > 1 ? std::atoi(argv[1]) : 32;
  const int boundaries = argc > 2 ? std::atoi(argv[2]) : 10;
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
    std::vector<std::unique_ptr<TSlotInfo>> slots;
    std::vector<std::unique_ptr<TSlotControl>> controls;
    std::vector<ControlledSlot *> view;
    for (int i = 0; i < slot_count; i++) {
      slots.push_back(std::make_unique<TSlotInfo>(ini, i));
      slots.back()->OpenInput();
      controls.push_back(std::make_unique<TSlotControl>(*slots.back()));
      view.push_back(controls.back().get());
    }
    double now = NowDateTime();
    SlotController controller(view, 1 / 1440.0, {[&] { return now; }, MsClock});
    std::vector<double> ms;
    for (int b = 0; b <= boundaries; b++) {
      auto t0 = std::chrono::steady_clock::now();
      controller.Tick();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      now += 1 / 1440.0 + 1 / 86400.0;  // the next minute: every tick is a boundary
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    int recording = 0;
    for (auto &s : slots) recording += s->IsRecording();
    std::printf("slots recording: %d of %d\n", recording, slot_count);
    std::printf("first tick (starts every file): %.1f ms\n", ms[0]);
    double sum = 0, worst = 0;
    for (size_t i = 1; i < ms.size(); i++) {
      sum += ms[i];
      worst = std::max(worst, ms[i]);
    }
    std::printf("boundary tick (cuts every file), mean of %d: %.1f ms, worst %.1f ms\n", boundaries,
                sum / boundaries, worst);
    controls.clear();
    slots.clear();
  }
  EngineShutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
