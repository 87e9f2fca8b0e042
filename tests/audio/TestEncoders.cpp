// Encoders: the real lame, twolame and oggenc; programs that cannot start, die or stall;
// what reaches the program's input; WMA files written by their own thread; encoders prepared
// before they take data, and what they keep until their files are finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestUtil.h"
#include "SpawnedProcess.h"
#include "TempDir.h"
#include "audio/AudioErrorText.h"
#include "audio/CommandEncoder.h"
#include "audio/EncoderStatus.h"
#include "audio/Engine.h"
#include "audio/Int16Samples.h"
#include "audio/PreparedEncoder.h"
#include "audio/WmaEncoder.h"

namespace {

constexpr DWORD FLOAT_DECODE = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;
constexpr DWORD ENCODE_FLAGS = BASS_ENCODE_NOHEAD | BASS_ENCODE_FP_16BIT;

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
      // Backslashes before a quote are halved, an odd one makes the quote a character;
      // elsewhere they stay as they are.
      {R"(a\"b)", {"a\"b"}},
      {R"("a \" b")", {"a \" b"}},
      {R"("a\\" b)", {"a\\", "b"}},
      {R"("a\\\" b")", {"a\\\" b"}},
      {R"(c:\dir\ "x\y")", {"c:\\dir\\", "x\\y"}},
      {R"(\\server\share)", {"\\\\server\\share"}},
  };
  for (const Case &c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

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
    EXPECT_NEAR(ProbeSeconds(folder + "/a." + c.name), 3.0, 0.1);
  }
}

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

TEST(Encoders, DyingProgramShowsAsFailedAndTheReaderGoesOn) {
  struct Case {
    const char *command;
    const char *text;
  } cases[] = {
      {"sh -c \"head -c 40000 >/dev/null; echo 'lame: disk full' >&2; exit 3\"",
       "\"sh\" ended with exit code 3: lame: disk full"},
      {"sh -c \"head -c 40000 >/dev/null; kill -9 $$\"", "\"sh\" was killed by signal 9 (Killed)"},
      {"true", "\"true\" ended with exit code 0"},
      // The pipe breaks well before the end: the reason still names the end.
      {"sh -c \"exec 0<&-; sleep 0.5; kill -9 $$\"", "\"sh\" was killed by signal 9 (Killed)"},
      // No end follows the broken pipe (exec: the killed program is the one that sleeps).
      {"sh -c \"exec 0<&-; exec sleep 20\"", "\"sh\" stopped taking its input"},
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
          EXPECT_EQ(BASS_ChannelGetData(chain.mixer, out.data(), static_cast<DWORD>(out.size() * 4)),
                    960u * 8);
          return BASS_Encode_IsActive(encoder) == BASS_ACTIVE_STOPPED;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(failed);
    EXPECT_TRUE(WaitUntil([&] { return EncoderFailureSettled(encoder); }, std::chrono::seconds(10)));
    EXPECT_EQ(EncoderFailureText(encoder), c.text);
    chain.Pump(0.2);
    EXPECT_TRUE(BASS_Encode_Stop(encoder));
    EXPECT_EQ(EncoderFailureText(encoder), "");
  }
}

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
  StopAllEncoders(300);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(EncodersAtWork(), 0u);
}

// A slow program that finishes what it had after its queue filled (its input is closed then)
// ends by itself: the reason stays the full queue, not its exit code.
TEST(Encoders, ASlowProgramEndingAfterItsQueueFilledIsStillReportedAsSlow) {
  TempDir dir;
  Chain chain(8000);
  const std::string go = dir / "go";
  HENCODE encoder = BASS_Encode_Start(
      chain.mixer,
      ("sh -c \"while [ ! -e '" + go + "' ]; do sleep 0.02; done; exec cat >/dev/null\"").c_str(),
      ENCODE_FLAGS, nullptr, nullptr);
  ASSERT_NE(encoder, 0u);
  chain.Pump(ENCODER_QUEUE_SECONDS + 10.0);
  EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_STOPPED);
  EXPECT_TRUE(WaitUntil([&] { return EncoderFailureSettled(encoder); }, std::chrono::seconds(10)));
  const std::string slow = "\"sh\" does not keep up: its input queue is full";
  EXPECT_EQ(EncoderFailureText(encoder), slow);
  WriteFileText(go, "");
  EXPECT_TRUE(WaitUntil([] { return EncodersAtWork() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(EncoderFailureText(encoder), slow);
  EXPECT_TRUE(BASS_Encode_Stop(encoder));
}

namespace {

std::vector<float> dsp_seen;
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
  std::memcpy(in.data(), specials, sizeof specials);
  for (size_t i = 20; i < in.size(); ++i)
    in[i] = static_cast<float>(static_cast<int>(i * 97 % 65536) - 32768) / 32768;
  BASS_StreamPutData(chain.push, in.data(), static_cast<DWORD>(in.size() * 4));
  ReadAll(chain.mixer);
  BASS_Encode_Stop(encoder);
  EngineShutdown();

  std::string raw = ReadFileText(dir / "raw");
  ASSERT_EQ(raw.size(), 509u * 4);
  ASSERT_EQ(dsp_seen, in);
  for (size_t i = 0; i < in.size(); ++i) {
    int expected = static_cast<int>(std::lrint(std::clamp(in[i] * 32768.0, -32768.0, 32767.0)));
    auto lo = static_cast<unsigned char>(raw[2 * i]), hi = static_cast<unsigned char>(raw[2 * i + 1]);
    EXPECT_EQ(static_cast<int16_t>(lo | hi << 8), expected) << i;
  }
}

TEST(Wma, FileReadsBackWithItsLengthAndBitRate) {
  TempDir dir;
  struct Case {
    DWORD rate, channels, bitrate;
    bool float_input;
  } cases[] = {
      {44100, 2, 128000, true}, {48000, 1, 64000, true}, {32000, 2, 48000, false}, {44100, 2, 320000, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " +
                 std::to_string(c.bitrate));
    std::string path = dir / ("a " + std::to_string(c.rate) + ".wma");
    HENCODE wma = BASS_WMA_EncodeOpenFile(c.rate, c.channels, c.float_input ? BASS_SAMPLE_FLOAT : 0,
                                          c.bitrate, path.c_str());
    ASSERT_NE(wma, 0u) << AudioErrorText(BASS_ErrorGetCode());
    // Ten seconds in odd blocks, always two channels as the mixer gives them, at most a
    // second ahead of the encoder's thread, as a pump in real time would be.
    auto encoder = LookupObject<WmaEncoder>(wma);
    ASSERT_TRUE(encoder);
    const size_t frame_bytes = c.float_input ? 8 : 4;
    size_t frames = 10 * c.rate;
    auto f = StereoFloat(frames, 440, 440, c.rate, 0.5f);
    auto s = StereoInt16(frames, 440, 440, c.rate, 0.5f);
    for (size_t at = 0; at < frames; at += 509) {
      size_t n = std::min<size_t>(509, frames - at);
      const void *block = c.float_input ? static_cast<const void *>(f.data() + 2 * at) : s.data() + 2 * at;
      ASSERT_TRUE(BASS_WMA_EncodeWrite(wma, block, static_cast<DWORD>(n * frame_bytes)));
      ASSERT_TRUE(
          WaitUntil([&] { return encoder->Queued() < c.rate * frame_bytes; }, std::chrono::seconds(10)));
    }
    encoder.reset();
    EXPECT_TRUE(BASS_WMA_EncodeClose(wma));
    EXPECT_FALSE(BASS_WMA_EncodeWrite(wma, f.data(), 8));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // The file is finished on the encoder's thread.
    EngineShutdown();
    EXPECT_EQ(EncodersAtWork(), 0u);

    std::string probe = CommandOutput(
        "ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 '" + path + "'");
    EXPECT_EQ(probe, "wmav2," + std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n");
    EXPECT_NEAR(ProbeSeconds(path), 10.0, 0.15);
    // The file is about as big as its bit rate says (and its header), not padded far above.
    struct stat st {};
    stat(path.c_str(), &st);
    double expected = c.bitrate / 8.0 * 10.0;
    EXPECT_LT(static_cast<double>(st.st_size), expected * 1.2 + 8000);
    EXPECT_GT(static_cast<double>(st.st_size), expected * 0.9);
    // Decoded, the tone is still there at its level.
    std::string rms = CommandOutput("ffmpeg -nostats -v info -i '" + path +
                                    "' -af astats=measure_overall=RMS_level:measure_perchannel=0"
                                    " -f null - 2>&1 | grep -o 'RMS level dB: [-0-9.]*' | tail -1");
    ASSERT_FALSE(rms.empty());
    EXPECT_NEAR(std::stod(rms.substr(rms.find(':') + 1)), 20 * std::log10(0.5 / std::sqrt(2.0)), 1.5);
  }
}

TEST(Wma, RatesAndRefusals) {
  const DWORD *rates = BASS_WMA_EncodeGetRates(44100, 2, BASS_WMA_ENCODE_STANDARD);
  ASSERT_NE(rates, nullptr);
  std::vector<DWORD> list;
  for (; *rates; ++rates) list.push_back(*rates);
  EXPECT_NE(std::find(list.begin(), list.end(), 128000u), list.end());
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  for (DWORD r : list) EXPECT_GE(r, 24000u);
  // No WMA Pro here: no list, and the dialog says so.
  EXPECT_EQ(BASS_WMA_EncodeGetRates(44100, 2, BASS_WMA_ENCODE_PRO), nullptr);
  EXPECT_EQ(BASS_WMA_EncodeGetRates(96000, 2, BASS_WMA_ENCODE_STANDARD), nullptr);

  TempDir dir;
  std::string path = dir / "x.wma";
  EXPECT_EQ(BASS_WMA_EncodeOpenFile(44100, 2, BASS_SAMPLE_FLOAT, 16000, path.c_str()), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CODEC);
  EXPECT_EQ(BASS_WMA_EncodeOpenFile(96000, 2, BASS_SAMPLE_FLOAT, 128000, path.c_str()), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CODEC);
  EXPECT_EQ(
      BASS_WMA_EncodeOpenFile(44100, 2, BASS_SAMPLE_FLOAT, 128000, (dir / "no/such/folder.wma").c_str()), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CREATE);
  // An empty file still closes into a valid one.
  HENCODE wma = BASS_WMA_EncodeOpenFile(44100, 2, BASS_SAMPLE_FLOAT, 128000, path.c_str());
  ASSERT_NE(wma, 0u);
  EXPECT_TRUE(BASS_WMA_EncodeClose(wma));
  EXPECT_FALSE(BASS_WMA_EncodeClose(wma));
  EngineShutdown();
  EXPECT_EQ(CommandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'"),
            "wmav2\n");
}

// The WMA encoder writes on its own thread: a file that takes nothing more never holds up the
// reader, whose blocks fill the encoder's queue until it counts as failed; a write that fails
// is reported with the file and the reason.
TEST(Wma, AFileThatCannotBeWrittenFailsTheEncoderAndNeverTheReader) {
  TempDir dir;
  // A pipe nobody reads from: the header fits into it, then every write waits for good.
  const std::string fifo = dir / "stuck.wma";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    Chain chain(44100);
    HENCODE wma = BASS_WMA_EncodeOpenFile(44100, 2, BASS_SAMPLE_FLOAT, 128000, fifo.c_str());
    ASSERT_NE(wma, 0u) << AudioErrorText(BASS_ErrorGetCode());
    HDSP dsp = BASS_ChannelSetDSP(
        chain.mixer,
        [](HDSP, DWORD, void *buffer, DWORD length, void *user) {
          BASS_WMA_EncodeWrite(static_cast<HENCODE>(reinterpret_cast<uintptr_t>(user)), buffer, length);
        },
        reinterpret_cast<void *>(uintptr_t{wma}), 0);
    ASSERT_NE(dsp, 0u);
    // Far more than the pipe and the queue hold, as fast as the reader takes it.
    chain.Pump(ENCODER_QUEUE_SECONDS + 20.0);
    EXPECT_EQ(BASS_Encode_IsActive(wma), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(EncoderFailureText(wma), "WMA encoder does not keep up: its input queue is full");
    BASS_ChannelRemoveDSP(chain.mixer, dsp);
    EXPECT_TRUE(BASS_WMA_EncodeClose(wma));
  }
  // Once the pipe is gone the stuck write fails and the encoder ends.
  close(reader);
  EngineShutdown();
  EXPECT_EQ(EncodersAtWork(), 0u);

  // A file that may not grow past 100000 bytes: the header fits, a later write fails, and
  // the reason names the file. (The limit holds for the whole test program for a moment.)
  const std::string capped = dir / "capped.wma";
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_limit;
  limit.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  HENCODE wma = BASS_WMA_EncodeOpenFile(44100, 2, BASS_SAMPLE_FLOAT, 128000, capped.c_str());
  std::vector<float> tone = StereoFloat(44100, 440, 440, 44100, 0.5f);
  auto encoder = LookupObject<WmaEncoder>(wma);
  // A second at a time, once the writer has taken the last one in: the queue never fills,
  // however slowly the writer runs, so the write is what fails.
  bool failed =
      encoder && WaitUntil(
                     [&] {
                       if (encoder->Queued() == 0)
                         BASS_WMA_EncodeWrite(wma, tone.data(), static_cast<DWORD>(tone.size() * 4));
                       return BASS_Encode_IsActive(wma) == BASS_ACTIVE_STOPPED;
                     },
                     std::chrono::seconds(60));
  encoder.reset();
  std::string text = EncoderFailureText(wma);
  EXPECT_FALSE(BASS_WMA_EncodeWrite(wma, tone.data(), 8));
  EXPECT_TRUE(BASS_WMA_EncodeClose(wma));
  EngineShutdown();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_NE(wma, 0u);
  EXPECT_TRUE(failed);
  EXPECT_EQ(text, "WMA encoder cannot write " + capped + ": File too large");
}

// Prepared encoders: made before they take data (on any thread), started in a moment, and
// ended at once when they are never started.
TEST(Prepared, StartTakesDataFromThatReadOnAndUnstartedOnesLeaveNothingRunning) {
  TempDir dir;
  Chain chain(44100);
  PreparedEncoder prepared;
  std::thread([&] { prepared = PreparedEncoder::Command("tee \"" + dir / "raw" + "\"", 44100); }).join();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(EncodersAtWork(), 0u);  // not started: not one of the encoders at work
  // What passes before the start is not the encoder's.
  chain.Pump(0.2);
  ASSERT_TRUE(BASS_ChannelLock(chain.mixer, TRUE));
  HENCODE encoder = prepared.Start(chain.mixer);
  ASSERT_TRUE(BASS_ChannelLock(chain.mixer, FALSE));
  ASSERT_NE(encoder, 0u);
  EXPECT_FALSE(prepared);
  EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_PLAYING);
  chain.Pump(0.5);
  EXPECT_TRUE(BASS_Encode_Stop(encoder));
  EngineShutdown();
  EXPECT_EQ(ReadFileText(dir / "raw").size(), 22050u * 4);

  // A start on something that is not a mixer fails and leaves the encoder prepared.
  PreparedEncoder wma = PreparedEncoder::Wma(44100, 2, BASS_SAMPLE_FLOAT, 128000, dir / "a.wma");
  ASSERT_TRUE(wma);
  PreparedEncoder lame = PreparedEncoder::Command("sleep 60", 44100);
  ASSERT_TRUE(lame);
  EXPECT_EQ(lame.Start(chain.push), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
  EXPECT_TRUE(lame);
  // Never started: ended at once, the program killed, the WMA file closed.
  auto before = std::chrono::steady_clock::now();
  lame = PreparedEncoder();
  wma = PreparedEncoder();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(CommandOutput("pgrep -P " + std::to_string(getpid()) + " -x sleep"), "");
  // Failures tell their code, as the BASS calls do.
  EXPECT_FALSE(PreparedEncoder::Command("/nonexistent/lame -", 44100));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
  EXPECT_FALSE(PreparedEncoder::Wma(96000, 2, BASS_SAMPLE_FLOAT, 128000, dir / "b.wma"));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CODEC);
}

// Audio given before the start comes first in the file, beyond the queue's own length, and
// the reads go on from there without a gap or a repeat.
TEST(Prepared, PreloadComesFirstAndTheReadsFollowOn) {
  TempDir dir;
  Chain chain(8000);
  const size_t preload_frames = 8000 * (ENCODER_QUEUE_SECONDS + 5);
  PreparedEncoder prepared = PreparedEncoder::Command("tee \"" + dir / "raw" + "\"", 8000, preload_frames);
  ASSERT_TRUE(prepared);
  std::vector<float> kept(2 * preload_frames, 0.25f);
  ASSERT_TRUE(BASS_ChannelLock(chain.mixer, TRUE));
  EXPECT_TRUE(prepared.Preload(kept.data(), preload_frames));
  HENCODE encoder = prepared.Start(chain.mixer);
  ASSERT_TRUE(BASS_ChannelLock(chain.mixer, FALSE));
  ASSERT_NE(encoder, 0u);
  chain.Pump(0.5);
  EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_PLAYING);
  EXPECT_TRUE(BASS_Encode_Stop(encoder));
  EngineShutdown();
  const std::string raw = ReadFileText(dir / "raw");
  ASSERT_EQ(raw.size(), (preload_frames + 4000) * 4);
  auto sample = [&](size_t frame) {
    int16_t v;
    std::memcpy(&v, raw.data() + frame * 4, 2);
    return v;
  };
  EXPECT_EQ(sample(0), 8192);
  EXPECT_EQ(sample(preload_frames - 1), 8192);
  EXPECT_NE(sample(preload_frames), 8192);  // the pumped tone starts at 0

  // A WMA encoder takes its preload likewise.
  PreparedEncoder wma =
      PreparedEncoder::Wma(8000, 2, BASS_SAMPLE_FLOAT, 24000, dir / "a.wma", preload_frames);
  ASSERT_TRUE(wma);
  EXPECT_TRUE(wma.Preload(kept.data(), preload_frames));
  ASSERT_TRUE(BASS_ChannelLock(chain.mixer, TRUE));
  encoder = wma.Start(chain.mixer);
  ASSERT_TRUE(BASS_ChannelLock(chain.mixer, FALSE));
  ASSERT_NE(encoder, 0u);
  EXPECT_TRUE(BASS_WMA_EncodeClose(encoder));
  EngineShutdown();
  EXPECT_NEAR(ProbeSeconds(dir / "a.wma"), ENCODER_QUEUE_SECONDS + 5, 0.3);
}

// What a program took is what it read from its pipe: a program that dies leaves what it had
// not read (and a little it may not have written) uncounted.
TEST(Prepared, FramesTakenCountWhatTheProgramRead) {
  TempDir dir;
  Chain chain(8000);
  // Reads exactly 40000 bytes (10000 frames), then waits without reading: the rest stays in
  // the pipe until it is killed.
  const std::string pid_file = dir / "pid";
  const std::string command =
      "sh -c \"echo $$ > '" + pid_file +
      "'; dd bs=40000 count=1 iflag=fullblock of=/dev/null 2>/dev/null; exec sleep 60\"";
  HENCODE encoder = BASS_Encode_Start(chain.mixer, command.c_str(), ENCODE_FLAGS, nullptr, nullptr);
  ASSERT_NE(encoder, 0u);
  chain.Pump(3.0);
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileText(pid_file).empty(); }, std::chrono::seconds(5)));
  // All of it fits into the pipe (256 KiB) beside what was read, so all counts as taken.
  EXPECT_TRUE(
      WaitUntil([&] { return PreparedEncoder::FramesTaken(encoder) == 24000u; }, std::chrono::seconds(5)))
      << PreparedEncoder::FramesTaken(encoder);
  // Killed once dd has read its share and ended, when the shell has become sleep: killed
  // before, the shell would leave dd behind to read its share after the count was taken.
  const std::string pid_line = ReadFileText(pid_file);
  const std::string pid = pid_line.substr(0, pid_line.find('\n'));
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText("/proc/" + pid + "/comm") == "sleep\n"; },
                        std::chrono::seconds(5)))
      << ReadFileText("/proc/" + pid + "/comm");
  ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        chain.Pump(0.02);
        return BASS_Encode_IsActive(encoder) == BASS_ACTIVE_STOPPED;
      },
      std::chrono::seconds(5)));
  // What it read, less the tenth of a second a dead program may have held unwritten.
  EXPECT_EQ(PreparedEncoder::FramesTaken(encoder), 10000u - 800u);
  EXPECT_TRUE(BASS_Encode_Stop(encoder));
  EXPECT_EQ(PreparedEncoder::FramesTaken(encoder), 0u);  // an unknown handle
}

// What protects a file (the slots' entry in the list of files being written) is kept until
// the encoder has finished the file, not only until it is stopped.
TEST(Prepared, KeepsWhatItIsGivenUntilTheFileIsFinished) {
  TempDir dir;
  Chain chain(44100);
  const std::string go = dir / "go";
  // Takes its input, then goes on finishing until the test lets it end.
  PreparedEncoder prepared = PreparedEncoder::Command(
      "sh -c \"cat >/dev/null; while [ ! -e '" + go + "' ]; do sleep 0.02; done\"", 44100);
  ASSERT_TRUE(prepared);
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> kept = keep;
  prepared.KeepUntilFinished(std::move(keep));
  HENCODE encoder = prepared.Start(chain.mixer);
  ASSERT_NE(encoder, 0u);
  chain.Pump(0.2);
  EXPECT_TRUE(BASS_Encode_Stop(encoder));
  EXPECT_EQ(EncodersAtWork(), 1u);
  EXPECT_FALSE(kept.expired());
  WriteFileText(go, "");
  EXPECT_TRUE(WaitUntil([&] { return EncodersAtWork() == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(kept.expired());
  EngineShutdown();

  // Never started: let go as it ends.
  PreparedEncoder unused = PreparedEncoder::Wma(44100, 2, BASS_SAMPLE_FLOAT, 128000, dir / "c.wma");
  ASSERT_TRUE(unused);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  unused.KeepUntilFinished(std::move(token));
  EXPECT_FALSE(held.expired());
  unused = PreparedEncoder();
  EXPECT_TRUE(held.expired());
}

TEST(Encoders, FreeingTheMixerFinishesItsEncoder) {
  TempDir dir;
  HENCODE encoder;
  {
    Chain chain(44100);
    encoder = BASS_Encode_Start(chain.mixer, ("tee \"" + dir / "raw" + "\"").c_str(), ENCODE_FLAGS, nullptr,
                                nullptr);
    ASSERT_NE(encoder, 0u);
    chain.Pump(0.5);
  }
  EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_STOPPED);
  EXPECT_FALSE(BASS_Encode_Stop(encoder));
  EngineShutdown();
  EXPECT_EQ(ReadFileText(dir / "raw").size(), 22050u * 4);
}

// The conversion that gives every encoder and the kept audio their 16-bit samples rounds as
// lrintf does (ties to even), clips without wrapping and makes NaN silent.
TEST(Int16Samples, RoundClipAndSilenceAsLrintf) {
  auto reference = [](float sample) -> int16_t {
    const float x = sample * 32768.0f;
    if (x != x) return 0;
    if (x >= 32767.0f) return 32767;
    if (x <= -32768.0f) return -32768;
    return static_cast<int16_t>(std::lrintf(x));
  };
  std::vector<float> in = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           2.0f,
                           -2.0f,
                           1e30f,
                           -1e30f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           32766.5f / 32768,
                           32766.51f / 32768,
                           -32767.5f / 32768,
                           -32768.5f / 32768,
                           1e-30f};
  // Every half step across the range and beyond it (the ties), and points between them.
  for (int k = -2 * 33000; k <= 2 * 33000; k++) {
    in.push_back(static_cast<float>(k) * 0.5f / 32768.0f);
    in.push_back((static_cast<float>(k) * 0.5f + 0.2f) / 32768.0f);
  }
  // Both conversions, into output at each place in a 16-byte line (the streamed one writes
  // whole lines and the ends around them apart).
  struct Conversion {
    const char *name;
    void (*convert)(const float *, int16_t *, size_t) noexcept;
  };
  for (const Conversion &conversion :
       {Conversion{"ToInt16Samples", ToInt16Samples}, Conversion{"ToInt16SamplesStreamed", ToInt16SamplesStreamed}})
    for (size_t offset = 0; offset < 8; offset++) {
      SCOPED_TRACE(std::string(conversion.name) + " at offset " + std::to_string(offset));
      std::vector<int16_t> buffer(in.size() + 8, 12345);
      int16_t *out = buffer.data() + offset;
      conversion.convert(in.data(), out, in.size());
      int wrong = 0;
      for (size_t i = 0; i < in.size(); i++)
        if (out[i] != reference(in[i]) && ++wrong <= 5)
          ADD_FAILURE() << "sample " << in[i] * 32768.0f << ": " << out[i] << ", lrintf gives "
                        << reference(in[i]);
      EXPECT_EQ(wrong, 0);
      // Nothing written outside the output.
      for (size_t i = 0; i < offset; i++) EXPECT_EQ(buffer[i], 12345);
      for (size_t i = offset + in.size(); i < buffer.size(); i++) EXPECT_EQ(buffer[i], 12345);
    }
}
