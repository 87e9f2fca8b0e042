#include "app/SlotWebHost.h"

#include "audio/devices/DeviceCatalogue.h"
#include "base/Sqlite.h"
#include "slots/TSlotInfo.h"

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
  return s;
}

SqliteDb SlotWebHost::OpenSlotDatabase(int index) const { return slot_list.at(index)->OpenDatabase(); }

void SlotWebHost::PostSlotMessage(unsigned message, int wparam) noexcept {
  try {
    if (post) post(message, wparam);
  } catch (...) {
    // Posting never fails the request; a lost command shows as an unchanged state.
  }
}
