#include "app/SlotController.h"

#include <cmath>
#include <exception>

#include "base/DateTime.h"
#include "base/MsClock.h"
#include "base/UrgentScheduling.h"

ControllerClock ControllerClock::System() { return {NowDateTime, MsClock}; }

double TimeSlotStart(double now, double time_slot_days) noexcept {
  return static_cast<double>(static_cast<int64_t>(std::trunc(now / time_slot_days))) * time_slot_days;
}

double TimeSlotDaysFromMinutes(int minutes) noexcept { return (minutes > 0 ? minutes : 60) / 1440.0; }

SlotController::SlotController(std::vector<ControlledSlot *> _slots, double _time_slot_days,
                               ControllerClock _clock)
    : slot_list(std::move(_slots)),
      time_slot_days(_time_slot_days),
      clock(std::move(_clock)),
      restart(slot_list.size()) {}

void SlotController::Buttons() {
  if (UpdateButtons) UpdateButtons();
}

void SlotController::Tick() {
  const uint64_t now = clock.Ms();
  for (ControlledSlot *slot : slot_list) slot->CheckInput(now);
  WatchEncoders();
  const double local_now = clock.LocalNow();
  double start = TimeSlotStart(local_now, time_slot_days);
  if (start != last_time_slot_start) {
    last_time_slot_start = start;
    // A cut gives back what was prepared for another moment (a clock that jumped): the next
    // boundary is prepared for anew.
    prepared_for = 0;
    Boundary();
    return;
  }
  // The next boundary as the tick that reaches it will compute it.
  const double next = TimeSlotStart(start + 1.5 * time_slot_days, time_slot_days);
  if (next != prepared_for && (next - local_now) * 86400.0 <= PREPARE_AHEAD_SECONDS) {
    prepared_for = next;
    for (ControlledSlot *slot : slot_list)
      if (!slot->NoAutoRotate()) slot->PrepareNextFile(next);
  }
}

void SlotController::Boundary() {
  {
    // Every slot's cut within moments of the first, however many encoder programs wake
    // meanwhile; the cleanups by space after them wait their turn as before.
    UrgentScheduling urgent;
    for (ControlledSlot *slot : slot_list) {
      if (!slot->NoAutoRotate()) slot->NewFile();
      // A cleanup's database failure ends that slot's cleanup; it must not end the tick.
      try {
        slot->CleanupByAge();
      } catch (const std::exception &e) {
        slot->Log(std::string("Cleanup error: ") + e.what());
      }
      Buttons();
    }
  }
  // Passes: each deletes at most one recording, of the lowest-numbered slot short of
  // space; a pass that deletes nothing ends the cleanup.
  for (bool deleted = true; deleted;) {
    deleted = false;
    for (ControlledSlot *slot : slot_list) {
      try {
        deleted = slot->CleanupBySpace();
      } catch (const std::exception &e) {
        slot->Log(std::string("Cleanup error: ") + e.what());
        deleted = false;
      }
      if (deleted) break;
    }
  }
}

void SlotController::BackOff(Restart &r, uint64_t now) {
  r.pending = true;
  r.due = now + r.wait;
  r.wait = std::min(r.wait * 2, RESTART_MAX_MS);
}

void SlotController::WatchEncoders() {
  const uint64_t now = clock.Ms();
  for (size_t i = 0; i < slot_list.size(); i++) {
    ControlledSlot *slot = slot_list[i];
    Restart &r = restart[i];
    // An encoder that has worked a minute since the last restart shows the trouble is over.
    const bool settled = !r.restarted || now - r.restarted_at >= RESTART_RESET_MS;
    if (slot->HasFile() && slot->CheckEncoder()) {
      // A single death costs no audio: the slot keeps it, and the new file, started at once,
      // takes it. Repeated quick deaths wait, twice as long each time, up to the longest.
      if (settled) {
        r.wait = RESTART_FIRST_MS;
        r.pending = false;
        r.restarted = true;
        r.restarted_at = now;
        slot->Log("Restarting the encoder at once");
        slot->RestartFile();
      } else {
        BackOff(r, now);
      }
      Buttons();
      continue;
    }
    if (slot->HasFile() && settled) r.wait = RESTART_FIRST_MS;
    if (!r.pending) {
      // A cut, a start, the dialog or a restart could not start an encoder.
      if (!slot->HasFile() && slot->Enabled() && slot->AwaitingFile()) BackOff(r, now);
      continue;
    }
    if (slot->HasFile() || !slot->Enabled()) {
      // A boundary, a start or the dialog started a file, or the slot was stopped.
      r.pending = false;
      continue;
    }
    if (now >= r.due) {
      r.pending = false;
      r.restarted = true;
      r.restarted_at = now;
      slot->RestartFile();
      Buttons();
    }
  }
}

void SlotController::SlotStart(int wparam) {
  if (wparam < 0 || wparam >= SlotCount()) return;
  slot_list[wparam]->SetEnabled(true);
  Buttons();
}

void SlotController::SlotStop(int wparam) {
  if (wparam < 0 || wparam >= SlotCount()) return;
  slot_list[wparam]->SetEnabled(false);
  Buttons();
}

void SlotController::ApplySettings(int index, bool input_changed, bool encoder_changed) {
  if (index < 0 || index >= SlotCount()) return;
  ControlledSlot *slot = slot_list[index];
  if (input_changed) slot->OpenInput();
  if (encoder_changed || !slot->HasFile()) slot->NewFile();
  Buttons();
}
