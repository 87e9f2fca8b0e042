// Levels and silence: LevelDSP called with the blocks the mixer would hand it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "SlotTestSupport.h"
#include "base/MsClock.h"

namespace {

// A block of frames with a constant left and right magnitude (signs alternate, so the
// magnitude, not the value, must count).
std::vector<float> Block(size_t frames, float left, float right) {
  std::vector<float> b(frames * 2);
  for (size_t i = 0; i < frames; i++) {
    float sign = i % 2 ? -1.0f : 1.0f;
    b[2 * i] = sign * left;
    b[2 * i + 1] = -sign * right;
  }
  return b;
}

void Feed(TSlotInfo &slot, std::vector<float> &block, DWORD bytes) {
  TSlotInfo::LevelDSP(0, slot.Mixer, block.data(), bytes, &slot);
}
void Feed(TSlotInfo &slot, std::vector<float> &block) {
  Feed(slot, block, static_cast<DWORD>(block.size() * sizeof(float)));
}

TEST(LevelToDB, Values) {
  EXPECT_EQ(TSlotInfo::LevelToDB(0.0f), -200.0f);
  EXPECT_FLOAT_EQ(TSlotInfo::LevelToDB(1.0f), 0.0f);
  EXPECT_NEAR(TSlotInfo::LevelToDB(0.1f), -20.0f, 1e-4);
  EXPECT_NEAR(TSlotInfo::LevelToDB(0.5f), -6.0206f, 1e-4);
  EXPECT_NEAR(TSlotInfo::LevelToDB(2.0f), 6.0206f, 1e-4);
}

class Levels : public ::testing::Test {
 protected:
  // Makes the slot with a threshold and moves its silence clock far into the past, so that
  // a block that counts as sound shows as a new LastSoundTick.
  TSlotInfo &Make(int threshold) {
    f.Set("SilenceThreshold", std::to_string(threshold));
    TSlotInfo &slot = f.Make();
    slot.LastSoundTick = 1;
    return slot;
  }
  bool Sound(TSlotInfo &slot) {
    bool sound = slot.LastSoundTick.load() != 1;
    slot.LastSoundTick = 1;
    return sound;
  }
  SlotFixture f;
};

TEST_F(Levels, PeaksPerChannelOfThisBlockAlone) {
  TSlotInfo &slot = Make(0);
  auto loud = Block(509, 0.5f, 0.25f);
  Feed(slot, loud);
  EXPECT_FLOAT_EQ(slot.PeakLeft.load(), 0.5f);
  EXPECT_FLOAT_EQ(slot.PeakRight.load(), 0.25f);
  // No hold: a quieter block replaces the peaks.
  auto quiet = Block(509, 0.01f, 0.02f);
  Feed(slot, quiet);
  EXPECT_FLOAT_EQ(slot.PeakLeft.load(), 0.01f);
  EXPECT_FLOAT_EQ(slot.PeakRight.load(), 0.02f);
}

TEST_F(Levels, SilenceThresholds) {
  struct Case {
    int threshold;
    float peak;
    bool sound;
  };
  const Case cases[] = {
      // The default 0 dB: only a block above full scale counts as sound.
      {0, 1.0f, false},
      {0, 0.99f, false},
      {0, 1.5f, true},
      {-50, 0.01f, true},    // -40 dB
      {-50, 0.001f, false},  // -60 dB
      // Strictly greater: a block exactly at the threshold is silence.
      {-20, 0.1f, false},
      // An all-zero block (-200 dB) is never sound, whatever the threshold.
      {-200, 0.0f, false},
      {-300, 0.0f, false},
      {-200, 1e-9f, true},  // -180 dB
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold) + " peak " + std::to_string(c.peak));
    TSlotInfo &slot = Make(c.threshold);
    auto block = Block(441, c.peak, c.peak / 2);
    Feed(slot, block);
    EXPECT_EQ(Sound(slot), c.sound);
  }
}

TEST_F(Levels, ThresholdChangesAtOnce) {
  TSlotInfo &slot = Make(0);
  auto block = Block(100, 0.01f, 0.01f);
  Feed(slot, block);
  EXPECT_FALSE(Sound(slot));
  slot.SilenceThreshold = -50;
  Feed(slot, block);
  EXPECT_TRUE(Sound(slot));
}

TEST_F(Levels, EdgesOfTheBlock) {
  TSlotInfo &slot = Make(-50);
  // The right channel decides when it is the louder one.
  auto right_louder = Block(10, 0.0f, 0.5f);
  Feed(slot, right_louder);
  EXPECT_TRUE(Sound(slot));

  // An incomplete last frame is ignored, even when it is loud.
  auto partial = Block(509, 0.001f, 0.001f);
  partial.push_back(1.0f);
  Feed(slot, partial, static_cast<DWORD>(509 * 8 + 4));
  EXPECT_FLOAT_EQ(slot.PeakLeft.load(), 0.001f);
  EXPECT_FALSE(Sound(slot));

  // A block without frames: peaks 0, the silence clock unchanged.
  std::vector<float> empty(1, 0.9f);
  Feed(slot, empty, 7);
  EXPECT_EQ(slot.PeakLeft.load(), 0.0f);
  EXPECT_EQ(slot.PeakRight.load(), 0.0f);
  EXPECT_FALSE(Sound(slot));

  // A sample that is not a number, or infinite, never becomes the peak.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    auto with_bad = Block(8, 0.001f, 0.001f);
    with_bad[4] = bad;
    with_bad[7] = bad;
    Feed(slot, with_bad);
    EXPECT_FLOAT_EQ(slot.PeakLeft.load(), 0.001f);
    EXPECT_FLOAT_EQ(slot.PeakRight.load(), 0.001f);
    EXPECT_FALSE(Sound(slot));
  }
}

TEST_F(Levels, PeakFoundWhereverItLies) {
  // Blocks are taken two frames at a time where the processor can, and an odd last frame
  // alone: the peak and a bad sample count the same at every place.
  TSlotInfo &slot = Make(0);
  for (size_t frames : {1u, 2u, 5u, 8u}) {
    for (size_t at = 0; at < 2 * frames; at++) {
      SCOPED_TRACE(std::to_string(frames) + " frames, sample " + std::to_string(at));
      auto block = Block(frames, 0.001f, 0.002f);
      block[at] = at % 2 ? -0.75f : 0.5f;
      // An infinity beside it, in the other channel of the same frame.
      block[at ^ 1] = std::numeric_limits<float>::infinity();
      Feed(slot, block);
      EXPECT_FLOAT_EQ(at % 2 ? slot.PeakRight.load() : slot.PeakLeft.load(), at % 2 ? 0.75f : 0.5f);
      EXPECT_FLOAT_EQ(at % 2 ? slot.PeakLeft.load() : slot.PeakRight.load(),
                      frames == 1 ? 0.0f : (at % 2 ? 0.001f : 0.002f));
    }
  }
}

TEST_F(Levels, SilenceCountsFromCreation) {
  uint64_t before = MsClock();
  TSlotInfo &slot = f.Make();
  EXPECT_GE(slot.LastSoundTick.load(), before);
  EXPECT_LE(slot.LastSoundTick.load(), MsClock());
  EXPECT_GE(slot.LastTitleTick.load(), before);
}

}  // namespace
