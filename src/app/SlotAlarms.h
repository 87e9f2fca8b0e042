#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "slots/SlotState.h"

// One alarm going on or off.
struct AlarmEvent {
  SlotAlarm alarm = SlotAlarm::Silence;
  bool begin = true;
  // On: how long the condition has lasted (0 for encoder and cleanup). Off: how long it
  // lasted in all.
  int seconds = 0;
  std::string text;  // the log line, without the slot's name
};

// The free-space measurement the watch may get at a tick.
struct SpaceCheck {
  bool checked = false;  // measured at this tick (after a cleanup, or while the alarm is on)
  bool short_of_space = false;
  int64_t free_bytes = -1;
  int cleanup_space_gib = 0;
};

// The alarm watch: follows each slot's snapshots from tick to tick and says when an alarm
// goes on and when it goes off, each once:
// - silence: a slot that should record, with its input and silence detection on, has been
//   silent for SilenceAlarm seconds ("Silence for %d seconds"); off when sound comes back
//   ("Sound again after %d seconds");
// - input: a slot that should record has had no device or no connected stream for
//   SilenceAlarm seconds; off when the input is back;
// - encoder: a slot that may record writes no file (the encoder could not start or died);
//   off when a file is written again;
// - cleanup: after a cleanup the slot's volume still has less free space than CleanupSpace;
//   off when it has enough again.
// With SilenceAlarm 0 (or less) the silence and input alarms are off. Stopping a slot ends its
// silence, input and encoder alarms. Main thread; no clock of its own (tests drive it).
class SlotAlarms {
 public:
  explicit SlotAlarms(size_t slot_count) : watches(slot_count) {}

  // Compares slot index's snapshot, taken at the MsClock time now, with what the watch saw
  // before; returns the alarms that went on or off, in the order silence, input, encoder,
  // cleanup.
  std::vector<AlarmEvent> Update(size_t index, const SlotSnapshot &s, const SpaceCheck &space, uint64_t now);
  // The alarms that are on for slot index, as bits of SlotAlarmBit.
  unsigned Active(size_t index) const { return watches.at(index).active; }

 private:
  struct Watch {
    unsigned active = 0;
    uint64_t silence_from = 0;  // LastSoundTick when the silence alarm went on
    bool input_lost = false;
    uint64_t input_lost_since = 0;
    uint64_t encoder_since = 0;
    uint64_t cleanup_since = 0;
  };
  std::vector<Watch> watches;
};
