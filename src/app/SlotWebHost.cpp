/*
 * Answers the web service's questions about slots by reading each TSlotInfo in the list it was
 * given. SlotStatus collects texts, counters and a timed snapshot into one WebSlotStatus. The
 * other methods give free space, the program version and the slot database, and forward commands
 * through post. Slots are looked up with at(), so an index out of range throws std::out_of_range.
 */
#include "app/SlotWebHost.h"

#include "app/Version.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/MsClock.h"
#include "base/Sqlite.h"
#include "slots/TSlotInfo.h"

// Maps the source kind to the text the status shows; a sound card with no open device shows
// "Error".
std::string SlotSourceText(const TSlotInfo &slot) {
  switch (slot.Source) {
    case TSlotSource::None:
      return "";
    case TSlotSource::Soundcard: {
      // A device's name does not change while the program runs.
      TDeviceInfoWithClients *device = slot.ActiveDevice.load();
      return device ? device->Name : "Error";
    }
    case TSlotSource::Stream:
      return slot.GetStreamURL();
  }
  return "";
}

WebSlotStatus SlotWebHost::SlotStatus(int index) const {
  const TSlotInfo &slot = *slot_list.at(index);
  WebSlotStatus s;
  s.Name = slot.GetName();
  s.Source = SlotSourceText(slot);
  s.Recording = slot.IsRecording();
  s.LastSoundTick = slot.LastSoundTick;
  s.LastTitleTick = slot.LastTitleTick;
  s.CurrentTitle = slot.GetCurrentTitle();
  s.PeakLeft = slot.PeakLeft;
  s.PeakRight = slot.PeakRight;
  slot.GetCurrentRecording(s.CurrentRecordingId, s.FileSeconds);
  s.Folder = slot.GetFolder();
  {
    // The settings dialog changes the encoder settings under the slot's Lock.
    std::lock_guard g{slot.Lock};
    s.Format = FormatText(slot.Format);
    s.Bitrate = slot.Bitrate;
    s.Samplerate = slot.ActiveSamplerate;
    s.Mode = ModeText(slot.Mode);
    s.EncoderOptions = slot.EncoderOptions;
    s.EncoderFilename = slot.EncoderFilename;
  }
  s.CueSheet = slot.CueSheet;

  const SlotSnapshot snapshot = slot.Snapshot(MsClock());
  s.State = snapshot.state;
  s.InputText = snapshot.input_text;
  s.InputError = snapshot.input_error;
  s.EncoderError = snapshot.encoder_error;
  s.FileName = snapshot.file_name;
  // Whole seconds, truncated: a file_ms of 1999 gives 1.
  s.FileElapsed = snapshot.file_ms / 1000;
  s.SilenceDetection = snapshot.silence_detection;
  s.SilenceAlarm = snapshot.silence_alarm;
  // Relaxed reads: each counter is current on its own, but the counters are not consistent with
  // one another.
  s.Alarms = slot.active_alarms.load(std::memory_order_relaxed);
  s.FramesLost = slot.LostFrames.load(std::memory_order_relaxed);
  s.EncodedBytes = slot.encoded_bytes.load(std::memory_order_relaxed);
  s.FilesStarted = slot.files_started.load(std::memory_order_relaxed);
  s.EncoderRestarts = slot.encoder_restarts.load(std::memory_order_relaxed);
  s.StreamReconnects = slot.stream_reconnects.load(std::memory_order_relaxed);
  return s;
}

int64_t SlotWebHost::FolderFreeBytes(int index) const {
  const TSlotInfo &slot = *slot_list.at(index);
  const std::string folder = slot.GetFolder();
  // A FreeSpaceQuery set on the slot takes the place of the file-system query.
  return slot.FreeSpaceQuery ? slot.FreeSpaceQuery(folder) : FreeBytesAvailable(folder);
}

std::string SlotWebHost::ProgramVersion() const {
  int major = 0, minor = 0, release = 0, build = 0;
  if (!GetFileVersion(major, minor, release, build)) return {};
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) + "." +
         std::to_string(build);
}

SqliteDb SlotWebHost::OpenSlotDatabase(int index) const { return slot_list.at(index)->OpenDatabase(); }

void SlotWebHost::PostSlotMessage(unsigned message, int wparam) noexcept {
  try {
    // With no post function set, the command is dropped.
    if (post) post(message, wparam);
  } catch (...) {
    // Posting never fails the request; a lost command shows as an unchanged state.
  }
}
