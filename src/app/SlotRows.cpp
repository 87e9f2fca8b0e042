#include "app/SlotRows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/devices/DeviceCatalogue.h"
#include "slots/TSlotInfo.h"

SlotRow TakeSlotRow(const TSlotInfo &slot, uint64_t now_ms, float shown_left, float shown_right,
                    float level_decay) {
  SlotRow row;
  row.Name = slot.GetName();
  bool show_file = false;
  switch (slot.Source) {
    case TSlotSource::None:
      row.Input = "Disabled";
      row.Icon = RowIcon::Disabled;
      break;
    case TSlotSource::Soundcard:
      // A device's name does not change while the program runs.
      if (TDeviceInfoWithClients *device = slot.ActiveDevice.load()) {
        row.Input = device->Name;
        show_file = true;
      } else {
        row.Input = "Error: " + slot.GetErrorText();
        row.InputError = true;
      }
      break;
    case TSlotSource::Stream:
      if (slot.UrlStream.load()) {
        row.Input = slot.GetCurrentTitle();
        if (row.Input.empty()) row.Input = slot.GetActiveURL();
        show_file = true;
      } else {
        row.Input = slot.GetConnectStatus();
        row.InputError = true;
      }
      break;
  }
  if (show_file) {
    if (slot.IsRecording()) {
      row.File = slot.GetCurrentFile();
      uint64_t start = slot.FileStartTick.load();
      row.Elapsed = ElapsedText(now_ms > start ? now_ms - start : 0);
      row.Icon = RowIcon::Ok;
    } else if (!slot.Enabled) {
      row.Status = "Encoder stopped";
      row.Icon = RowIcon::Disabled;
    } else {
      row.Status = "Encoder error: " + slot.GetErrorText();
      row.StatusError = true;
    }
  }
  auto fall = [level_decay](float shown, float peak) {
    float level = shown * level_decay;
    if (peak > level) level = peak;
    return level < 0 ? 0.0f : level;
  };
  row.Left = fall(shown_left, slot.PeakLeft.load(std::memory_order_relaxed));
  row.Right = fall(shown_right, slot.PeakRight.load(std::memory_order_relaxed));
  row.Mark = NominalMark(slot.NominalLevel);
  return row;
}

std::string ElapsedText(uint64_t ms) {
  uint64_t seconds = ms / 1000;
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600 % 24),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return text;
}

double MeterDecibels(double x) noexcept { return x == 0 ? -999.0 : 20.0 * std::log10(x); }

double MeterPosition(double x) noexcept {
  double position = 1.0 + MeterDecibels(x) / 60.0;
  return position < 0 ? 0.0 : position;
}

float LevelDecay(int interval_ms) noexcept {
  double db = -20.0 / (1.5 / (interval_ms / 1000.0));
  return db > -999 ? static_cast<float>(std::pow(10.0, db / 20.0)) : 0.0f;
}

float NominalMark(int nominal_level) noexcept {
  return nominal_level > -100 ? static_cast<float>(std::pow(10.0, nominal_level / 20.0)) : 0.0f;
}

int MeterY(double level, int top, int bottom) noexcept {
  double y = std::trunc(MeterPosition(level) * (top - bottom) + bottom);
  // A broken input's NaN or infinite peak must not make the conversion undefined.
  if (std::isnan(y)) return bottom;
  return static_cast<int>(std::clamp(y, -1e6, 1e6));
}

MeterColour BarColour(double level, double mark) noexcept {
  if (level > 1.0) return MeterColour::Red;
  if (level > mark) return MeterColour::Orange;
  return MeterColour::Green;
}
