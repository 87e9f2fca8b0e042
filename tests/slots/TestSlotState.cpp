// The six states of a slot as the status page, the metrics and the alarms tell them.
#include <gtest/gtest.h>

#include "slots/SlotState.h"

namespace {

// Recording() builds a snapshot that classifies as Recording, so each case below changes only the
// few fields that bring in its one cause.
SlotSnapshot Recording() {
  SlotSnapshot s;
  s.source = TSlotSource::Soundcard;
  s.enabled = true;
  s.input_present = true;
  s.may_record = true;
  s.recording = true;
  return s;
}

// Each case expects the worst cause present to win: no source gives Disabled whatever else is set,
// and 60 s of silence with no input still gives NoInput, not Silent.
TEST(SlotState, ClassifiedWorstCauseFirst) {
  struct Case {
    const char *what;
    // Captureless lambdas convert to this plain function pointer, which keeps Case an aggregate
    // that the brace lists can fill.
    void (*change)(SlotSnapshot &);
    SlotState state;
  };
  const Case cases[] = {
      {"recording", [](SlotSnapshot &) {}, SlotState::Recording},
      {"no source, whatever else", [](SlotSnapshot &s) { s.source = TSlotSource::None; },
       SlotState::Disabled},
      {"stopped keeps its input", [](SlotSnapshot &s) { s.enabled = false, s.recording = false; },
       SlotState::Stopped},
      {"stopped without input", [](SlotSnapshot &s) { s.enabled = false, s.input_present = false; },
       SlotState::Stopped},
      {"stream not connected, file running",
       [](SlotSnapshot &s) { s.source = TSlotSource::Stream, s.input_present = false; }, SlotState::NoInput},
      {"device failed", [](SlotSnapshot &s) { s.input_present = false, s.recording = false; },
       SlotState::NoInput},
      {"encoder failed", [](SlotSnapshot &s) { s.recording = false; }, SlotState::EncoderError},
      // Silence counts only with detection on, from the alarm time, or 10 s with the alarm off.
      {"long silence, detection off", [](SlotSnapshot &s) { s.silence_ms = 3'600'000; },
       SlotState::Recording},
      {"9.9 s of silence, alarm off",
       [](SlotSnapshot &s) { s.silence_detection = true, s.silence_ms = 9'999; }, SlotState::Recording},
      {"10 s of silence, alarm off",
       [](SlotSnapshot &s) { s.silence_detection = true, s.silence_ms = 10'000; }, SlotState::Silent},
      {"below the alarm time",
       [](SlotSnapshot &s) { s.silence_detection = true, s.silence_alarm = 30, s.silence_ms = 29'999; },
       SlotState::Recording},
      {"at the alarm time",
       [](SlotSnapshot &s) { s.silence_detection = true, s.silence_alarm = 30, s.silence_ms = 30'000; },
       SlotState::Silent},
      {"silent and no input",
       [](SlotSnapshot &s) { s.silence_detection = true, s.silence_ms = 60'000, s.input_present = false; },
       SlotState::NoInput},
  };
  // Each case starts from a fresh Recording() snapshot, so no change carries over into the next
  // case.
  for (const Case &c : cases) {
    SlotSnapshot s = Recording();
    c.change(s);
    // c.what names the failing case in the failure message.
    EXPECT_EQ(ClassifySlot(s), c.state) << c.what;
  }
}

TEST(SlotState, KeysOfTheDocuments) {
  const char *states[] = {"recording", "silent", "no-input", "encoder-error", "stopped", "disabled"};
  // Each index from 0 to SLOT_STATE_COUNT-1 is cast to the enum, so states must list the keys in
  // the enum's order and hold at least that many entries.
  for (int i = 0; i < SLOT_STATE_COUNT; i++) EXPECT_STREQ(SlotStateKey(static_cast<SlotState>(i)), states[i]);
  const char *alarms[] = {"silence", "input", "encoder", "cleanup"};
  // The same holds for alarms against SLOT_ALARM_COUNT.
  for (int i = 0; i < SLOT_ALARM_COUNT; i++) EXPECT_STREQ(SlotAlarmKey(static_cast<SlotAlarm>(i)), alarms[i]);
}

}  // namespace
