#include "app/ConfigurationWebHost.h"

#include <stdexcept>

WebSlotStatus ConfigurationWebHost::SlotStatus(int index) const {
  if (index < 0 || index >= SlotCount()) throw std::out_of_range("slot " + std::to_string(index));
  // The records change only on the main thread, and only Enabled (by remote start and
  // stop), which is not read here.
  const LoggerSlot &slot = *slots[index];
  WebSlotStatus status;
  status.Name = slot.Name;
  switch (slot.Source) {
    case TSlotSource::None:
      break;
    case TSlotSource::Soundcard:
      status.Source = "Error";  // no device is open without the audio chain
      break;
    case TSlotSource::Stream:
      status.Source = slot.StreamURL;
      break;
  }
  status.Folder = slot.Folder;
  return status;
}

void ConfigurationWebHost::PostSlotMessage(unsigned message, int wparam) noexcept {
  try {
    if (post) post(message, wparam);
  } catch (...) {
    // A message that cannot be posted is lost like a dropped request; the server goes on.
  }
}
