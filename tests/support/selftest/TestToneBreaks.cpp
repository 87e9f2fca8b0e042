// The tone-break detector itself: it must find every kind of loss in a tone and nothing in a
// whole one, or the capture tests that rely on it prove nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "TempDir.h"
#include "ToneBreaks.h"

namespace {

constexpr int RATE = 44100;

// A sine of `seconds` at 0.5 of full scale; `cut` removes the samples of [cut_at, cut_at + cut).
std::vector<int16_t> Tone(double frequency, double seconds, double cut_at = 0, double cut = 0) {
  std::vector<int16_t> x;
  size_t n = static_cast<size_t>(seconds * RATE);
  size_t skip_from = static_cast<size_t>(cut_at * RATE), skip = static_cast<size_t>(cut * RATE);
  for (size_t i = 0; i < n + skip; ++i) {
    if (skip > 0 && i >= skip_from && i < skip_from + skip) continue;
    x.push_back(static_cast<int16_t>(16384 * std::sin(2 * std::numbers::pi * frequency * i / RATE)));
  }
  return x;
}

}  // namespace

TEST(ToneBreaks, WholeToneHasNone) {
  for (double f : {50.0, 440.0, 997.0, 5000.0}) {
    ToneCheck check = CheckToneSamples(Tone(f, 3), RATE);
    EXPECT_TRUE(check.breaks.empty()) << f << " Hz: " << Describe(check);
    EXPECT_NEAR(check.ToneSeconds(), 3.0, 0.01) << f;
    EXPECT_NEAR(check.amplitude, 16384, 200) << f;
  }
}

TEST(ToneBreaks, FindsEveryKindOfLoss) {
  struct Case {
    const char *what;
    double cut;  // seconds removed at 1.5 s
  };
  // Cuts of every length. A cut of a whole number of periods leaves a pure tone as it was (only
  // its length tells); one sample more is a jump.
  for (Case c : {Case{"one sample", 1.0 / RATE}, Case{"20 ms", 0.02 + 3.0 / RATE},
                 Case{"half a second", 0.5 + 11.0 / RATE}, Case{"a second and a bit", 1.0 + 7.0 / RATE}}) {
    for (double f : {440.0, 1000.0}) {
      ToneCheck check = CheckToneSamples(Tone(f, 3, 1.5, c.cut), RATE);
      ASSERT_EQ(check.breaks.size(), 1u) << c.what << " at " << f << " Hz: " << Describe(check);
      EXPECT_NEAR(check.breaks[0], 1.5, 0.03) << c.what;
    }
  }
  // A block of silence, and bytes that are not audio, in the middle.
  std::vector<int16_t> gap = Tone(440, 3);
  std::fill(gap.begin() + RATE, gap.begin() + RATE + RATE / 10, 0);
  ToneCheck gap_check = CheckToneSamples(gap, RATE);
  ASSERT_EQ(gap_check.breaks.size(), 1u) << Describe(gap_check);
  EXPECT_NEAR(gap_check.breaks[0], 1.0, 0.03);
  std::vector<int16_t> noise = Tone(440, 3);
  std::srand(7);
  for (int i = 0; i < 40; ++i) noise[2 * RATE + i] = static_cast<int16_t>(std::rand() % 30000 - 15000);
  // (Its clicks are found, not a frequency that they bent.)
  ToneCheck noise_check = CheckToneSamples(noise, RATE);
  ASSERT_EQ(noise_check.breaks.size(), 1u) << Describe(noise_check);
  EXPECT_NEAR(noise_check.breaks[0], 2.0, 0.03);
}

TEST(ToneBreaks, JoinedFilesAreOneToneToTheSample) {
  // Two files of one tone, the second beginning with a codec's onset (its first sample a fifth
  // off, then 20 ms off by up to a sixteenth, as an MP2 file begins): whole when they meet
  // exactly, wherever the join falls in the check's windows; a sample held twice or missing
  // there is a break.
  for (double f : {440.0, 1000.0, 1050.0}) {
    const std::vector<int16_t> tone = Tone(f, 3);
    for (double join_seconds : {1.3, 1.303, 1.307, 1.3115})
      for (int shift : {0, 1, -1}) {
        const auto at = static_cast<ptrdiff_t>(RATE * join_seconds);
        std::vector<int16_t> first(tone.begin(), tone.begin() + at);
        std::vector<int16_t> second(tone.begin() + at - shift, tone.end());
        second[0] = static_cast<int16_t>(second[0] + 3200);
        for (int i = 1; i < RATE / 50; i++)
          second[i] = static_cast<int16_t>(second[i] + 1000 * std::sin(1.7 * i));
        const ToneCheck check = CheckToneJoin({first, second}, RATE);
        EXPECT_EQ(check.breaks.size(), shift == 0 ? 0u : 1u)
            << f << " Hz, join at " << join_seconds << " s, " << shift << ": " << Describe(check);
      }
    // Out of the onset a click is still one.
    std::vector<int16_t> first(tone.begin(), tone.begin() + RATE), second(tone.begin() + RATE, tone.end());
    second[RATE / 10] = static_cast<int16_t>(second[RATE / 10] + 6000);
    EXPECT_EQ(CheckToneJoin({first, second}, RATE).breaks.size(), 1u) << f;
  }
}

TEST(ToneBreaks, EdgesAndSilenceAroundTheToneAreNotBreaks) {
  std::vector<int16_t> x(RATE / 2, 0);
  std::vector<int16_t> tone = Tone(440, 2);
  x.insert(x.end(), tone.begin(), tone.end());
  x.resize(x.size() + RATE / 3, 0);
  ToneCheck check = CheckToneSamples(x, RATE);
  EXPECT_TRUE(check.breaks.empty()) << Describe(check);
  EXPECT_NEAR(check.tone_start, 0.5, 0.002);
  EXPECT_NEAR(check.ToneSeconds(), 2.0, 0.002);
  EXPECT_TRUE(CheckToneSamples(std::vector<int16_t>(RATE, 0), RATE).breaks.empty());
}

// Through a real encoder and decoder: the codec's noise and its priming are no break, the
// cut still is.
TEST(ToneBreaks, EncodedFiles) {
  TempDir dir;
  for (bool cut : {false, true}) {
    std::vector<int16_t> x = Tone(440, 4, 2.0, cut ? 0.3 + 17.0 / RATE : 0);
    std::string raw = dir / "tone.raw", mp3 = dir / (cut ? "cut.mp3" : "whole.mp3");
    FILE *f = std::fopen(raw.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(x.data(), 2, x.size(), f);
    std::fclose(f);
    std::string cmd = "lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m m -b 128 '" + raw +
                      "' '" + mp3 + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ToneCheck check = CheckToneFile(mp3);
    EXPECT_EQ(check.rate, RATE);
    EXPECT_EQ(check.breaks.size(), cut ? 1u : 0u) << Describe(check);
    EXPECT_NEAR(check.ToneSeconds(), 4.0, 0.05) << Describe(check);
  }
}
