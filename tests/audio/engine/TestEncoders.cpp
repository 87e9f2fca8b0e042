// Command-line encoders: the real lame, twolame and oggenc; programs that cannot start, die or
// stall; what reaches the program's input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestUtil.h"
#include "TempDir.h"
#include "audio/AudioErrorText.h"
#include "audio/CommandEncoder.h"
#include "audio/EncoderStatus.h"
#include "audio/Engine.h"

namespace {

// Both channels are float decode streams, so they give data only when the test reads them. The
// encoder flags send no header and turn the float samples into 16-bit for the program, which the
// last test checks byte by byte.
constexpr DWORD FLOAT_DECODE = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;
constexpr DWORD ENCODE_FLAGS = BASS_ENCODE_NOHEAD | BASS_ENCODE_FP_16BIT;

// Collects the command's whole standard output in 256-byte pieces; it returns an empty string if
// the pipe cannot be opened.
std::string Run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, p)) out += buffer;
  pclose(p);
  return out;
}

// The path sits in single quotes so that a folder with a blank reaches ffprobe as one word. Empty
// output gives -1, which no expected duration is near.
double ProbeDuration(const std::string &path) {
  std::string out = Run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
  return out.empty() ? -1.0 : std::stod(out);
}

// Checks the condition before each 10 ms sleep, so it runs at least once even with a zero limit.
// The condition may act as well as test: the dying-program test pushes and reads inside it.
template <typename F>
bool WaitUntil(F condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A slot's chain in small: a float push stream at the mixer's rate.
struct Chain {
  // The mixer and the push stream share one rate, so the mixer does no resampling. The push stream
  // is added as the mixer's only source, and the destructor frees it before the mixer.
  explicit Chain(DWORD _rate) : rate(_rate) {
    mixer = BASS_Mixer_StreamCreate(rate, 2, FLOAT_DECODE);
    push = BASS_StreamCreate(rate, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
    BASS_Mixer_StreamAddChannel(mixer, push, 0);
  }
  ~Chain() {
    BASS_StreamFree(push);
    BASS_StreamFree(mixer);
  }
  // Pushes and reads `seconds` of a tone in 20 ms blocks, as a capture thread and the pump.
  void Pump(double seconds, float level = 0.5f) {
    // A block is 20 ms of frames: at 44100 Hz that is 882 frames, or 1764 interleaved floats. Each
    // put is followed at once by a read, so the push stream's queue never grows. The last piece
    // may be shorter; n floats are n * 4 bytes.
    size_t block = rate / 50;
    std::vector<float> tone = StereoFloat(static_cast<size_t>(seconds * rate), 440, 660, rate, level);
    std::vector<float> out(block * 2);
    for (size_t at = 0; at < tone.size(); at += block * 2) {
      size_t n = std::min(block * 2, tone.size() - at);
      BASS_StreamPutData(push, tone.data() + at, static_cast<DWORD>(n * 4));
      BASS_ChannelGetData(mixer, out.data(), static_cast<DWORD>(out.size() * 4));
    }
  }
  DWORD rate;
  HSTREAM mixer, push;
};

}  // namespace

// Quotes are removed but still join a word. A tab splits words like a blank, and an empty quoted
// pair still gives an empty word. A line of blanks gives no words, and an unterminated quote runs
// to the end of the line.
TEST(CommandLine, SplitsOnBlanksAndDropsQuotes) {
  struct Case {
    const char *line;
    std::vector<std::string> words;
  } cases[] = {
      {"\"lame\" --flush -m s -r -s 44100 -b 128  - \"/r/a b/2024-01-31.mp3\"",
       {"lame", "--flush", "-m", "s", "-r", "-s", "44100", "-b", "128", "-", "/r/a b/2024-01-31.mp3"}},
      {"\"/opt/my enc/x\" a\tb", {"/opt/my enc/x", "a", "b"}},
      {"a\"b c\"d", {"ab cd"}},
      {"x \"\" y", {"x", "", "y"}},
      {"  ", {}},
      {"\"unterminated arg", {"unterminated arg"}},
  };
  for (const Case &c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

// The folder name holds a blank, so each command checks that a quoted output path survives the
// splitting. Three seconds are pumped, and the written file must probe within 0.1 s of that.
TEST(Encoders, LameTwolameAndOggencWriteFilesOfTheRightLength) {
  TempDir dir;
  std::string folder = dir / "with blank";
  mkdir(folder.c_str(), 0755);
  struct Case {
    const char *name;
    std::string command;
  } cases[] = {
      {"mp3", "\"lame\" --flush -m s -r -s 44100 -b 128  - \"" + folder + "/a.mp3\""},
      {"mp2", "\"twolame\" -m j -r -s 44100 -b 128  - \"" + folder + "/a.mp2\""},
      {"ogg", "\"oggenc\" -r -R 44100 -b 128 -m 16 --downmix  -o \"" + folder + "/a.ogg\" -"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    Chain chain(44100);
    HENCODE encoder = BASS_Encode_Start(chain.mixer, c.command.c_str(), ENCODE_FLAGS, nullptr, nullptr);
    ASSERT_NE(encoder, 0u) << AudioErrorText(BASS_ErrorGetCode());
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_PLAYING);
    chain.Pump(3.0);
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_PLAYING) << EncoderFailureText(encoder);
    EXPECT_EQ(EncoderFailureText(encoder), "");
    EXPECT_TRUE(BASS_Encode_Stop(encoder));
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_STOPPED);
    // The program finishes its file on its own; the process-end wait covers it.
    EngineShutdown();
    EXPECT_NEAR(ProbeDuration(folder + "/a." + c.name), 3.0, 0.1);
  }
}

// A missing path, a name not found on the search path, a file that cannot be run and an empty
// command all fail with BASS_ERROR_FILEOPEN.
TEST(Encoders, ProgramThatCannotStartFailsWithItsCode) {
  Chain chain(44100);
  for (const char *command :
       {"\"/nonexistent/lame\" -", "no-such-encoder-program -", "\"/etc/passwd\" -", ""}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(BASS_Encode_Start(chain.mixer, command, ENCODE_FLAGS, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    EXPECT_EQ(AudioErrorText(BASS_ErrorGetCode()), "can't open the file (BASS error 2)");
  }
  EXPECT_EQ(BASS_Encode_Start(chain.push, "cat", ENCODE_FLAGS, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
  EXPECT_EQ(BASS_Encode_Start(12345, "cat", ENCODE_FLAGS, nullptr, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  // The reads go on as before.
  chain.Pump(0.1);
}

// The program takes 40000 bytes of 16-bit stereo, which is 10000 frames or about 0.21 s at 48000
// Hz, before it exits or kills itself. "true" exits at once, and a clean exit still shows as a
// failure.
TEST(Encoders, DyingProgramShowsAsFailedAndTheReaderGoesOn) {
  struct Case {
    const char *command;
    const char *text;
  } cases[] = {
      {"sh -c \"head -c 40000 >/dev/null; echo 'lame: disk full' >&2; exit 3\"",
       "\"sh\" ended with exit code 3: lame: disk full"},
      {"sh -c \"head -c 40000 >/dev/null; kill -9 $$\"", "\"sh\" was killed by signal 9 (Killed)"},
      {"true", "\"true\" ended with exit code 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    Chain chain(48000);
    HENCODE encoder = BASS_Encode_Start(chain.mixer, c.command, ENCODE_FLAGS, nullptr, nullptr);
    ASSERT_NE(encoder, 0u);
    // The reader never stalls and never sees an error, before or after the death.
    std::vector<float> out(2 * 960);
    std::vector<float> tone = StereoFloat(960, 440, 440, 48000, 0.5f);
    bool failed = WaitUntil(
        [&] {
          BASS_StreamPutData(chain.push, tone.data(), static_cast<DWORD>(tone.size() * 4));
          // Each poll pushes 960 frames (20 ms) and must read all 960 × 8 bytes of stereo float
          // back, whatever the encoder's state.
          EXPECT_EQ(BASS_ChannelGetData(chain.mixer, out.data(), static_cast<DWORD>(out.size() * 4)),
                    960u * 8);
          return BASS_Encode_IsActive(encoder) == BASS_ACTIVE_STOPPED;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(failed);
    EXPECT_EQ(EncoderFailureText(encoder), c.text);
    chain.Pump(0.2);
    EXPECT_TRUE(BASS_Encode_Stop(encoder));
    // Stopping the encoder clears its failure text.
    EXPECT_EQ(EncoderFailureText(encoder), "");
  }
}

// "sleep" never reads its input, so only the queue and the pipe can take data. At 8000 Hz the
// queue's length plus ten seconds stays a small amount to pump.
TEST(Encoders, StalledProgramFailsByItsQueueAndIsKilledAtTheEnd) {
  Chain chain(8000);
  HENCODE encoder = BASS_Encode_Start(chain.mixer, "sleep 60", ENCODE_FLAGS, nullptr, nullptr);
  ASSERT_NE(encoder, 0u);
  // More than the queue and the pipe hold, read as fast as it comes: no read waits.
  chain.Pump(ENCODER_QUEUE_SECONDS + 10.0);
  EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_STOPPED);
  EXPECT_EQ(EncoderFailureText(encoder), "\"sleep\" does not keep up: its input queue is full");
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(BASS_Encode_Stop(encoder));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  // The bounded wait at the end kills it.
  before = std::chrono::steady_clock::now();
  StopAllCommandEncoders(300);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

namespace {

std::vector<float> dsp_seen;
// Appends, never replaces, across calls, so dsp_seen holds everything the mixer's DSPs saw. The
// length is in bytes, four per float.
void CaptureDsp(HDSP, DWORD, void *buffer, DWORD length, void *) {
  const float *f = static_cast<const float *>(buffer);
  dsp_seen.insert(dsp_seen.end(), f, f + length / 4);
}

}  // namespace

TEST(Encoders, ProgramGetsClipped16BitLittleEndianOfWhatTheDspsSee) {
  TempDir dir;
  Chain chain(44100);
  BASS_ChannelSetDSP(chain.mixer, CaptureDsp, nullptr, 0);
  HENCODE encoder =
      BASS_Encode_Start(chain.mixer, ("tee \"" + dir / "raw" + "\"").c_str(), ENCODE_FLAGS, 0, 0);
  ASSERT_NE(encoder, 0u);
  // Odd size; silence, full scale, beyond it, and exact 16-bit steps.
  std::vector<float> in(2 * 509, 0.0f);
  float specials[] = {1.0f, -1.0f, 1.5f, -2.0f, 0.5f, -0.5f, 3.0f / 32768, -1.0f / 32768, 32767.0f / 32768,
                      1e9f};
  // There are ten special values. The loop starts at 20, so samples 10 to 19 stay silent. For
  // example, sample 20 is (1940 − 32768) / 32768 ≈ −0.941.
  std::memcpy(in.data(), specials, sizeof specials);
  for (size_t i = 20; i < in.size(); ++i)
    in[i] = static_cast<float>(static_cast<int>(i * 97 % 65536) - 32768) / 32768;
  BASS_StreamPutData(chain.push, in.data(), static_cast<DWORD>(in.size() * 4));
  ReadAll(chain.mixer);
  BASS_Encode_Stop(encoder);
  EngineShutdown();

  std::string raw = ReadFileText(dir / "raw");
  // 509 stereo frames at two bytes per sample make 2036 bytes.
  ASSERT_EQ(raw.size(), 509u * 4);
  ASSERT_EQ(dsp_seen, in);
  for (size_t i = 0; i < in.size(); ++i) {
    // The scaling is done in double, then clamped and rounded to the nearest integer. For example,
    // 1.0 × 32768 clamps to 32767, −2.0 clamps to −32768, 1e9 clamps to 32767, and 3/32768 gives
    // exactly 3.
    int expected = static_cast<int>(std::lrint(std::clamp(in[i] * 32768.0, -32768.0, 32767.0)));
    auto lo = static_cast<unsigned char>(raw[2 * i]), hi = static_cast<unsigned char>(raw[2 * i + 1]);
    // Little-endian: the low byte comes first.
    EXPECT_EQ(static_cast<int16_t>(lo | hi << 8), expected) << i;
  }
}
