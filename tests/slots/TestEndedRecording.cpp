// What the file of an encoder program that ended without finishing it holds: the files of
// the real programs, finished and cut off in the middle of a frame or page as a killed
// program leaves them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "SlotTestSupport.h"
#include "SpawnedProcess.h"
#include "slots/EndedRecording.h"

namespace {

namespace fs = std::filesystem;

constexpr int RATE = 44100;
constexpr size_t FRAMES = RATE * 2 + 1234;

// FRAMES of a 16-bit stereo tone encoded by the program as a slot runs it; the file's path.
std::string Encode(const TempDir &dir, const std::string &program_args, const std::string &name) {
  const std::string raw = dir / "tone.raw";
  if (!fs::exists(raw)) {
    std::string bytes;
    for (size_t i = 0; i < FRAMES; i++) {
      const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / RATE));
      for (int channel = 0; channel < 2; channel++)
        bytes.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)});
    }
    WriteFileText(raw, bytes);
  }
  const std::string path = dir / name;
  CommandOutput(program_args + " < " + ShellQuoted(raw) + " 2>/dev/null");
  return path;
}

TEST(EndedRecording, CountsWhatADecoderGivesAndCutsAnIncompleteEnd) {
  TempDir dir;
  struct Case {
    TSlotFormat format;
    const char *command;  // the slot's command line, the file "out" in the folder
    const char *name;
    // Samples a decoder gives before the input (the formats without a header that says so).
    size_t lead_in;
  };
  const Case cases[] = {
      {TSlotFormat::MP3, "lame --flush -m s -r -s 44100 -b 128 - ", "out.mp3", 0},
      {TSlotFormat::MP2, "twolame -m s -r -s 44100 -b 192 - ", "out.mp2", 481},
      {TSlotFormat::OGG, "oggenc -r -R 44100 -b 128 -m 16 -o ", "out.ogg", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Encode(
        dir, c.command + ShellQuoted(dir / c.name) + (c.format == TSlotFormat::OGG ? " -" : ""), c.name);
    ASSERT_GT(fs::file_size(file), 10000u);
    // A finished file: all of the input (a Layer II file ends on whole frames).
    const std::optional<uint64_t> whole = SettleEndedRecording(file, c.format, RATE);
    ASSERT_TRUE(whole);
    if (c.format == TSlotFormat::MP2) {
      // Its last frame, less what twolame drops at the end of its input.
      EXPECT_GT(*whole + c.lead_in + 1152, FRAMES);
      EXPECT_LE(*whole, FRAMES + 1152);
    } else {
      EXPECT_EQ(*whole, FRAMES);
    }
    // Another rate than the program was given: it cannot tell.
    EXPECT_FALSE(SettleEndedRecording(file, c.format, 48000));
    if (c.format == TSlotFormat::MP3) continue;  // a cut finished MP3 keeps a tag that says more
    // Cut off in the middle of its output: the incomplete end goes, and what is left decodes
    // to exactly what was counted.
    const auto cut = fs::file_size(file) - 77;
    fs::resize_file(file, cut);
    const std::optional<uint64_t> held = SettleEndedRecording(file, c.format, RATE);
    ASSERT_TRUE(held);
    EXPECT_LT(fs::file_size(file), cut);
    EXPECT_LT(*held, *whole);
    EXPECT_GT(*held, 0u);
    EXPECT_EQ(DecodeMono(file).size(), *held + c.lead_in);
    // Settled once, it stays as it is.
    const auto settled = fs::file_size(file);
    EXPECT_EQ(SettleEndedRecording(file, c.format, RATE), held);
    EXPECT_EQ(fs::file_size(file), settled);
  }
  // An empty file holds nothing; bytes that are not the program's are left alone.
  WriteFileText(dir / "empty.mp3", "");
  EXPECT_EQ(SettleEndedRecording(dir / "empty.mp3", TSlotFormat::MP3, RATE), 0u);
  WriteFileText(dir / "text.mp3", std::string(5000, 'x'));
  EXPECT_FALSE(SettleEndedRecording(dir / "text.mp3", TSlotFormat::MP3, RATE));
  EXPECT_FALSE(SettleEndedRecording(dir / "text.mp3", TSlotFormat::OGG, RATE));
  EXPECT_EQ(fs::file_size(dir / "text.mp3"), 5000u);
  EXPECT_FALSE(SettleEndedRecording(dir / "missing.mp3", TSlotFormat::MP3, RATE));
}

}  // namespace
