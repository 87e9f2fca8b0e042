#pragma once
// The tone-break detector: tells whether a recording of a steady sine tone is whole. A tone
// that lost audio anywhere (a dropped buffer, a gap at a cut, a block of silence, bytes that
// are not audio) shows as a break: a jump of its phase or a drop of its level. Length checks
// alone miss a lost second that a repeated one makes up for; this does not.
//
//   ToneCheck check = CheckToneFile(path);
//   EXPECT_TRUE(check.breaks.empty()) << Describe(check);
//   EXPECT_NEAR(check.ToneSeconds(), expected, 0.5);

#include <cstdint>
#include <string>
#include <vector>

// What the detector found in one recording.
struct ToneCheck {
  int rate = 0;           // sample rate of the decoded audio, 0 when nothing decoded
  double seconds = 0;     // length of the decoded audio
  double amplitude = 0;   // typical peak of the tone, 32767 = full scale
  double tone_start = 0;  // first and last moments where the tone is present
  double tone_end = 0;
  std::vector<double> breaks;  // where the tone breaks, in seconds from the file's start

  // Seconds from the first to the last moment of tone.
  double ToneSeconds() const noexcept { return tone_end - tone_start; }
};

// Decodes a file with ffmpeg to 16-bit mono at its own rate and checks it. The tone is looked
// for between its first and last loud sample; `edge_seconds` more at each end are left out,
// so that an encoder's priming and padding and a fade of the decoder are never counted.
ToneCheck CheckToneFile(const std::string &path, double edge_seconds = 0.05);
// The same on samples already decoded (mono, 16-bit). `joins`: where files joined end to end
// meet (the index of each later file's first sample); see CheckToneJoin.
ToneCheck CheckToneSamples(const std::vector<int16_t> &samples, int rate, double edge_seconds = 0.05,
                           const std::vector<size_t> &joins = {});
// Files that should hold one tone between them, decoded and joined in order, checked as one:
// a sample missing or held twice where they meet is a break. A lossy codec begins every file
// with a transient of its own (the first samples it gives after its priming miss the tone by
// up to a fifth of its level, and an MP2 file's first frame, 26 ms, by up to a sixteenth: it
// is coded from a sudden start), so the first JOIN_ONSET_SECONDS of each later file are left
// out of the search for clicks there and out of the frequency, phase and level fits; the
// tone's phase is followed across the join from the samples around it, where a sample
// missing or held twice still shows as a jump.
constexpr double JOIN_ONSET_SECONDS = 0.03;
ToneCheck CheckToneJoin(const std::vector<std::vector<int16_t>> &files, int rate, double edge_seconds = 0.05);
// Mono 16-bit samples of a file as ffmpeg decodes it, and its rate (0 when it cannot).
std::vector<int16_t> DecodeToneFile(const std::string &path, int &rate);
// One line for a test's failure message: length, tone span, amplitude and the first breaks.
std::string Describe(const ToneCheck &check);
