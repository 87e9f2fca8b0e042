#pragma once
// What an operator needs to know of a slot at a glance: one of six states, the line under its
// name, and the alarms that can go off for it. The window, the web status, the metrics and the
// alarm watch all take these from here, so that they never tell different stories.

#include <cstdint>
#include <string>

#include "slots/SlotConfiguration.h"

// Worst news first among the states of a slot that should record.
enum class SlotState : uint8_t { Recording, Silent, NoInput, EncoderError, Stopped, Disabled };
constexpr int SLOT_STATE_COUNT = 6;

// The state's key in the web documents: "recording", "silent", "no-input", "encoder-error",
// "stopped", "disabled".
constexpr const char *SlotStateKey(SlotState state) noexcept {
  switch (state) {
    case SlotState::Recording:
      return "recording";
    case SlotState::Silent:
      return "silent";
    case SlotState::NoInput:
      return "no-input";
    case SlotState::EncoderError:
      return "encoder-error";
    case SlotState::Stopped:
      return "stopped";
    case SlotState::Disabled:
      return "disabled";
  }
  return "disabled";
}

// The alarms of a slot; each is a bit of TSlotInfo::active_alarms.
enum class SlotAlarm : uint8_t { Silence, Input, Encoder, Cleanup };
constexpr int SLOT_ALARM_COUNT = 4;

// The alarm's key in the web documents and the alarm command's TESSARET_EVENT: "silence",
// "input", "encoder", "cleanup".
constexpr const char *SlotAlarmKey(SlotAlarm alarm) noexcept {
  switch (alarm) {
    case SlotAlarm::Silence:
      return "silence";
    case SlotAlarm::Input:
      return "input";
    case SlotAlarm::Encoder:
      return "encoder";
    case SlotAlarm::Cleanup:
      return "cleanup";
  }
  return "silence";
}

constexpr unsigned SlotAlarmBit(SlotAlarm alarm) noexcept { return 1u << static_cast<unsigned>(alarm); }

// With SilenceAlarm off, a slot whose silence detection is on shows as silent after this long.
constexpr int SILENT_AFTER_SECONDS = 10;

// A slot's status at one moment, copied at once so that every reader sees one picture.
struct SlotSnapshot {
  SlotState state = SlotState::Disabled;
  TSlotSource source = TSlotSource::None;
  bool enabled = false;  // the Enabled switch (Start and Stop)
  // The line under the slot's name: "Disabled"; the device's name or "Error: %s" with the
  // input's error; a connected stream's title (its address before the first title) or the
  // stream's connection state ("Connecting...", "Reconnecting...", the connection's error).
  std::string input_text;
  bool input_error = false;        // input_text tells of a failing input (drawn in red)
  bool input_present = false;      // a device attached, or a stream connected
  bool may_record = false;         // a new file would start now: enabled, a source, a device when Soundcard
  bool recording = false;          // an encoder writes a file
  std::string error_text;          // the slot's ErrorText
  std::string encoder_error;       // ErrorText while the slot may record but writes no file, else empty
  std::string file_path;           // CurrentFile
  std::string file_name;           // CurrentFile relative to the slot's folder
  uint64_t file_ms = 0;            // milliseconds since the current file started (MsClock)
  bool silence_detection = false;  // SilenceThreshold below 0: ordinary audio counts as sound
  int silence_alarm = 0;           // SilenceAlarm, 0 or less: off
  uint64_t last_sound_tick = 0;    // LastSoundTick
  uint64_t silence_ms = 0;         // milliseconds since the last sound
};

// The state the other fields of a snapshot give: Disabled without a source; Stopped when not
// enabled; NoInput without a device or a connected stream; EncoderError when no file is
// written; Silent when detection is on and the silence has lasted SilenceAlarm seconds (or
// SILENT_AFTER_SECONDS with the alarm off); otherwise Recording.
SlotState ClassifySlot(const SlotSnapshot &s) noexcept;
