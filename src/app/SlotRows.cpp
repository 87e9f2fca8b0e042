/*
 * Builds the main window's per-row view of a slot from one snapshot and the slot's atomic peaks,
 * and converts linear levels into decibels, meter positions, pixel rows and colours. TakeSlotRow
 * runs once per timer tick and carries the meter levels over from the previous tick. The meter
 * helpers are pure arithmetic, so painting never has to touch a slot.
 */
#include "app/SlotRows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "slots/TSlotInfo.h"

SlotRow TakeSlotRow(const TSlotInfo &slot, uint64_t now_ms, float shown_left, float shown_right,
                    float level_decay) {
  SlotRow row;
  row.Name = slot.GetName();
  // The line under the name and what follows it come from the slot's snapshot, which the web
  // status, the metrics and the alarms read as well.
  const SlotSnapshot s = slot.Snapshot(now_ms);
  row.Input = s.input_text;
  row.InputError = s.input_error;
  // A slot with no source shows as disabled; any other slot shows an error until the checks below
  // find it present and recording.
  row.Icon = s.source == TSlotSource::None ? RowIcon::Disabled : RowIcon::Error;
  if (s.input_present) {
    if (s.recording) {
      row.File = s.file_path;
      row.Elapsed = ElapsedText(s.file_ms);
      row.Icon = RowIcon::Ok;
    } else if (!s.enabled) {
      row.Status = "Encoder stopped";
      row.Icon = RowIcon::Disabled;
    } else {
      row.Status = "Encoder error: " + s.error_text;
      row.StatusError = true;
    }
  }
  // Peak hold with decay: with shown 0.5, decay 0.858 and peak 0.3, the level falls to 0.429; a
  // peak of 0.6 replaces it.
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
  // The hours wrap after 24: 90061000 ms is 90061 s, which shows as "01:01:01".
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600 % 24),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return text;
}

double MeterDecibels(double x) noexcept { return x == 0 ? -999.0 : 20.0 * std::log10(x); }

double MeterPosition(double x) noexcept {
  // The meter spans 60 dB: 0.1 is -20 dB, so its position is 1 - 20/60 = 0.667; -60 dB or quieter
  // pins at 0.
  double position = 1.0 + MeterDecibels(x) / 60.0;
  return position < 0 ? 0.0 : position;
}

float LevelDecay(int interval_ms) noexcept {
  // At 100 ms a tick: 1.5 / 0.1 = 15 ticks, so each tick falls by -1.333 dB, a factor of about
  // 0.858.
  double db = -20.0 / (1.5 / (interval_ms / 1000.0));
  return db > -999 ? static_cast<float>(std::pow(10.0, db / 20.0)) : 0.0f;
}

float NominalMark(int nominal_level) noexcept {
  return nominal_level > -100 ? static_cast<float>(std::pow(10.0, nominal_level / 20.0)) : 0.0f;
}

int MeterY(double level, int top, int bottom) noexcept {
  // With top 10 and bottom 70, level 0.1 gives trunc(0.667 * -60 + 70) = 30; full scale gives top.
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
