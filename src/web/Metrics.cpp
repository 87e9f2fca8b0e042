/*
 * Renders the /metrics page from a list of MetricsSlot values. MetricsText writes the
 * build-information lines itself and then calls Writer::Family once per metric family. Family
 * writes the HELP and TYPE lines, remembers the family name and calls its lambda once per slot
 * with that slot's base labels. The lambda adds zero or more samples through Sample. Label values
 * pass through LabelValue, which first turns program text into valid UTF-8 the way the JSON writer
 * reads it.
 */
#include "web/Metrics.h"

#include <cmath>
#include <cstdio>
#include <functional>

#include "web/Json.h"

namespace {

// Program text as valid UTF-8: the JSON writer's reading (UTF-8, else Windows-1252), encoded again.
std::string ValidUtf8(const std::string &text) {
  std::u16string units = ProgramTextToUtf16(text);
  std::string out;
  for (size_t i = 0; i < units.size(); i++) {
    uint32_t cp = units[i];
    // A surrogate pair is joined back into one code point, with ++i skipping its low half. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as F0 9F 98 80.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A label value of the text format: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string &text) {
  std::string out;
  // Escaping runs on the UTF-8 bytes. Backslash, quote and line feed are ASCII, while every byte
  // of a multibyte sequence is 0x80 or above, so no sequence is altered.
  for (char c : ValidUtf8(text)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Number(double value) {
  // These are the text format's spellings for non-finite values. Otherwise %.9g writes 0.5 as 0.5
  // and 1234567890.0 as 1.23456789e+09.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}

// Counters and byte counts are written as exact decimal integers, without passing through double.
std::string Number(uint64_t value) { return std::to_string(value); }

class Writer {
 public:
  explicit Writer(const std::vector<MetricsSlot> &_slots) : slots(_slots) {}

  // One family: HELP and TYPE, then the samples value(slot) adds for each slot.
  void Family(const char *name, const char *type, const char *help,
              const std::function<void(const MetricsSlot &, const std::string &labels)> &samples) {
    text += std::string("# HELP ") + name + " " + help + "\n";
    text += std::string("# TYPE ") + name + " " + type + "\n";
    // Sample prefixes each line with current, so current must be set before the per-slot lambdas
    // run.
    current = name;
    // Every sample of every family carries these base labels; slot 2 named Studio gives
    // slot="2",name="Studio".
    for (const MetricsSlot &slot : slots)
      samples(slot, "slot=\"" + std::to_string(slot.id) + "\",name=\"" + LabelValue(slot.status.Name) + "\"");
  }
  void Sample(const std::string &labels, const std::string &value) {
    text += current + "{" + labels + "} " + value + "\n";
  }

  std::string text;

 private:
  // This is a reference, so the Writer must not outlive the vector MetricsText was given.
  const std::vector<MetricsSlot> &slots;
  std::string current;
};

}  // namespace

std::string MetricsText(const std::vector<MetricsSlot> &slots, const std::string &version, uint64_t now) {
  Writer w(slots);
  w.text =
      "# HELP tessaret_build_info The program's version.\n"
      "# TYPE tessaret_build_info gauge\n"
      "tessaret_build_info{version=\"" +
      LabelValue(version) + "\"} 1\n";
  w.Family("tessaret_slot_recording", "gauge", "1 while the slot writes a file, else 0.",
           [&](const MetricsSlot &s, const std::string &l) { w.Sample(l, s.status.Recording ? "1" : "0"); });
  w.Family("tessaret_slot_state", "gauge", "1 for the state the slot is in, 0 for the others.",
           [&](const MetricsSlot &s, const std::string &l) {
             // Each state gets its own sample: 1 for the slot's current state and 0 for every
             // other state.
             for (int i = 0; i < SLOT_STATE_COUNT; i++) {
               auto state = static_cast<SlotState>(i);
               w.Sample(l + ",state=\"" + SlotStateKey(state) + "\"", s.status.State == state ? "1" : "0");
             }
           });
  w.Family("tessaret_slot_peak_ratio", "gauge", "Peak of the last block per channel, 1 = full scale.",
           [&](const MetricsSlot &s, const std::string &l) {
             w.Sample(l + ",channel=\"left\"", Number(static_cast<double>(s.status.PeakLeft)));
             w.Sample(l + ",channel=\"right\"", Number(static_cast<double>(s.status.PeakRight)));
           });
  w.Family("tessaret_slot_silence_seconds", "gauge",
           "Seconds since the slot last had sound (slots with a source and silence detection on).",
           [&](const MetricsSlot &s, const std::string &l) {
             // Such slots get no sample in this family at all, rather than a 0.
             if (!s.status.SilenceDetection || s.status.State == SlotState::Disabled) return;
             const uint64_t tick = s.status.LastSoundTick;
             // When tick is at or after now, the result is 0 instead of a wrapped unsigned
             // difference. Otherwise the difference is divided into whole seconds and truncated:
             // now 125400 and tick 120000 give 5400 / 1000 = 5.
             w.Sample(l, Number(now > tick ? (now - tick) / 1000 : 0));
           });
  w.Family("tessaret_slot_encoded_bytes_total", "counter",
           "Bytes of audio (32-bit float stereo) that reached the slot's encoders.",
           [&](const MetricsSlot &s, const std::string &l) { w.Sample(l, Number(s.status.EncodedBytes)); });
  w.Family("tessaret_slot_files_started_total", "counter", "Recording files the slot started.",
           [&](const MetricsSlot &s, const std::string &l) { w.Sample(l, Number(s.status.FilesStarted)); });
  w.Family(
      "tessaret_slot_encoder_restarts_total", "counter", "New files tried after an encoder failed.",
      [&](const MetricsSlot &s, const std::string &l) { w.Sample(l, Number(s.status.EncoderRestarts)); });
  w.Family(
      "tessaret_slot_stream_reconnects_total", "counter", "Times an ended stream was connected anew.",
      [&](const MetricsSlot &s, const std::string &l) { w.Sample(l, Number(s.status.StreamReconnects)); });
  w.Family("tessaret_slot_frames_lost_total", "counter", "Captured frames lost before the slot took them.",
           [&](const MetricsSlot &s, const std::string &l) { w.Sample(l, Number(s.status.FramesLost)); });
  w.Family("tessaret_slot_alarm", "gauge", "1 while the alarm is on, else 0.",
           [&](const MetricsSlot &s, const std::string &l) {
             for (int i = 0; i < SLOT_ALARM_COUNT; i++) {
               auto alarm = static_cast<SlotAlarm>(i);
               // Each alarm key gets its own sample, set from that alarm's bit in the slot's
               // Alarms mask.
               w.Sample(l + ",alarm=\"" + SlotAlarmKey(alarm) + "\"",
                        (s.status.Alarms & SlotAlarmBit(alarm)) ? "1" : "0");
             }
           });
  w.Family("tessaret_slot_folder_free_bytes", "gauge", "Free bytes on the volume of the slot's folder.",
           [&](const MetricsSlot &s, const std::string &l) {
             // A negative free_bytes (-1, not reported) leaves the slot out of this family.
             if (s.free_bytes >= 0) w.Sample(l, Number(static_cast<uint64_t>(s.free_bytes)));
           });
  return w.text;
}
