// The engine core: handles and errors, push streams, mixing and conversion, the delay, DSPs,
// syncs and byte counts.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "EngineTestUtil.h"
#include "audio/AudioErrorText.h"
#include "audio/Engine.h"
#include "audio/PushStream.h"

namespace {

// Float samples on a decoding channel, so the test pulls them with BASS_ChannelGetData and no
// device plays them; most streams below use this pair of flags.
constexpr DWORD FLOAT_DECODE = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;

// Frees a handle at the end of a test.
struct Freed {
  // Set by aggregate initialisation, as in Freed f{push}; the destructor's result is ignored, so a
  // handle the test already freed only makes the free fail quietly.
  DWORD handle;
  ~Freed() { BASS_StreamFree(handle); }
};

// Casts the byte count to DWORD and returns what BASS_StreamPutData returns; callers pass lengths
// that need not be whole frames or whole samples.
DWORD PutAll(HSTREAM stream, const void *data, size_t bytes) {
  return BASS_StreamPutData(stream, data, static_cast<DWORD>(bytes));
}

// A source of the tests: hands out prepared frames, may end, carries metadata.
class ScriptedSource : public Source {
 public:
  // The frames vector holds interleaved stereo floats: two values and eight bytes per frame, so 2
  // * 4000 values are 4000 frames.
  ScriptedSource(DWORD rate, std::vector<float> _frames)
      : Source(rate, SampleFormat::Float), frames(std::move(_frames)) {}
  // Copies min(count, frames left) frames from the current position and advances it; e.g. 1000
  // frames with position 600 and count 600 gives 400, and every later call gives 0.
  size_t ReadFrames(void *dst, size_t count) noexcept override {
    size_t left = frames.size() / 2 - position;
    size_t n = std::min(count, left);
    std::memcpy(dst, frames.data() + position * 2, n * 8);
    position += n;
    return n;
  }
  // Reports the end only when ends is set and every frame has been handed out; with ends cleared
  // the source just runs dry and never ends.
  bool Ended() const noexcept override { return ends && position == frames.size() / 2; }
  // Answers only BASS_TAG_META, with the meta string; any other tag type gives false and leaves
  // out untouched.
  bool GetTags(DWORD type, std::string &out) const override {
    if (type != BASS_TAG_META) return false;
    out = meta;
    return true;
  }
  std::vector<float> frames;
  size_t position = 0;
  bool ends = true;
  // The sync test expects exactly this default text back from BASS_ChannelGetTags and from its
  // sync handler.
  std::string meta = "StreamTitle='A - B';";
};

}  // namespace

// Listed codes get their own text followed by "(BASS error N)"; any other code, negative ones
// included, gets only "BASS error N".
TEST(AudioErrorText, ListedAndOtherCodes) {
  struct Case {
    int code;
    const char *text;
  } cases[] = {
      {1, "memory error (BASS error 1)"},
      {2, "can't open the file (BASS error 2)"},
      {5, "invalid handle (BASS error 5)"},
      {8, "BASS_Init has not been successfully called (BASS error 8)"},
      {14, "already initialized/paused/whatever (BASS error 14)"},
      {38, "the channel is a \"decoding channel\" (BASS error 38)"},
      {40, "connection timedout (BASS error 40)"},
      {43, "invalid BASS version (used by add-ons) (BASS error 43)"},
      {45, "the channel/file has ended (BASS error 45)"},
      {2000, "ACM codec selection cancelled (BASS error 2000)"},
      {2100, "access denied (invalid password) (BASS error 2100)"},
      {4000, "Not a decoding channel (BASS error 4000)"},
      {4001, "BPM/Beat detection is in use (BASS error 4001)"},
      {0, "BASS error 0"},
      {-1, "BASS error -1"},
      {10, "BASS error 10"},
      {26, "BASS error 26"},
      {46, "BASS error 46"},
      {2001, "BASS error 2001"},
      {-2147483647 - 1, "BASS error -2147483648"},
  };
  // The failing code is streamed into the message so the bad case can be found.
  for (const Case &c : cases) EXPECT_EQ(AudioErrorText(c.code), c.text) << c.code;
  // Every listed code names itself.
  for (int code : {3, 4, 6, 7, 9, 18, 19, 20, 21, 22, 23, 24, 25, 27, 29, 31, 32, 33, 34, 37, 39, 41, 42, 44})
    EXPECT_NE(AudioErrorText(code).find("(BASS error " + std::to_string(code) + ")"), std::string::npos)
        << code;
}

TEST(EngineHandles, BadHandlesFailWithTheirCode) {
  // Handle 0 is never valid, so the free fails and sets the handle error.
  EXPECT_EQ(BASS_StreamFree(0), FALSE);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  // A failed read reports -1 cast to DWORD rather than a byte count.
  EXPECT_EQ(BASS_ChannelGetData(12345, nullptr, 8), static_cast<DWORD>(-1));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

  HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, FLOAT_DECODE);
  ASSERT_NE(mixer, 0u);
  // A successful call resets the thread's error code to BASS_OK.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
  // A mono mixer is refused with a format error; only the stereo mixer above is accepted.
  EXPECT_EQ(BASS_Mixer_StreamCreate(44100, 1, FLOAT_DECODE), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FORMAT);
  // A sample rate of 0 is refused with BASS_ERROR_FREQ.
  EXPECT_EQ(BASS_StreamCreate(0, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FREQ);
  // The error code belongs to the calling thread.
  std::thread([] { EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK); }).join();
  // The error code checked on the other thread did not disturb this thread's code.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FREQ);

  HSTREAM push = BASS_StreamCreate(44100, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
  ASSERT_NE(push, 0u);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, push, 0));
  // Adding a channel a second time to the same mixer fails with BASS_ERROR_ALREADY.
  EXPECT_FALSE(BASS_Mixer_StreamAddChannel(mixer, push, 0));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
  // Freeing the stream takes it out of the mixer; its handle is dead for good.
  EXPECT_TRUE(BASS_StreamFree(push));
  // Data put to a freed push stream fails with the handle error, not with a short count.
  EXPECT_EQ(BASS_StreamPutData(push, "12345678", 8), static_cast<DWORD>(-1));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  float buffer[16];
  // A mixer with no sources left returns 0 bytes.
  EXPECT_EQ(BASS_ChannelGetData(mixer, buffer, sizeof buffer), 0u);
  EXPECT_TRUE(BASS_StreamFree(mixer));
  // A second free of the same handle fails.
  EXPECT_FALSE(BASS_StreamFree(mixer));
  // Handles are not given out again.
  HSTREAM again = BASS_StreamCreate(44100, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
  EXPECT_NE(again, push);
  EXPECT_NE(again, mixer);
  BASS_StreamFree(again);
}

TEST(EngineSetup, ProcessCalls) {
  EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_FLOATDSP, 1));
  EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1));
  EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_NET_PLAYLIST), 1u);
  // An unknown config option fails with BASS_ERROR_ILLPARAM.
  EXPECT_FALSE(BASS_SetConfig(12345, 1));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
  // Selecting a device before BASS_Init fails with BASS_ERROR_INIT.
  EXPECT_FALSE(BASS_SetDevice(0));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
  EXPECT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  // Initialising the same device twice fails with BASS_ERROR_ALREADY.
  EXPECT_FALSE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
  EXPECT_TRUE(BASS_Start());
  EXPECT_TRUE(BASS_SetDevice(0));
  // Device 3 was never initialised, so selecting it fails with BASS_ERROR_DEVICE.
  EXPECT_FALSE(BASS_SetDevice(3));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
  EXPECT_NE(BASS_FX_GetVersion(), 0u);
}

TEST(PushStream, WholeFramesInOrderAndOldestDroppedWhenFull) {
  // Frames split at odd byte counts arrive whole and in order.
  HSTREAM push = BASS_StreamCreate(8000, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  Freed f{push};
  // 509 frames are 1018 samples or 2036 bytes, an odd frame count.
  std::vector<int16_t> in(2 * 509);
  // Each sample gets a different value, so any lost, repeated or reordered byte shows in the
  // comparison.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 37 - 20000);
  auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
  size_t at = 0;
  // The pieces add up to 1015 bytes and cut through frames and even single samples, so the stream
  // must hold partial bytes until a frame is whole.
  for (size_t piece : {3, 5, 1, 999, 7}) {
    PutAll(push, bytes + at, piece);
    at += piece;
  }
  // The rest, 2036 - 1015 = 1021 bytes, completes the last frame.
  PutAll(push, bytes + at, in.size() * 2 - at);
  std::vector<int16_t> out(in.size());
  EXPECT_EQ(BASS_ChannelGetData(push, out.data(), static_cast<DWORD>(out.size() * 2)), in.size() * 2);
  EXPECT_EQ(out, in);
  EXPECT_EQ(PushStreamDroppedFrames(push), 0u);

  // A reader that stalls loses the oldest audio, counted; the newest is kept.
  size_t capacity = 8000 * PUSH_STREAM_SECONDS;
  std::vector<int16_t> many(2 * (capacity + 1234));
  // Both channels of frame i hold i % 30000, so the kept data shows which frames survived.
  for (size_t i = 0; i < many.size() / 2; ++i)
    many[2 * i] = many[2 * i + 1] = static_cast<int16_t>(i % 30000);
  // many.size() * 2 bytes are halved, so each call puts many.size() bytes; the second starts
  // many.size() / 2 samples in, which is the same byte offset.
  PutAll(push, many.data(), many.size() * 2 / 2);  // first half
  PutAll(push, many.data() + many.size() / 2, many.size() * 2 / 2);
  // The stream is empty before these puts, so capacity + 1234 frames overflow it by exactly 1234.
  EXPECT_EQ(PushStreamDroppedFrames(push), 1234u);
  std::vector<int16_t> kept(2 * capacity);
  // Exactly capacity frames, four bytes each, remain to be read.
  EXPECT_EQ(BASS_ChannelGetData(push, kept.data(), static_cast<DWORD>(kept.size() * 2)), capacity * 4);
  // The kept audio starts at frame 1234, sample 2468: the oldest frames were dropped.
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), many.begin() + 2 * 1234));
}

TEST(Mixer, SameRateIsBitExact) {
  // Odd sizes, silence, full scale and the extremes of 16 bits.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> dist(-1024, 1024);
  std::vector<float> a(2 * 509), b(2 * 509);
  for (size_t i = 0; i < a.size(); ++i) {
    // Every value is a multiple of 1/1024 or 1/2048, so float holds it exactly and the sums below
    // involve no rounding.
    a[i] = static_cast<float>(dist(random)) / 1024.0f;
    b[i] = static_cast<float>(dist(random)) / 2048.0f;
  }
  std::fill(a.begin() + 200, a.begin() + 300, 0.0f);
  a[0] = 1.0f, a[1] = -1.0f;
  std::vector<int16_t> c(2 * 509);
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<int16_t>(dist(random) * 32);
  // The 16-bit extremes scale to exactly 1.0 and -1.0 in the mix.
  c[0] = 32767, c[1] = -32768;

  HSTREAM mixer = BASS_Mixer_StreamCreate(48000, 2, FLOAT_DECODE);
  Freed fm{mixer};
  HSTREAM sa = BASS_StreamCreate(48000, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
  HSTREAM sb = BASS_StreamCreate(48000, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
  // The third source takes 16-bit samples, two bytes each.
  HSTREAM sc = BASS_StreamCreate(48000, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  Freed fa{sa}, fb{sb}, fc{sc};

  // One float source comes out unchanged.
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, sa, 0));
  // Four bytes per float value.
  PutAll(sa, a.data(), a.size() * 4);
  EXPECT_EQ(ReadAll(mixer), a);

  // Two sources add up exactly; the 16-bit one is scaled by 1/32768.
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, sb, 0));
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, sc, 0));
  PutAll(sa, a.data(), a.size() * 4);
  PutAll(sb, b.data(), b.size() * 4);
  PutAll(sc, c.data(), c.size() * 2);
  std::vector<float> out = ReadAll(mixer, 1 << 20, 509);
  ASSERT_EQ(out.size(), a.size());
  // Exact equality holds only if the mixer adds sources with no gain, no dither and no clipping,
  // and scales 16-bit samples by exactly 1/32768.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], a[i] + b[i] + c[i] / 32768.0f) << i;

  // No data, no output: the mixer does not pad with silence.
  float block[64];
  // With all sources drained the read returns 0 bytes rather than silence.
  EXPECT_EQ(BASS_ChannelGetData(mixer, block, sizeof block), 0u);
}

TEST(Mixer, ResampledToneKeepsFrequencyAndLevel) {
  // Every ordered pair of distinct rates gives 12 pairs, each run with 16-bit and float input: 24
  // cases.
  const DWORD rates[] = {32000, 44100, 48000, 96000};
  for (DWORD from : rates) {
    for (DWORD to : rates) {
      if (from == to) continue;
      for (bool int16 : {false, true}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) + (int16 ? " 16-bit" : " float"));
        HSTREAM mixer = BASS_Mixer_StreamCreate(to, 2, FLOAT_DECODE);
        HSTREAM push = BASS_StreamCreate(from, 2, BASS_STREAM_DECODE | (int16 ? 0 : BASS_SAMPLE_FLOAT),
                                         STREAMPROC_PUSH, nullptr);
        Freed fm{mixer}, fp{push};
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, push, 0));
        // Half a second, e.g. 22050 frames at 44100 Hz.
        size_t frames = from / 2;  // half a second
        if (int16) {
          auto tone = StereoInt16(frames, 1000, 3000, from, 0.5f);
          PutAll(push, tone.data(), tone.size() * 2);
        } else {
          auto tone = StereoFloat(frames, 1000, 3000, from, 0.5f);
          PutAll(push, tone.data(), tone.size() * 4);
        }
        std::vector<float> out = ReadAll(mixer, 1 << 20, 509);
        // Everything but the converter's filter tail comes out.
        EXPECT_NEAR(static_cast<double>(out.size() / 2), static_cast<double>(frames) * to / from, 64.0);
        EXPECT_NEAR(ToneFrequency(out, 0, to), 1000.0, 2.0);
        EXPECT_NEAR(ToneFrequency(out, 1, to), 3000.0, 6.0);
        // The tone was made with amplitude 0.5, whose RMS is 0.5 / sqrt(2), about 0.354.
        EXPECT_NEAR(ToneRms(out, 0), 0.5 / std::sqrt(2.0), 0.01);
        EXPECT_NEAR(ToneRms(out, 1), 0.5 / std::sqrt(2.0), 0.01);
      }
    }
  }
}

TEST(Mixer, SixteenBitAndFloatSourcesMixAlike) {
  for (DWORD from : {44100u, 48000u}) {
    auto tone16 = StereoInt16(4410, 440, 5000, from, 0.9f);
    std::vector<float> tonef(tone16.size());
    // Scaling by 1/32768 matches the mixer's own conversion, so both runs feed identical sample
    // values.
    for (size_t i = 0; i < tone16.size(); ++i) tonef[i] = tone16[i] / 32768.0f;
    std::vector<float> outs[2];
    // k = 0 feeds the 16-bit stream and k = 1 the float stream; the outputs must then match.
    for (int k = 0; k < 2; ++k) {
      HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, FLOAT_DECODE);
      HSTREAM push =
          BASS_StreamCreate(from, 2, BASS_STREAM_DECODE | (k ? BASS_SAMPLE_FLOAT : 0), STREAMPROC_PUSH, 0);
      Freed fm{mixer}, fp{push};
      BASS_Mixer_StreamAddChannel(mixer, push, 0);
      if (k)
        PutAll(push, tonef.data(), tonef.size() * 4);
      else
        PutAll(push, tone16.data(), tone16.size() * 2);
      outs[k] = ReadAll(mixer, 1 << 20, 509);
    }
    ASSERT_EQ(outs[0].size(), outs[1].size());
    ASSERT_GT(outs[0].size(), 0u);
    // At 44100 no resampling is done; at 48000 both runs go through the converter and must still
    // agree within 1e-4.
    for (size_t i = 0; i < outs[0].size(); ++i) ASSERT_NEAR(outs[0][i], outs[1][i], 1e-4) << from << " " << i;
  }
}

TEST(Mixer, DelayIsExactToTheSample) {
  struct Case {
    DWORD rate;
    float seconds;
  } cases[] = {{44100, 0.0113f}, {48000, 1.0f}, {32000, 0.0f}, {44100, 2.5f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.seconds) + " s");
    HSTREAM mixer = BASS_Mixer_StreamCreate(c.rate, 2, FLOAT_DECODE);
    HSTREAM push = BASS_StreamCreate(c.rate, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
    Freed fm{mixer}, fp{push};
    BASS_Mixer_StreamAddChannel(mixer, push, 0);
    HFX fx = BASS_ChannelSetFX(mixer, BASS_FX_BFX_ECHO3, 100);
    ASSERT_NE(fx, 0u);
    // Dry mix 0 and wet mix 1, so the output is only the delayed signal, on all channels.
    BASS_BFX_ECHO3 params{0.0f, 1.0f, c.seconds, BASS_BFX_CHANALL};
    ASSERT_TRUE(BASS_FXSetParameters(fx, &params));
    // The expected delay in frames uses the same rounding to the nearest frame as the assertions.
    auto delay = static_cast<size_t>(std::llround(double(c.seconds) * c.rate));
    // A ramp fed in odd pieces: every output frame is the input `delay` frames earlier.
    size_t total = delay + 3 * 509 + 17;
    std::vector<float> in(total * 2);
    // A negative ramp starting at -1e-6 gives every frame a distinct nonzero value, so any shift
    // shows against the zeros of the delay.
    for (size_t i = 0; i < total; ++i) in[2 * i] = in[2 * i + 1] = -(static_cast<float>(i) + 1.0f) / 1e6f;
    in[1] = 1.0f;  // full scale
    std::vector<float> out;
    // Feeding 509 frames and reading between puts makes the delay line carry its state across
    // reads.
    for (size_t at = 0; at < total;) {
      size_t piece = std::min<size_t>(509, total - at);
      PutAll(push, in.data() + at * 2, piece * 8);
      auto got = ReadAll(mixer, 1 << 22, 300);
      out.insert(out.end(), got.begin(), got.end());
      at += piece;
    }
    // The output length equals the input length: nothing past the last input frame is produced.
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < total; ++i) {
      // Frames before the delay are silent; each later frame is the input delay frames earlier,
      // e.g. frame 498 equals frame 0.
      float expect_l = i < delay ? 0.0f : in[2 * (i - delay)];
      float expect_r = i < delay ? 0.0f : in[2 * (i - delay) + 1];
      ASSERT_EQ(out[2 * i], expect_l) << i;
      ASSERT_EQ(out[2 * i + 1], expect_r) << i;
    }
  }
  // Bad parameters fail and say so.
  HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, FLOAT_DECODE);
  Freed fm{mixer};
  HFX fx = BASS_ChannelSetFX(mixer, BASS_FX_BFX_ECHO3, 100);
  BASS_BFX_ECHO3 too_long{0.0f, 1.0f, 3600.0f, BASS_BFX_CHANALL};
  // An hour of delay is refused with BASS_ERROR_ILLPARAM.
  EXPECT_FALSE(BASS_FXSetParameters(fx, &too_long));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
  // An unknown effect type fails with BASS_ERROR_ILLTYPE.
  EXPECT_EQ(BASS_ChannelSetFX(mixer, 0x12345, 0), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
}

namespace {

// Shared by the recording DSPs through their user pointer: calls logs "id:length" in call order,
// and seen gathers what DSP 9 was handed.
struct DspLog {
  std::vector<std::string> calls;
  std::vector<float> seen;
};

// Logs its ID and the block length in bytes; only ID 9 also copies the block, length / 4 floats.
template <int ID>
void RecordingDsp(HDSP, DWORD, void *buffer, DWORD length, void *user) {
  auto *log = static_cast<DspLog *>(user);
  log->calls.push_back(std::to_string(ID) + ":" + std::to_string(length));
  const float *f = static_cast<const float *>(buffer);
  if (ID == 9) log->seen.insert(log->seen.end(), f, f + length / 4);
}

// Halves each float of the block in place.
void HalvingDsp(HDSP, DWORD, void *buffer, DWORD length, void *) {
  float *f = static_cast<float *>(buffer);
  for (DWORD i = 0; i < length / 4; ++i) f[i] *= 0.5f;
}

}  // namespace

TEST(Mixer, DspsRunInPriorityOrderAfterTheDelay) {
  HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, FLOAT_DECODE);
  HSTREAM push = BASS_StreamCreate(44100, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
  Freed fm{mixer}, fp{push};
  BASS_Mixer_StreamAddChannel(mixer, push, 0);
  DspLog log;
  // Equal priorities keep the order they were set in; higher runs first.
  HDSP d1 = BASS_ChannelSetDSP(mixer, RecordingDsp<1>, &log, 0);
  HDSP d2 = BASS_ChannelSetDSP(mixer, RecordingDsp<2>, &log, 0);
  BASS_ChannelSetDSP(mixer, RecordingDsp<3>, &log, 200);
  BASS_ChannelSetDSP(mixer, HalvingDsp, nullptr, 150);
  HFX fx = BASS_ChannelSetFX(mixer, BASS_FX_BFX_ECHO3, 100);
  BASS_BFX_ECHO3 params{0.0f, 1.0f, 10.0f / 44100.0f, BASS_BFX_CHANALL};
  BASS_FXSetParameters(fx, &params);
  BASS_ChannelSetDSP(mixer, RecordingDsp<9>, &log, -5);
  ASSERT_NE(d1, 0u);
  ASSERT_NE(d1, d2);

  std::vector<float> in(2 * 509, 0.5f);
  PutAll(push, in.data(), in.size() * 4);
  std::vector<float> out = ReadAll(mixer);
  // 4072 bytes are the 509 frames at eight bytes each; the halving DSP and the echo log nothing.
  std::vector<std::string> expected = {"3:4072", "1:4072", "2:4072", "9:4072"};
  EXPECT_EQ(log.calls, expected);
  // The last DSP sees the block as the caller gets it: halved, then delayed by 10 frames.
  EXPECT_EQ(log.seen, out);
  ASSERT_EQ(out.size(), in.size());
  // Index 19 is the right channel of frame 9, still inside the 10-frame delay; index 20 is frame
  // 10's left channel, 0.5 halved to 0.25.
  EXPECT_EQ(out[19], 0.0f);
  EXPECT_EQ(out[20], 0.25f);

  // Removing works once; a second removal of the same handle fails with the handle error.
  EXPECT_TRUE(BASS_ChannelRemoveDSP(mixer, d1));
  EXPECT_FALSE(BASS_ChannelRemoveDSP(mixer, d1));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  log.calls.clear();
  // Seven frames, 56 bytes, give each remaining DSP one call of that length.
  PutAll(push, in.data(), 8 * 7);
  ReadAll(mixer);
  expected = {"3:56", "2:56", "9:56"};
  EXPECT_EQ(log.calls, expected);
}

TEST(Mixer, ByteCountsMatchFrames) {
  HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, FLOAT_DECODE);
  HSTREAM push16 = BASS_StreamCreate(48000, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
  Freed fm{mixer}, fp{push16};
  // 2 s at 44100 Hz times eight bytes per float stereo frame is 705600 bytes.
  EXPECT_EQ(BASS_ChannelSeconds2Bytes(mixer, 2.0), 705600u);
  EXPECT_EQ(BASS_ChannelSeconds2Bytes(mixer, 0.1), 4410u * 8);
  // One frame's time is exactly eight bytes.
  EXPECT_EQ(BASS_ChannelSeconds2Bytes(mixer, 1.0 / 44100), 8u);
  EXPECT_EQ(BASS_ChannelSeconds2Bytes(mixer, 0.0), 0u);
  EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(mixer, 3600ull * 44100 * 8), 3600.0);
  EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(mixer, 8), 1.0 / 44100);
  // The 16-bit stream counts four bytes per frame: 48000 * 4 = 192000.
  EXPECT_EQ(BASS_ChannelSeconds2Bytes(push16, 1.0), 192000u);
  EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(push16, 192000), 1.0);
  // Negative seconds give -1 cast to QWORD.
  EXPECT_EQ(BASS_ChannelSeconds2Bytes(mixer, -1.0), static_cast<QWORD>(-1));

  // A read of a length that is not whole frames gives whole frames.
  HSTREAM push = BASS_StreamCreate(44100, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
  Freed fp2{push};
  BASS_Mixer_StreamAddChannel(mixer, push, 0);
  std::vector<float> in(2 * 509, 0.25f);
  PutAll(push, in.data(), in.size() * 4);
  std::vector<char> buffer(509 * 8);
  // 807 bytes are cut to 100 whole frames, 800 bytes.
  EXPECT_EQ(BASS_ChannelGetData(mixer, buffer.data(), 8 * 100 + 7), 800u);
  // The remaining 409 of the 509 frames come back, as a whole-frame byte count.
  EXPECT_EQ(BASS_ChannelGetData(mixer, buffer.data(), static_cast<DWORD>(buffer.size())), 409u * 8);
}

namespace {

// Filled in by the sync handlers: types in the order they fired, the tag seen at each, and whether
// another thread could lock the mixer.
struct SyncProbe {
  DWORD mixer = 0;
  std::vector<DWORD> types;
  std::vector<std::string> tags;
  bool lock_was_free = false;
};

// Records the meta tag, or "(none)" when null, then has another thread lock and unlock the mixer
// and waits up to two seconds; lock_was_free is true only if that thread finished in time.
void ProbeSync(HSYNC, DWORD channel, DWORD, void *user) {
  auto *probe = static_cast<SyncProbe *>(user);
  const char *tags = BASS_ChannelGetTags(channel, BASS_TAG_META);
  probe->tags.push_back(tags ? tags : "(none)");
  // Another thread can take the mixer's lock: the read does not hold it while syncs fire.
  auto other = std::async(std::launch::async, [&] {
    BASS_ChannelLock(probe->mixer, TRUE);
    BASS_ChannelLock(probe->mixer, FALSE);
  });
  probe->lock_was_free = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

// Records the sync type before the shared checks, so the order of firing can be compared.
void MetaSync(HSYNC h, DWORD channel, DWORD data, void *user) {
  static_cast<SyncProbe *>(user)->types.push_back(BASS_SYNC_META);
  ProbeSync(h, channel, data, user);
}

void EndSync(HSYNC h, DWORD channel, DWORD data, void *user) {
  static_cast<SyncProbe *>(user)->types.push_back(BASS_SYNC_END);
  ProbeSync(h, channel, data, user);
}

}  // namespace

TEST(Mixer, ASyncFiresOnlyForWhatIsRaisedAfterItsHandlerIsSet) {
  // A stream's first title can come while it connects, before its handler is set; the slot
  // reads that title itself once connected, so an event kept from then would add it twice.
  HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, FLOAT_DECODE);
  Freed fm{mixer};
  auto source = std::make_shared<ScriptedSource>(44100, std::vector<float>(2 * 4000, 0.125f));
  DWORD handle = RegisterObject(source);
  Freed fs{handle};
  SyncProbe probe;
  probe.mixer = mixer;
  // Raised before the handler exists, so it must be dropped rather than fire later.
  source->RaiseSync(BASS_SYNC_META);
  ASSERT_NE(BASS_ChannelSetSync(handle, BASS_SYNC_META, 0, MetaSync, &probe), 0u);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, handle, 0));
  std::vector<float> block(2 * 600);
  // The source holds 4000 frames, so both reads are full; this one fires nothing.
  EXPECT_EQ(BASS_ChannelGetData(mixer, block.data(), 600 * 8), 600u * 8);
  EXPECT_TRUE(probe.types.empty());
  // Raised after the handler is set, so it fires once at the next read.
  source->RaiseSync(BASS_SYNC_META);
  EXPECT_EQ(BASS_ChannelGetData(mixer, block.data(), 600 * 8), 600u * 8);
  EXPECT_EQ(probe.types, std::vector<DWORD>{BASS_SYNC_META});
}

TEST(Mixer, SyncsFireOnTheReaderOutsideTheLockAndEndedSourcesLeave) {
  HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, FLOAT_DECODE);
  Freed fm{mixer};
  // Only 1000 frames, so the second 600-frame read runs the source out.
  auto source = std::make_shared<ScriptedSource>(44100, std::vector<float>(2 * 1000, 0.125f));
  DWORD handle = RegisterObject(source);
  Freed fs{handle};
  SyncProbe probe;
  probe.mixer = mixer;
  ASSERT_NE(BASS_ChannelSetSync(handle, BASS_SYNC_META, 0, MetaSync, &probe), 0u);
  ASSERT_NE(BASS_ChannelSetSync(handle, BASS_SYNC_END, 0, EndSync, &probe), 0u);
  // The mixer itself refuses an end sync with BASS_ERROR_ILLTYPE.
  EXPECT_EQ(BASS_ChannelSetSync(mixer, BASS_SYNC_END, 0, EndSync, &probe), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
  EXPECT_STREQ(BASS_ChannelGetTags(handle, BASS_TAG_META), "StreamTitle='A - B';");

  // Raised before the source joins: fires at the first read.
  source->RaiseSync(BASS_SYNC_META);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, handle, 0));
  std::vector<float> block(2 * 600);
  EXPECT_EQ(BASS_ChannelGetData(mixer, block.data(), 600 * 8), 600u * 8);
  ASSERT_EQ(probe.types, std::vector<DWORD>{BASS_SYNC_META});
  EXPECT_TRUE(probe.lock_was_free);
  EXPECT_EQ(probe.tags[0], "StreamTitle='A - B';");

  // The end fires once, after the last frames; the source then leaves the mixer.
  EXPECT_EQ(BASS_ChannelGetData(mixer, block.data(), 600 * 8), 400u * 8);
  EXPECT_EQ(BASS_ChannelGetData(mixer, block.data(), 600 * 8), 0u);
  EXPECT_EQ(BASS_ChannelGetData(mixer, block.data(), 600 * 8), 0u);
  std::vector<DWORD> expected = {BASS_SYNC_META, BASS_SYNC_END};
  // Two further empty reads added no second end event: it fired once.
  EXPECT_EQ(probe.types, expected);
  EXPECT_TRUE(probe.lock_was_free);
  // It may join a mixer again, as it left.
  EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer, handle, 0));
}
