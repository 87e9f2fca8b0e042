/*
 * Adapts a TSlotInfo to the ControlledSlot calls by forwarding each one to the slot. NoAutoRotate
 * and Enabled read their fields under the slot's Lock. NewFile and SetEnabled catch a
 * std::exception and pass its text to the slot's Log instead of letting it out.
 */
#include "app/TSlotControl.h"

#include <exception>
#include <mutex>

#include "slots/TSlotInfo.h"

bool TSlotControl::NoAutoRotate() const {
  std::lock_guard g{slot.Lock};
  return slot.NoAutoRotate;
}

bool TSlotControl::Enabled() const {
  std::lock_guard g{slot.Lock};
  return slot.Enabled;
}

bool TSlotControl::HasFile() const { return slot.IsRecording(); }

bool TSlotControl::AwaitingFile() const { return slot.AwaitingFile(); }

void TSlotControl::NewFile() {
  try {
    slot.NewFile();
  } catch (const std::exception &e) {
    slot.Log(e.what());
  }
}

void TSlotControl::PrepareNextFile(double cut_time) { slot.PrepareNextFile(cut_time); }

void TSlotControl::RestartFile() {
  // The restart is counted before NewFile, so it still counts when the new file fails and is only
  // logged. Relaxed order makes the increment atomic without ordering any other slot state.
  slot.encoder_restarts.fetch_add(1, std::memory_order_relaxed);
  NewFile();
}

void TSlotControl::OpenInput() { slot.OpenInput(); }

void TSlotControl::SetEnabled(bool value) {
  try {
    slot.SetEnabled(value);
  } catch (const std::exception &e) {
    slot.Log(e.what());
  }
}

void TSlotControl::CleanupByAge() { slot.CleanupByAge(); }

bool TSlotControl::CleanupBySpace() { return slot.CleanupBySpace(); }

bool TSlotControl::CheckEncoder() { return slot.CheckEncoder(); }

void TSlotControl::CheckInput(uint64_t now) { slot.CheckInput(now); }

void TSlotControl::Log(const std::string &text) { slot.Log(text); }
