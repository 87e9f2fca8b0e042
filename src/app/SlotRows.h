#pragma once
// What one row of the main window's slot list shows, taken from its slot once per timer tick,
// and the arithmetic of its level meters. The window paints these values and never reads a
// slot while it paints.

#include <cstdint>
#include <string>

class TSlotInfo;

// The status image of a row: "status_ok", "status_disabled" or "status_error".
enum class RowIcon { Ok, Disabled, Error };

// One row's texts, state and meter levels.
struct SlotRow {
  std::string Name;
  // Second line: "Disabled", the device's name, the stream's title or address, or (in red)
  // "Error: %s" or the stream's connection status.
  std::string Input;
  bool InputError = false;
  // Third line, only while the input is there: the file being written and its running time
  // ("hh:nn:ss"), or Status ("Encoder stopped", or in red "Encoder error: %s").
  std::string File;
  std::string Elapsed;
  std::string Status;
  bool StatusError = false;
  RowIcon Icon = RowIcon::Error;
  // Displayed levels (linear, 1.0 = full scale) and the nominal-level mark (0: none).
  float Left = 0;
  float Right = 0;
  float Mark = 0;
};

// The row of slot at monotonic time now_ms. shown_left and shown_right are the levels the
// row showed at the last tick: each falls by level_decay and is replaced by the slot's peak
// when that is higher. Reads texts as copies under the slot's Lock.
SlotRow TakeSlotRow(const TSlotInfo &slot, uint64_t now_ms, float shown_left, float shown_right,
                    float level_decay);

// The running time of a file as a time of day, "hh:nn:ss"; the hours wrap after 24.
std::string ElapsedText(uint64_t ms);

// 20 log10(x); -999 for 0.
double MeterDecibels(double x) noexcept;
// 1 + MeterDecibels(x) / 60, at least 0: the meter spans 60 dB, 0 dBFS at 1.0.
double MeterPosition(double x) noexcept;
// The factor a displayed level falls by per tick of interval_ms: 20 dB per 1.5 seconds.
float LevelDecay(int interval_ms) noexcept;
// The mark of a nominal level in dB: 10^(level / 20) above -100, else 0.
float NominalMark(int nominal_level) noexcept;
// The y of a level in a meter box from top to bottom (bottom exclusive): above top for
// levels over full scale.
int MeterY(double level, int top, int bottom) noexcept;

enum class MeterColour { Green, Orange, Red };
// Red above full scale, orange above the mark, else green.
MeterColour BarColour(double level, double mark) noexcept;
