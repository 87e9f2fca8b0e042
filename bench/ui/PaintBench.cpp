// What one tick of timTimer costs the window with 32 slot rows: the controller's tick, the
// rows taking their slots' state and the repaint of the whole list, on the main thread. Then
// the painting alone, with every meter showing a level. Qt's offscreen platform paints with
// the same raster engine as a desktop; the copy to the screen is not counted.
//
//   build/bench/paint_bench [ticks]
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio/devices/DeviceCatalogue.h"
#include "ui/SlotListView.h"
#include "ui/SlotRowPainter.h"
#include "ui/TLoggerMainForm.h"

namespace {

constexpr int SLOTS = 32;

struct Figures {
  double median, p99, max;
};

Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

template <typename F>
std::vector<double> Time(int count, F &&f) {
  std::vector<double> ms;
  for (int i = 0; i < count; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char **argv) {
  const int ticks = argc > 1 ? std::atoi(argv[1]) : 400;
  const std::string dir =
      std::filesystem::temp_directory_path() / ("tessaret-paint-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    // Four kinds of rows, eight of each: disabled, an input error, a stream that cannot
    // connect, and a file being written from ALSA's null device (its first PCM).
    std::ofstream ini(dir + "/Tessaret.ini");
    ini << "[General]\nSlotCount=" << SLOTS << "\n";
    for (int i = 0; i < SLOTS; i++) {
      ini << "[Slot" << i << "]\nName=Studio " << i + 1 << " with a long name of its own\nFolder=" << dir
          << "/slot" << i << "\n";
      switch (i % 4) {
        case 1:
          ini << "Source=Soundcard\n";
          break;
        case 2:
          ini << "Source=Stream\nStreamURL=http://127.0.0.1:1/live.mp3\n";
          break;
        case 3:
          ini << "Source=Soundcard\nDevice=WDM:0\nNominalLevel=-12\n";
          break;
      }
    }
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  EnumerateDevices();
  double tick_median = 0;
  {
    QApplication app(argc, argv);
    TLoggerMainForm form(dir + "/", true);
    form.resize(900, SLOTS * SlotListView::DEFAULT_ROW_HEIGHT + 200);
    form.show();
    form.ui.vdtSlots->SetFocusedRow(3);
    QCoreApplication::processEvents();
    // Whole ticks: the controller, the rows' state and the repaint of all 32 rows.
    std::vector<double> tick_ms = Time(ticks, [&](int) {
      form.timTimerTimer();
      form.ui.vdtSlots->viewport()->repaint();
    });
    Figures tick = Summarise(tick_ms);
    tick_median = tick.median;
    std::printf("window tick, %d rows visible (%d ticks): median %.3f ms, p99 %.3f ms, max %.3f ms\n", SLOTS, ticks,
                tick.median, tick.p99, tick.max);

    // Painting alone, every meter with a level (green, orange above the mark, red over full scale).
    StatusImages images{QPixmap(48, 48), QPixmap(48, 48), QPixmap(48, 48)};
    QImage canvas(900, SlotListView::DEFAULT_ROW_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    std::vector<SlotRow> rows(SLOTS);
    for (int i = 0; i < SLOTS; i++) {
      rows[i].Name = "Studio " + std::to_string(i + 1);
      rows[i].Input = "WASAPI: Monitor of Built-in Audio Analog Stereo";
      rows[i].File = "/srv/tessaret/Studio/2026/12/12/2026-12-12-22-00-00.mp3";
      rows[i].Elapsed = "00:12:34";
      rows[i].Icon = RowIcon::Ok;
      rows[i].Left = 0.05f * (i % 20 + 1);
      rows[i].Right = rows[i].Left * 0.9f;
      rows[i].Mark = 0.25f;
    }
    const QRect rect(0, 0, canvas.width(), canvas.height());
    std::vector<double> paint_ms = Time(ticks, [&](int) {
      QPainter painter(&canvas);
      for (const SlotRow &row : rows) {
        painter.fillRect(rect, Qt::white);
        DrawSlotRow(painter, rect, row, false, false, images);
      }
    });
    Figures paint = Summarise(paint_ms);
    std::printf("painting %d rows with meters (%d ticks): median %.3f ms, p99 %.3f ms, max %.3f ms\n", SLOTS,
                ticks, paint.median, paint.p99, paint.max);
  }
  FreeDevices();
  std::printf("at the 250 ms timer interval a tick keeps the main thread %.2f %% busy\n", tick_median / 250 * 100);
  std::filesystem::remove_all(dir);
  return 0;
}
