// The alarm watch driven through time by hand: each alarm goes on once and off once, with the
// seconds it lasted, and stopping a slot ends what it means no more.
#include <gtest/gtest.h>

#include "app/SlotAlarms.h"

namespace {

// A slot recording from a device, silence detection on, alarm after 30 s; the clock starts at
// 1,000,000 ms, the last sound at the start.
class Alarms : public ::testing::Test {
 protected:
  Alarms() {
    s.source = TSlotSource::Soundcard;
    s.enabled = true;
    s.input_present = true;
    s.may_record = true;
    s.recording = true;
    s.silence_detection = true;
    s.silence_alarm = 30;
    s.last_sound_tick = now;
    s.input_text = "Line 1";
  }
  // The watch at now + ms (the snapshot's silence follows the clock).
  std::vector<AlarmEvent> At(uint64_t ms, SpaceCheck space = {}) {
    now = START + ms;
    s.silence_ms = now - s.last_sound_tick;
    return watch.Update(0, s, space, now);
  }
  static std::string Texts(const std::vector<AlarmEvent> &events) {
    std::string t;
    for (const AlarmEvent &e : events)
      t += std::string(SlotAlarmKey(e.alarm)) + (e.begin ? "+" : "-") + std::to_string(e.seconds) + " " +
           e.text + "|";
    return t;
  }

  static constexpr uint64_t START = 1'000'000;
  uint64_t now = START;
  SlotSnapshot s;
  SlotAlarms watch{1};
};

TEST_F(Alarms, SilenceOnceAndSoundAgainOnce) {
  EXPECT_EQ(Texts(At(0)), "");
  EXPECT_EQ(Texts(At(29'999)), "");
  EXPECT_EQ(Texts(At(30'000)), "silence+30 Silence for 30 seconds|");
  EXPECT_EQ(watch.Active(0), SlotAlarmBit(SlotAlarm::Silence));
  EXPECT_EQ(Texts(At(31'000)), "");
  EXPECT_EQ(Texts(At(95'000)), "");
  // Sound at 95.5 s, seen at the next tick.
  s.last_sound_tick = START + 95'500;
  EXPECT_EQ(Texts(At(95'750)), "silence-95 Sound again after 95 seconds|");
  EXPECT_EQ(watch.Active(0), 0u);
  // Sound goes on: nothing; silence again counts from the last sound.
  s.last_sound_tick = START + 100'000;
  EXPECT_EQ(Texts(At(100'000)), "");
  EXPECT_EQ(Texts(At(129'000)), "");
  EXPECT_EQ(Texts(At(130'000)), "silence+30 Silence for 30 seconds|");
}

TEST_F(Alarms, SilenceNeedsDetectionAnAlarmTimeAndTheInput) {
  s.silence_detection = false;
  EXPECT_EQ(Texts(At(3'600'000)), "");
  s.silence_detection = true;
  s.silence_alarm = 0;
  EXPECT_EQ(Texts(At(3'600'001)), "");
  // With the input lost the silence is the input's alarm, not this one.
  s.silence_alarm = 30;
  s.input_present = false;
  s.input_text = "Error: Invalid device";
  EXPECT_EQ(Texts(At(3'600'002)), "");
  EXPECT_EQ(Texts(At(3'630'002)), "input+30 Input lost for 30 seconds: Error: Invalid device|");
}

TEST_F(Alarms, InputLostForTheAlarmTimeAndBack) {
  s.source = TSlotSource::Stream;
  s.silence_detection = false;
  s.input_present = false;
  s.input_text = "Connecting...";
  EXPECT_EQ(Texts(At(0)), "");
  // Short drops (a reconnect) raise nothing and start the count anew.
  s.input_present = true;
  EXPECT_EQ(Texts(At(20'000)), "");
  s.input_present = false;
  s.input_text = "Reconnecting...";
  EXPECT_EQ(Texts(At(21'000)), "");
  EXPECT_EQ(Texts(At(50'999)), "");
  EXPECT_EQ(Texts(At(51'000)), "input+30 Input lost for 30 seconds: Reconnecting...|");
  EXPECT_EQ(Texts(At(60'000)), "");
  s.input_present = true;
  EXPECT_EQ(Texts(At(62'500)), "input-41 Input back after 41 seconds|");
}

TEST_F(Alarms, EncoderFailureAtOnceUntilAFileIsWritten) {
  s.recording = false;
  s.encoder_error = "cannot start \"lame\": No such file or directory";
  EXPECT_EQ(Texts(At(0)), "encoder+0 Encoder failed: cannot start \"lame\": No such file or directory|");
  EXPECT_EQ(Texts(At(10'000)), "");
  s.recording = true;
  s.encoder_error.clear();
  EXPECT_EQ(Texts(At(12'000)), "encoder-12 Encoder running again after 12 seconds|");
  // A device that is missing is no encoder failure: nothing may record.
  s.recording = false;
  s.may_record = false;
  s.input_present = false;
  EXPECT_EQ(Texts(At(13'000)), "");
}

TEST_F(Alarms, StoppingEndsTheSlotsAlarms) {
  s.recording = false;
  EXPECT_EQ(Texts(At(0)), "encoder+0 No file is being written|");
  EXPECT_EQ(Texts(At(40'000)), "silence+40 Silence for 40 seconds|");
  s.enabled = false;
  s.may_record = false;
  EXPECT_EQ(Texts(At(45'000)),
            "silence-45 Silence alarm ended after 45 seconds: the slot was stopped|"
            "encoder-45 Encoder alarm ended after 45 seconds: the slot was stopped|");
  EXPECT_EQ(Texts(At(500'000)), "");
  EXPECT_EQ(watch.Active(0), 0u);
}

TEST_F(Alarms, CleanupJudgedOnlyWhenMeasured) {
  SpaceCheck short_of_space{true, true, int64_t{3} << 29, 5};
  SpaceCheck enough{true, false, int64_t{6} << 30, 5};
  EXPECT_EQ(Texts(At(0, short_of_space)), "cleanup+0 Cleanup cannot make room: 1.5 GiB free, 5 GiB wanted|");
  // Not measured: the state stays as it was.
  EXPECT_EQ(Texts(At(1'000)), "");
  EXPECT_EQ(Texts(At(2'000, short_of_space)), "");
  EXPECT_EQ(watch.Active(0), SlotAlarmBit(SlotAlarm::Cleanup));
  // A stopped slot's disk is still full.
  s.enabled = false;
  s.recording = false;
  s.may_record = false;
  EXPECT_EQ(Texts(At(3'000)), "");
  EXPECT_EQ(Texts(At(7'000, enough)), "cleanup-7 Enough free space again after 7 seconds|");
}

TEST_F(Alarms, SlotsAreWatchedApart) {
  SlotAlarms two{2};
  s.recording = false;
  EXPECT_EQ(two.Update(1, s, {}, START).size(), 1u);
  EXPECT_EQ(two.Active(0), 0u);
  EXPECT_EQ(two.Active(1), SlotAlarmBit(SlotAlarm::Encoder));
}

}  // namespace
