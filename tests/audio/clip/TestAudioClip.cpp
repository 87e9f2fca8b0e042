// Clips made from recordings that the slot's real encoder programs wrote: a known signal is
// cut into files as a slot cuts it, and the clip of any stretch must decode to exactly that
// stretch of the signal (sample for sample in place, its length exact for MP3 and Ogg and
// within half a frame at each end for MP2), without a break at the joins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "SpawnedProcess.h"
#include "TempDir.h"
#include "ToneBreaks.h"
#include "audio/clip/AudioClip.h"
#include "audio/clip/MpegAudio.h"

namespace {

constexpr int RATE = 44100;

// Stereo 16-bit samples: a 440 Hz tone at half scale (as the recorder's tests feed it), or a
// 1 kHz tone with noise on it, so that every sample of delay shows when the clip is compared
// with it.
std::vector<int16_t> Signal(size_t frames, bool noisy) {
  std::vector<int16_t> s(frames * 2);
  uint32_t seed = 12345;
  for (size_t i = 0; i < frames; i++) {
    double t = static_cast<double>(i) / RATE;
    double tone = noisy ? 0.4 * std::sin(2 * std::numbers::pi * 1000 * t)
                        : 0.5 * std::sin(2 * std::numbers::pi * 440 * t);
    for (int c = 0; c < 2; c++) {
      seed = seed * 1664525u + 1013904223u;
      double noise = noisy ? 0.25 * ((seed >> 8) / 16777216.0 - 0.5) : 0;
      s[i * 2 + c] = static_cast<int16_t>(std::lrint((tone + noise) * 32767));
    }
  }
  return s;
}

// Encodes frames [first, last) of signal with a slot's command line (its output "-o" or last
// argument is the file).
void Encode(const std::vector<int16_t> &signal, size_t first, size_t last, const std::string &command,
            const std::string &raw) {
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char *>(signal.data() + first * 2),
             static_cast<long>((last - first) * 4));
  CommandOutput(command + " < '" + raw + "' 2>/dev/null");
}

std::string Command(const std::string &format, const std::string &path) {
  if (format == "mp3") return "lame --flush -m s -r -s 44100 -b 128 - '" + path + "'";
  if (format == "mp2") return "twolame -m s -r -s 44100 -b 192 - '" + path + "'";
  return "oggenc -Q -r -R 44100 -b 128 -m 16 -o '" + path + "' -";
}

ClipFormat FormatOf(const std::string &format) {
  ClipFormat f;
  f.kbps = format == "mp2" ? 192 : 128;
  if (format == "mp3") f.codec = ClipFormat::Codec::MP3;
  if (format == "mp2") f.codec = ClipFormat::Codec::MP2;
  if (format == "ogg") {
    // As the web service runs the slot's oggenc for a clip: at 256 kbit/s at least.
    f.codec = ClipFormat::Codec::Command;
    f.command = {"oggenc", "-Q", "-r", "-R", "44100", "-b", "256", "-o", "-", "-"};
  }
  return f;
}

// Writes the whole clip to path; the number of Read() calls in `reads`.
void WriteClip(AudioClip &clip, const std::string &path, int *reads = nullptr) {
  std::ofstream out(path, std::ios::binary);
  char buffer[7001];  // an odd size, so that frames straddle the reads
  int count = 0;
  while (size_t n = clip.Read(buffer, sizeof buffer)) {
    out.write(buffer, static_cast<long>(n));
    count++;
  }
  if (reads) *reads = count;
}

std::vector<int16_t> Decode(const std::string &path) {
  std::string pcm = CommandOutput("ffmpeg -v error -i '" + path + "' -f s16le -ac 2 -ar 44100 - 2>/dev/null");
  std::vector<int16_t> s(pcm.size() / 2);
  std::memcpy(s.data(), pcm.data(), s.size() * 2);
  return s;
}

// The delay (in samples) at which `decoded` around frame `at` best matches `reference` from
// `origin` on, searched within +-span, and how well (1: the same).
std::pair<int, double> Lag(const std::vector<int16_t> &decoded, const std::vector<int16_t> &reference,
                           size_t origin, size_t at, int span = 60) {
  const size_t window = 2048;
  int best = 0;
  double best_score = -2;
  for (int lag = -span; lag <= span; lag++) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < window; i++) {
      long d = static_cast<long>(at + i), r = static_cast<long>(origin + at + i) + lag;
      if (d < 0 || r < 0 || static_cast<size_t>(d) * 2 >= decoded.size() ||
          static_cast<size_t>(r) * 2 >= reference.size())
        continue;
      double x = decoded[static_cast<size_t>(d) * 2], y = reference[static_cast<size_t>(r) * 2];
      xy += x * y, xx += x * x, yy += y * y;
    }
    double score = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (score > best_score) best_score = score, best = lag;
  }
  return {best, best_score};
}

class ClipFromCuts : public ::testing::TestWithParam<std::string> {
 protected:
  // Three recordings of one signal, cut at 7.3 s and 14.1 s, as a slot's cuts leave them.
  void Record(bool noisy) {
    signal = Signal(static_cast<size_t>(20.0 * RATE), noisy);
    const std::string ext = GetParam();
    size_t cuts[4] = {0, static_cast<size_t>(7.3 * RATE), static_cast<size_t>(14.1 * RATE),
                      signal.size() / 2};
    for (int i = 0; i < 3; i++) {
      files[i] = dir / ("file" + std::to_string(i) + "." + ext);
      seconds[i] = static_cast<double>(cuts[i + 1] - cuts[i]) / RATE;
      Encode(signal, cuts[i], cuts[i + 1], Command(ext, files[i]), dir / "raw");
    }
  }

  TempDir dir;
  std::vector<int16_t> signal;
  std::string files[3];
  double seconds[3] = {};
};

TEST_P(ClipFromCuts, OverTwoJoinsTheClipIsTheSignalInPlaceAndWhole) {
  Record(true);
  const std::string ext = GetParam();
  // From 3.0 s in the first file to 4.5 s in the third: 15.6 s of the signal from 3.0 s on.
  AudioClip clip(
      {{files[0], 3.0, -1, seconds[0]}, {files[1], 0, -1, seconds[1]}, {files[2], 0, 4.5, seconds[2]}},
      FormatOf(ext));
  const int64_t expected = static_cast<int64_t>(std::llround(15.6 * RATE));
  EXPECT_EQ(clip.Samples(), expected);
  const std::string out = dir / ("clip." + ext);
  WriteClip(clip, out);
  std::vector<int16_t> decoded = Decode(out);
  const int64_t got = static_cast<int64_t>(decoded.size() / 2);
  if (ext == "mp2") {
    EXPECT_NEAR(got, expected, 1152) << "MP2 ends on whole frames";
  } else {
    EXPECT_EQ(got, expected) << "decoded samples";
  }

  // In place at the start, on both sides of each join (4.3 s and 11.1 s into the clip) and
  // at the end: not a sample lost or doubled. MP2's frames are laid around the clip, so its
  // audio is where it belongs give or take half a frame, the same everywhere.
  const size_t origin = static_cast<size_t>(3.0 * RATE);
  std::vector<int> lags;
  for (double t : {0.2, 4.25, 4.35, 11.05, 11.15, 15.4}) {
    auto [lag, score] = Lag(decoded, signal, origin, static_cast<size_t>(t * RATE), ext == "mp2" ? 700 : 60);
    lags.push_back(lag);
    EXPECT_GT(score, 0.9) << "at " << t << " s";
  }
  for (int lag : lags) EXPECT_EQ(lag, ext == "mp2" ? lags.front() : 0) << ::testing::PrintToString(lags);
  EXPECT_LE(std::abs(lags.front()), 576);
  if (ext != "ogg") {
    // The middle file is copied; the rest is encoded anew.
    EXPECT_GT(clip.CopiedFrames(), 250)
        << "copied " << clip.CopiedFrames() << ", encoded " << clip.EncodedFrames();
    EXPECT_LT(clip.EncodedFrames(), 420);
  }
}

TEST_P(ClipFromCuts, AToneClippedOverTheJoinsHasNoBreak) {
  Record(false);
  AudioClip clip(
      {{files[0], 2.0, -1, seconds[0]}, {files[1], 0, -1, seconds[1]}, {files[2], 0, 5.0, seconds[2]}},
      FormatOf(GetParam()));
  const std::string out = dir / ("tone." + GetParam());
  WriteClip(clip, out);
  ToneCheck check = CheckToneFile(out);
  EXPECT_NEAR(check.seconds, 17.1, 0.03) << Describe(check);
  if (GetParam() != "mp2") {
    EXPECT_TRUE(check.breaks.empty()) << Describe(check);
    return;
  }
  // twolame encodes each file from silence: its first and last milliseconds carry more of its
  // error than the rest. The frames at a join, encoded again, carry it on, and the detector
  // can see it there even where the waves meet exactly. Nowhere else.
  for (double at : check.breaks)
    EXPECT_TRUE(std::abs(at - 5.3) < 0.05 || std::abs(at - 12.1) < 0.05) << Describe(check);
}

TEST_P(ClipFromCuts, InsideOneFileMostFramesAreCopied) {
  Record(true);
  const std::string ext = GetParam();
  AudioClip clip({{files[1], 1.25, 5.75, seconds[1]}}, FormatOf(ext));
  const std::string out = dir / ("inside." + ext);
  int reads = 0;
  WriteClip(clip, out, &reads);
  std::vector<int16_t> decoded = Decode(out);
  if (ext == "mp2") {
    EXPECT_NEAR(static_cast<double>(decoded.size() / 2), 4.5 * RATE, 1152);
  } else {
    EXPECT_EQ(decoded.size() / 2, static_cast<size_t>(4.5 * RATE));
  }
  const size_t origin = static_cast<size_t>((7.3 + 1.25) * RATE);
  for (double t : {0.1, 2.0, 4.3}) {
    auto [lag, score] = Lag(decoded, signal, origin, static_cast<size_t>(t * RATE), ext == "mp2" ? 700 : 60);
    if (ext != "mp2") {
      EXPECT_EQ(lag, 0) << "at " << t << " s";
    }
    EXPECT_GT(score, 0.9) << "at " << t << " s";
  }
  if (ext != "ogg") {
    // A few frames ahead of the first copied one; they also carry its bit reservoir.
    EXPECT_LE(clip.EncodedFrames(), 8) << "copied " << clip.CopiedFrames();
  }
  EXPECT_GT(reads, 2) << "the clip comes in pieces";
}

INSTANTIATE_TEST_SUITE_P(Formats, ClipFromCuts, ::testing::Values("mp3", "mp2", "ogg"));

TEST(AudioClip, FilesOfAnotherFormatAndRateAreDecodedIntoTheClipsFormat) {
  TempDir dir;
  std::vector<int16_t> signal = Signal(static_cast<size_t>(6.0 * RATE), false);
  Encode(signal, 0, signal.size() / 4, Command("ogg", dir / "a.ogg"), dir / "raw");
  // The same tone at 48 kHz, as a slot whose rate was changed records it.
  CommandOutput(
      "ffmpeg -v error -f lavfi -i 'sine=frequency=1000:sample_rate=48000:duration=3' -ac 2 -c:a libmp3lame "
      "-b:a 128k '" +
      dir / "b.mp3" + "' 2>/dev/null");
  AudioClip clip({{dir / "a.ogg", 1.0, -1, -1}, {dir / "b.mp3", 0, 2.0, -1}}, FormatOf("mp3"));
  EXPECT_EQ(clip.Samples(), std::llround(4.0 * RATE));
  WriteClip(clip, dir / "clip.mp3");
  EXPECT_EQ(Decode(dir / "clip.mp3").size() / 2, static_cast<size_t>(4.0 * RATE));
  EXPECT_EQ(clip.CopiedFrames(), 0);
}

TEST(AudioClip, UnreadableFilesAndEmptyRangesAreErrors) {
  TempDir dir;
  WriteFileText(dir / "junk.mp3", std::string(5000, 'x'));
  EXPECT_THROW(ProbeRecording(dir / "junk.mp3", -1), ClipError);
  EXPECT_THROW(ProbeRecording(dir / "missing.mp3", -1), ClipError);
  EXPECT_THROW(AudioClip({{dir / "missing.mp3", 0, 1, -1}}, FormatOf("mp3")), ClipError);
  std::vector<int16_t> signal = Signal(RATE, false);
  Encode(signal, 0, RATE, Command("mp3", dir / "a.mp3"), dir / "raw");
  EXPECT_THROW(AudioClip({{dir / "a.mp3", 5, 6, -1}}, FormatOf("mp3")), ClipError) << "past the file's end";
  ClipFormat broken = FormatOf("ogg");
  broken.command = {"/nonexistent/encoder"};
  EXPECT_THROW(AudioClip({{dir / "a.mp3", 0, 1, -1}}, broken), ClipError);
}

TEST(AudioClip, DamagedFilesEndInAnErrorOrAClipNeverACrash) {
  // Recordings with bytes overwritten or cut off at random places: each is either refused
  // (ClipError) or clipped; memory stays in bounds (the sanitizer builds run this).
  TempDir dir;
  std::vector<int16_t> signal = Signal(static_cast<size_t>(2.0 * RATE), true);
  for (const char *ext : {"mp3", "mp2", "ogg"}) {
    const std::string good = dir / (std::string("good.") + ext);
    Encode(signal, 0, signal.size() / 2, Command(ext, good), dir / "raw");
    const std::string bytes = ReadFileText(good);
    uint32_t seed = 99;
    for (int round = 0; round < 12; round++) {
      std::string damaged = bytes;
      for (int k = 0; k < 1 + round * 3; k++) {
        seed = seed * 1664525u + 1013904223u;
        damaged[seed % damaged.size()] = static_cast<char>(seed >> 24);
      }
      seed = seed * 1664525u + 1013904223u;
      if (round % 3 == 2) damaged.resize(seed % damaged.size());
      const std::string path = dir / (std::string("damaged.") + ext);
      WriteFileText(path, damaged);
      try {
        ProbeRecording(path, 2.0);
        AudioClip clip({{path, 0.2, 1.7, 2.0}}, FormatOf(ext));
        WriteClip(clip, dir / (std::string("clip.") + ext));
      } catch (const ClipError &) {
      }
    }
  }
}

TEST(AudioClip, AFileStillBeingWrittenIsReadUpToWhatIsOnDisk) {
  TempDir dir;
  std::vector<int16_t> signal = Signal(static_cast<size_t>(4.0 * RATE), false);
  Encode(signal, 0, signal.size() / 2, Command("mp3", dir / "whole.mp3"), dir / "raw");
  // lame leaves its first frame empty until the file ends; a copy cut off mid-frame is what
  // a reader sees while lame writes.
  std::string bytes = ReadFileText(dir / "whole.mp3");
  auto h = ParseMpegHeader(reinterpret_cast<const uint8_t *>(bytes.data()));
  ASSERT_TRUE(h);
  std::string growing = bytes.substr(0, bytes.size() / 2 + 100);
  std::fill(growing.begin() + 4, growing.begin() + static_cast<long>(h->frame_bytes), '\0');
  WriteFileText(dir / "growing.mp3", growing);
  RecordingAudio audio = ProbeRecording(dir / "growing.mp3", -1);
  EXPECT_NEAR(audio.seconds, 2.0, 0.1);
  AudioClip clip({{dir / "growing.mp3", 0.5, -1, -1}}, FormatOf("mp3"));
  WriteClip(clip, dir / "clip.mp3");
  EXPECT_NEAR(static_cast<double>(Decode(dir / "clip.mp3").size() / 2) / RATE, audio.seconds - 0.5, 0.001);
  ToneCheck check = CheckToneFile(dir / "clip.mp3");
  EXPECT_TRUE(check.breaks.empty()) << Describe(check);
}

}  // namespace
