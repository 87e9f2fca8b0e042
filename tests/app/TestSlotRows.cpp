// What a row of the slot list shows for each state of its slot, and the arithmetic of its
// meters: the scale, the fall per tick, the colours and the running time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AppTestDevices.h"
#include "SlotTestSupport.h"
#include "app/SlotRows.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/MsClock.h"

namespace {

using namespace std::chrono_literals;

// A meter box four rows from the top and 60 rows tall. Level 1.0 maps to TOP. Silence, NaN and
// levels under the scale's floor map to BOTTOM, the first row outside the box, so a bar drawn from
// MeterY + 1 is empty there.
constexpr int TOP = 4, BOTTOM = 64;  // a meter box as the rows draw it (bottom exclusive)

// MeterDecibels gives -999 for a level of zero instead of minus infinity. MeterPosition puts full
// scale at 1 and has a floor at -60 dB: 0.0005 is about -66 dB, so it gives 0. Levels over full
// scale give positions above 1.
TEST(SlotRows, MeterScale) {
  EXPECT_EQ(MeterDecibels(0), -999);
  EXPECT_DOUBLE_EQ(MeterDecibels(1), 0);
  EXPECT_NEAR(MeterDecibels(0.5), -6.02, 0.01);
  EXPECT_EQ(MeterPosition(0), 0);
  EXPECT_DOUBLE_EQ(MeterPosition(1), 1);
  EXPECT_EQ(MeterPosition(0.0005), 0) << "below -60 dB";
  EXPECT_GT(MeterPosition(2), 1);

  struct Case {
    double level;
    int y;
  };
  // 0.5 lies about 6 dB down, a tenth of the 60 dB range, and a tenth of the box's 60 rows below
  // TOP gives row 10. A level of 0.001 is exactly -60 dB and already lands at BOTTOM.
  const Case cases[] = {
      {1.0, TOP},
      {0.0, BOTTOM},
      {0.5, 10},
      {0.001, BOTTOM},
      {std::numeric_limits<double>::quiet_NaN(), BOTTOM},
  };
  // The NaN case checks that an undefined level draws an empty bar.
  for (const auto &c : cases) EXPECT_EQ(MeterY(c.level, TOP, BOTTOM), c.y) << c.level;
  // About 1 dB over full scale reaches the box's top edge; more draws the bar above it.
  EXPECT_GE(MeterY(std::pow(10, 0.9 / 20), TOP, BOTTOM) + 1, TOP);
  EXPECT_LT(MeterY(std::pow(10, 1.5 / 20), TOP, BOTTOM) + 1, TOP);
  // MeterY does not hold its result inside the box, so an infinite level lands above TOP.
  EXPECT_LT(MeterY(std::numeric_limits<double>::infinity(), TOP, BOTTOM), TOP);

  // NominalMark turns a nominal level in dB into a linear mark, 10^(dB/20): 0 dB gives 1.0 and -12
  // dB gives about 0.2512. -100 gives exactly 0, while -99 still gives a small positive mark.
  EXPECT_EQ(NominalMark(0), 1.0f);
  EXPECT_NEAR(NominalMark(-12), 0.2512, 0.0001);
  EXPECT_EQ(NominalMark(-99) > 0, true);
  EXPECT_EQ(NominalMark(-100), 0.0f);
  // With mark 0 the mark line falls just below the meter.
  EXPECT_EQ(MeterY(NominalMark(-100), TOP, BOTTOM) + 1, BOTTOM + 1);

  // BarColour compares a level with the mark. A level at or under the mark is green, above the
  // mark but not over 1.0 is orange, and over 1.0 is red whatever the mark. With mark 0, any sound
  // at all is orange.
  struct Colour {
    double level, mark;
    MeterColour colour;
  };
  const Colour colours[] = {
      {0.5, 1.0, MeterColour::Green},   {1.0, 1.0, MeterColour::Green},  {1.01, 1.0, MeterColour::Red},
      {0.3, 0.25, MeterColour::Orange}, {0.2, 0.25, MeterColour::Green}, {0.001, 0.0, MeterColour::Orange},
      {1.5, 0.25, MeterColour::Red},
  };
  for (const auto &c : colours) EXPECT_EQ(BarColour(c.level, c.mark), c.colour) << c.level << " " << c.mark;
}

// LevelDecay(ms) is the factor one tick multiplies the shown level by, so that it falls 20 dB per
// 1.5 s. At 250 ms that is about -3.33 dB per tick.
TEST(SlotRows, AMeterFallsFromFullScaleToTheBottomIn4Point5Seconds) {
  const int interval_ms = 250;
  const float decay = LevelDecay(interval_ms);
  EXPECT_NEAR(20 * std::log10(decay), -20.0 * 0.25 / 1.5, 1e-4);
  float level = 1.0f;
  int ticks = 0;
  // Counts ticks until the bar is empty. The 100-tick cap ends the loop if the decay ever stops
  // the fall. 60 dB at 3.33 dB per tick takes 18 ticks, which is 4500 ms.
  while (MeterY(level, TOP, BOTTOM) < BOTTOM && ticks < 100) {
    level *= decay;
    ticks++;
  }
  EXPECT_EQ(ticks * interval_ms, 4500);
  EXPECT_EQ(LevelDecay(0), 1.0f) << "no interval, no fall (and no division by zero)";
  // 1500 ms is one whole 20 dB step, a factor of 0.1.
  EXPECT_NEAR(LevelDecay(1500), 0.1f, 1e-6);
}

// ElapsedText drops the milliseconds and shows hours modulo 24. 25 hours shows 01:00:00, and 100
// days plus 5 s shows 00:00:05. The ULL keeps 100 * 86'400'000 from overflowing int.
TEST(SlotRows, RunningTimeWrapsAfter24Hours) {
  struct Case {
    uint64_t ms;
    const char *text;
  };
  const Case cases[] = {
      {0, "00:00:00"},
      {999, "00:00:00"},
      {61'000, "00:01:01"},
      {86'399'999, "23:59:59"},
      {25 * 3'600'000, "01:00:00"},
      {100 * 86'400'000ULL + 5000, "00:00:05"},
  };
  for (const auto &c : cases) EXPECT_EQ(ElapsedText(c.ms), c.text) << c.ms;
}

// Each test builds one slot from its own settings through SlotFixture, opens the slot's input and
// reads the row the list would show for it.
class SlotRowStates : public testing::Test {
 protected:
  // The settings are set on the fixture before Make, so the slot is created with them. OpenInput
  // runs before the row is taken, so the row reflects the input's state.
  TSlotInfo &Make(const std::vector<std::pair<std::string, std::string>> &settings) {
    for (const auto &[key, value] : settings) fixture.Set(key, value);
    TSlotInfo &slot = fixture.Make();
    slot.OpenInput();
    return slot;
  }
  // Row passes zero shown levels and the current time, so only the texts, the icon and the mark
  // matter in the tests that use it.
  static SlotRow Row(const TSlotInfo &slot) { return TakeSlotRow(slot, MsClock(), 0, 0, LevelDecay(250)); }
  // Returns the key of the catalogue item with that name, or empty if the catalogue has none.
  // Tests that need the device assert that the key is non-empty first.
  static std::string Silence() {
    int item = DeviceItemNamed("WDM: Tessaret Silence");
    return item >= 0 ? DeviceList()[item].key : "";
  }

  SlotFixture fixture;
};

// A slot with no Source setting shows Disabled as its input, with no file, elapsed time or status.
TEST_F(SlotRowStates, ADisabledSlot) {
  SlotRow row = Row(Make({{"Name", "Off air"}}));
  EXPECT_EQ(row.Name, "Off air");
  EXPECT_EQ(row.Input, "Disabled");
  EXPECT_FALSE(row.InputError);
  EXPECT_EQ(row.Icon, RowIcon::Disabled);
  EXPECT_EQ(row.File + row.Elapsed + row.Status, "");
  EXPECT_EQ(row.Mark, 1.0f) << "nominal level 0: the mark at full scale";
}

// An empty device key and a key that names no listed device give different messages. Destroy ends
// each round, so the next Make builds a new slot.
TEST_F(SlotRowStates, InputErrorsInRed) {
  for (const auto &[device, text] :
       {std::pair{"", "Error: No device selected"}, {"WDM:999", "Error: Invalid device"}}) {
    SlotRow row = Row(Make({{"Source", "Soundcard"}, {"Device", device}}));
    EXPECT_EQ(row.Input, text);
    EXPECT_TRUE(row.InputError);
    EXPECT_EQ(row.Icon, RowIcon::Error);
    EXPECT_EQ(row.File + row.Elapsed + row.Status, "") << "no file line without an input";
    fixture.Destroy();
  }
}

// With Enabled off on a working device, the input is shown, the status says the encoder is stopped
// and the icon is Disabled. NominalLevel -12 gives the same 0.2512 mark as in MeterScale.
TEST_F(SlotRowStates, ADeviceSlotStoppedRecordingAndFailing) {
  ASSERT_NE(Silence(), "");
  TSlotInfo &slot =
      Make({{"Source", "Soundcard"}, {"Device", Silence()}, {"Enabled", "off"}, {"NominalLevel", "-12"}});
  SlotRow stopped = Row(slot);
  EXPECT_EQ(stopped.Input, "WDM: Tessaret Silence");
  EXPECT_FALSE(stopped.InputError);
  EXPECT_EQ(stopped.Status, "Encoder stopped");
  EXPECT_FALSE(stopped.StatusError);
  EXPECT_EQ(stopped.Icon, RowIcon::Disabled);
  EXPECT_NEAR(stopped.Mark, 0.2512f, 0.0001f);

  slot.SetEnabled(true);
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  // 3'725'000 ms past FileStartTick is 1 h 2 min 5 s, so Elapsed reads 01:02:05. A decay of 1
  // leaves the shown levels as they are.
  SlotRow recording = TakeSlotRow(slot, slot.FileStartTick + 3'725'000, 0, 0, 1);
  EXPECT_EQ(recording.File, slot.GetCurrentFile());
  EXPECT_EQ(recording.Elapsed, "01:02:05");
  EXPECT_EQ(recording.Status, "");
  EXPECT_EQ(recording.Icon, RowIcon::Ok);

  // An encoder program that cannot run: the file ends and the row says why, in red.
  slot.EncoderFilename = fixture.dir / "no-such-encoder";
  // NewFile starts a file with an encoder program that does not exist. The wait ends once
  // recording stops or CheckEncoder returns true.
  slot.NewFile();
  ASSERT_TRUE(WaitUntil([&] { return !slot.IsRecording() || slot.CheckEncoder(); }, 10s));
  SlotRow failed = Row(slot);
  EXPECT_EQ(failed.Input, "WDM: Tessaret Silence");
  EXPECT_TRUE(failed.Status.starts_with("Encoder error: ")) << failed.Status;
  EXPECT_GT(failed.Status.size(), std::string("Encoder error: ").size());
  EXPECT_TRUE(failed.StatusError);
  EXPECT_EQ(failed.Icon, RowIcon::Error);
  EXPECT_EQ(failed.Elapsed, "");
}

// Nothing is expected to listen on port 1 of the loopback address. The wait lasts until a connect
// status text appears, and the row then shows that text as its input, in red.
TEST_F(SlotRowStates, AStreamThatCannotConnectShowsItsStatusInRed) {
  TSlotInfo &slot = Make({{"Source", "Stream"}, {"StreamURL", "http://127.0.0.1:1/live.mp3"}});
  ASSERT_TRUE(WaitUntil([&] { return !slot.GetConnectStatus().empty(); }, 10s));
  SlotRow row = Row(slot);
  EXPECT_EQ(row.Input, slot.GetConnectStatus());
  EXPECT_TRUE(row.InputError);
  EXPECT_EQ(row.Icon, RowIcon::Error);
  EXPECT_EQ(row.File + row.Status, "");
}

// The tone is fed at 0.5 in real time. Waiting until PeakLeft passes 0.45 makes sure a peak has
// been measured before any row is taken.
TEST_F(SlotRowStates, PeaksShowAtOnceAndThenFall) {
  TSlotInfo &slot = Make({});
  ToneFeeder tone(slot, 44100);
  tone.StartRealTime(0.5f);
  ASSERT_TRUE(WaitUntil([&] { return slot.PeakLeft.load() > 0.45f; }, 10s));
  // A new peak above what the row shows replaces it at once ...
  SlotRow row = TakeSlotRow(slot, MsClock(), 0.1f, 0.1f, LevelDecay(250));
  EXPECT_NEAR(row.Left, 0.5f, 0.05f);
  EXPECT_NEAR(row.Right, 0.5f, 0.05f);
  // ... while a shown level above the peak falls by one tick's factor.
  row = TakeSlotRow(slot, MsClock(), 1.0f, 1.0f, LevelDecay(250));
  // A shown level of 1.0 times one tick's factor is the factor itself, since the peak of 0.5 is
  // lower.
  EXPECT_FLOAT_EQ(row.Left, LevelDecay(250));
  tone.Stop();
}

}  // namespace
