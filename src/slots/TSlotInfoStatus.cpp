// The slot's status as an operator sees it: one snapshot for the window, the web status, the
// metrics and the alarms.
#include <mutex>

#include "audio/devices/DeviceCatalogue.h"
#include "slots/TSlotInfo.h"

// Checks run in priority order and the first match wins. For example, a slot that is enabled, has
// input and is not recording is EncoderError even when it has also been silent long enough.
SlotState ClassifySlot(const SlotSnapshot &s) noexcept {
  if (s.source == TSlotSource::None) return SlotState::Disabled;
  if (!s.enabled) return SlotState::Stopped;
  if (!s.input_present) return SlotState::NoInput;
  if (!s.recording) return SlotState::EncoderError;
  // A silence_alarm of zero or less falls back to SILENT_AFTER_SECONDS. With silence_alarm 30, the
  // slot turns Silent once silence_ms reaches 30000.
  const int silent_after = s.silence_alarm > 0 ? s.silence_alarm : SILENT_AFTER_SECONDS;
  if (s.silence_detection && s.silence_ms >= static_cast<uint64_t>(silent_after) * 1000)
    return SlotState::Silent;
  return SlotState::Recording;
}

// The strings are copied together under Lock. The atomics are read afterwards without it, so they
// can be slightly newer than the strings.
SlotSnapshot TSlotInfo::Snapshot(uint64_t now) const {
  SlotSnapshot s;
  std::string connect_status, title, active_url;
  {
    std::lock_guard g{Lock};
    s.source = Source;
    s.error_text = ErrorText;
    s.file_path = CurrentFile;
    s.file_name = current_file_name;
    connect_status = ConnectStatus;
    title = CurrentTitle;
    active_url = ActiveURL;
  }
  s.enabled = Enabled.load();
  s.recording = IsRecording();
  // A device's name does not change while the program runs.
  TDeviceInfoWithClients *device = ActiveDevice.load();
  switch (s.source) {
    case TSlotSource::None:
      s.input_text = "Disabled";
      break;
    case TSlotSource::Soundcard:
      s.input_present = device != nullptr;
      s.input_text = device ? device->Name : "Error: " + s.error_text;
      break;
    case TSlotSource::Stream:
      s.input_present = UrlStream.load() != 0;
      // Before a connection exists, the connect status is shown. After that, the stream's title is
      // shown, or the URL while no title has come.
      s.input_text = !s.input_present ? connect_status : !title.empty() ? title : active_url;
      break;
  }
  s.input_error = s.source != TSlotSource::None && !s.input_present;
  // A stream slot may record even while it is disconnected; only a soundcard slot without a device
  // may not.
  s.may_record =
      s.enabled && s.source != TSlotSource::None && !(s.source == TSlotSource::Soundcard && !device);
  if (s.may_record && !s.recording) s.encoder_error = s.error_text;
  if (s.recording) {
    const uint64_t start = FileStartTick.load();
    // When now is not past start, the result is 0 rather than an unsigned wrap. With now 1000 and
    // start 1500, file_ms is 0.
    s.file_ms = now > start ? now - start : 0;
  }
  // Detection is on only while the threshold is negative.
  s.silence_detection = SilenceThreshold.load(std::memory_order_relaxed) < 0;
  s.silence_alarm = SilenceAlarm.load(std::memory_order_relaxed);
  s.last_sound_tick = LastSoundTick.load(std::memory_order_relaxed);
  s.silence_ms = now > s.last_sound_tick ? now - s.last_sound_tick : 0;
  // Classified last, because ClassifySlot reads the fields set above.
  s.state = ClassifySlot(s);
  return s;
}
