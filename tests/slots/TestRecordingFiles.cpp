#include <gtest/gtest.h>

#include <algorithm>

#include "audio/EncoderProcess.h"
#include "base/DateTime.h"
#include "slots/RecordingFiles.h"

namespace {

double At(int year, int month, int day, int hour, int minute, int second, int millisecond = 0) {
  return EncodeDateTime({year, month, day, hour, minute, second, millisecond});
}

TEST(RecordingNames, RelativeNamesFromTheStartTime) {
  struct Case {
    double start;
    bool flat;
    TSlotFormat format;
    const char *expected;
  };
  const Case cases[] = {
      {At(2024, 1, 31, 14, 0, 0), false, TSlotFormat::MP3, "2024/01/31/2024-01-31-14-00-00.mp3"},
      {At(2024, 1, 31, 14, 0, 0), true, TSlotFormat::MP3, "2024-01-31-14-00-00.mp3"},
      {At(2026, 3, 5, 7, 8, 9), false, TSlotFormat::MP2, "2026/03/05/2026-03-05-07-08-09.mp2"},
      {At(2026, 3, 5, 7, 8, 9), true, TSlotFormat::OGG, "2026-03-05-07-08-09.ogg"},
      {At(2026, 12, 31, 23, 59, 59, 999), false, TSlotFormat::WMA, "2026/12/31/2026-12-31-23-59-59.wma"},
      {At(2026, 12, 31, 0, 0, 0), true, TSlotFormat::WMAPro, "2026-12-31-00-00-00.wma"},
  };
  for (const Case &c : cases) EXPECT_EQ(BuildRelativeName(c.start, c.flat, c.format), c.expected);
}

TEST(RecordingNames, SuffixGoesBeforeTheExtension) {
  EXPECT_EQ(WithNameSuffix("2026/10/25/2026-10-25-02-00-00.mp3", 2), "2026/10/25/2026-10-25-02-00-00-2.mp3");
  EXPECT_EQ(WithNameSuffix("2026-10-25-02-00-00.ogg", 13), "2026-10-25-02-00-00-13.ogg");
  EXPECT_EQ(WithNameSuffix("2026-10-25-02-00-00.ogg", 1), "2026-10-25-02-00-00.ogg");
  // A dot in a folder is no extension.
  EXPECT_EQ(WithNameSuffix("v1.2/recording", 2), "v1.2/recording-2");
}

TEST(RecordingNames, FullPathHasOneDelimiter) {
  EXPECT_EQ(BuildFullPath("/rec", "2024/01/31/a.mp3"), "/rec/2024/01/31/a.mp3");
  EXPECT_EQ(BuildFullPath("/rec/", "a.mp3"), "/rec/a.mp3");
}

TEST(EncoderCommandLine, ByteForByte) {
  struct Case {
    TSlotFormat format;
    TSlotMode mode;
    int rate;
    int bitrate;
    const char *options;
    const char *program;
    const char *path;
    const char *expected;
  };
  const Case cases[] = {
      // Two blanks before the dash: no options.
      {TSlotFormat::MP3, TSlotMode::Stereo, 44100, 128, "", "", "/rec/2024/01/31/2024-01-31-14-00-00.mp3",
       R"("lame" --flush -m s -r -s 44100 -b 128  - "/rec/2024/01/31/2024-01-31-14-00-00.mp3")"},
      // Mono MP3: lame mixes the stereo input down.
      {TSlotFormat::MP3, TSlotMode::Mono, 48000, 64, "", "", "/r/a.mp3",
       R"("lame" --flush -m m -a -r -s 48000 -b 64  - "/r/a.mp3")"},
      {TSlotFormat::MP3, TSlotMode::JointStereo, 32000, 192, "-q 2", "", "/r/a.mp3",
       R"("lame" --flush -m j -r -s 32000 -b 192 -q 2 - "/r/a.mp3")"},
      {TSlotFormat::MP2, TSlotMode::Stereo, 44100, 128, "", "", "/r/a.mp2",
       R"("twolame" -m s -r -s 44100 -b 128  - "/r/a.mp2")"},
      // Only MP3 changes for Mono.
      {TSlotFormat::MP2, TSlotMode::Mono, 48000, 96, "", "", "/r/a.mp2",
       R"("twolame" -m m -r -s 48000 -b 96  - "/r/a.mp2")"},
      {TSlotFormat::MP2, TSlotMode::JointStereo, 44100, 256, "--crc", "", "/r/a.mp2",
       R"("twolame" -m j -r -s 44100 -b 256 --crc - "/r/a.mp2")"},
      // Three blanks: empty downmix option and empty options.
      {TSlotFormat::OGG, TSlotMode::Stereo, 44100, 128, "", "", "/r/a.ogg",
       R"("oggenc" -r -R 44100 -b 128 -m 16   -o "/r/a.ogg" -)"},
      {TSlotFormat::OGG, TSlotMode::Mono, 22050, 48, "-q 3", "", "/r/a.ogg",
       R"("oggenc" -r -R 22050 -b 48 -m 16 --downmix -q 3 -o "/r/a.ogg" -)"},
      // Joint stereo has no mode option for oggenc.
      {TSlotFormat::OGG, TSlotMode::JointStereo, 44100, 128, "", "", "/r/a.ogg",
       R"("oggenc" -r -R 44100 -b 128 -m 16   -o "/r/a.ogg" -)"},
      // An own encoder with blanks in its path gets the format's arguments.
      {TSlotFormat::MP3, TSlotMode::Stereo, 44100, 128, "", "/opt/my encoders/lame", "/r/my files/a.mp3",
       R"("/opt/my encoders/lame" --flush -m s -r -s 44100 -b 128  - "/r/my files/a.mp3")"},
      {TSlotFormat::OGG, TSlotMode::Mono, 44100, 128, "", "/usr/local/bin/oggenc2", "/r/a.ogg",
       R"("/usr/local/bin/oggenc2" -r -R 44100 -b 128 -m 16 --downmix  -o "/r/a.ogg" -)"},
      // WMA has no command line.
      {TSlotFormat::WMA, TSlotMode::Stereo, 44100, 128000, "", "", "/r/a.wma", ""},
      {TSlotFormat::WMAPro, TSlotMode::Mono, 44100, 128000, "", "", "/r/a.wma", ""},
  };
  for (const Case &c : cases) {
    SlotConfiguration config;
    config.Format = c.format;
    config.Mode = c.mode;
    config.ActiveSamplerate = c.rate;
    config.Samplerate = 1;  // the stored value is not the one the chain runs with
    config.Bitrate = c.bitrate;
    config.EncoderOptions = c.options;
    config.EncoderFilename = c.program;
    EXPECT_EQ(BuildEncoderCommandLine(config, c.path), c.expected);
  }
}

// Every path, and the program, reaches the encoder as exactly one word, byte for byte: the
// folder (and the default folder, which holds the slot's name) may hold any character.
TEST(EncoderCommandLine, AwkwardPathsSurviveBuildingAndSplitting) {
  const std::string awkward[] = {
      "/rec/with blank/a.mp3",
      "/rec/with\ttab/a.mp3",
      "/rec/Radio \"One\"/a.mp3",
      "/rec/\"/a.mp3",
      "/rec/it's/a.mp3",
      "/rec/back\\slash/a.mp3",
      "/rec/ends in backslash\\",
      "/rec/ends in backslashes\\\\",
      "/rec/\\\"mixed\\\\\"/a.mp3",
      "/rec/$HOME and `x`/a.mp3",
      "/rec/Caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac/a.mp3",
      "/rec/line\nbreak/a.mp3",
      "/rec/  two  blanks  /a.mp3",
  };
  const TSlotFormat formats[] = {TSlotFormat::MP3, TSlotFormat::MP2, TSlotFormat::OGG};
  for (const std::string &path : awkward) {
    for (TSlotFormat format : formats) {
      SCOPED_TRACE(path + " " + FormatExtension(format));
      SlotConfiguration config;
      config.Format = format;
      config.EncoderFilename = path + ".encoder";
      std::vector<std::string> words = SplitCommandLine(BuildEncoderCommandLine(config, path));
      ASSERT_FALSE(words.empty());
      EXPECT_EQ(words.front(), path + ".encoder");
      // The path is the word after "-" (MP3, MP2) or after "-o" (OGG), and appears once.
      EXPECT_EQ(std::count(words.begin(), words.end(), path), 1);
      auto at = std::find(words.begin(), words.end(), path);
      ASSERT_NE(at, words.end());
      EXPECT_EQ(*(at - 1), format == TSlotFormat::OGG ? "-o" : "-");
    }
    EXPECT_EQ(SplitCommandLine(QuoteCommandArgument(path)), std::vector<std::string>{path});
  }
  EXPECT_EQ(SplitCommandLine(QuoteCommandArgument("")), std::vector<std::string>{""});
}

}  // namespace
