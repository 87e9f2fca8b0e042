// Threads against each other: capture threads writing push streams, the pump reading the mixer,
// the main thread changing the chain and cutting files, sync handlers taking a slot's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestUtil.h"
#include "TempDir.h"
#include "audio/AudioErrorText.h"
#include "audio/CommandEncoder.h"
#include "audio/Engine.h"

namespace {

constexpr DWORD FLOAT_DECODE = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;
constexpr DWORD ENCODE_FLAGS = BASS_ENCODE_NOHEAD | BASS_ENCODE_FP_16BIT;

// The value of frame i of the cut test's signal: a 16-bit ramp, exact in float and back.
int16_t Ramp(size_t i) { return static_cast<int16_t>(static_cast<int>(i % 65536) - 32768); }

}  // namespace

TEST(EngineThreads, CutBetweenEncodersLosesAndDuplicatesNothing) {
  TempDir dir;
  constexpr DWORD RATE = 48000;
  HSTREAM mixer = BASS_Mixer_StreamCreate(RATE, 2, FLOAT_DECODE);
  HSTREAM push = BASS_StreamCreate(RATE, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, push, 0));

  std::vector<std::string> files;
  auto start = [&] {
    files.push_back(dir / ("part" + std::to_string(files.size())));
    HENCODE e =
        BASS_Encode_Start(mixer, ("tee \"" + files.back() + "\"").c_str(), ENCODE_FLAGS, nullptr, nullptr);
    EXPECT_NE(e, 0u) << AudioErrorText(BASS_ErrorGetCode());
    return e;
  };
  HENCODE encoder = start();

  // Capture thread: 3 s of ramp in 5 ms buffers, a little faster than real time.
  constexpr size_t TOTAL = 3 * RATE, PIECE = RATE / 200;
  std::atomic<bool> capture_done{false};
  std::thread capture([&] {
    std::vector<float> buffer(2 * PIECE);
    for (size_t at = 0; at < TOTAL; at += PIECE) {
      for (size_t i = 0; i < PIECE; ++i) buffer[2 * i] = buffer[2 * i + 1] = Ramp(at + i) / 32768.0f;
      BASS_StreamPutData(push, buffer.data(), static_cast<DWORD>(buffer.size() * 4));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    capture_done = true;
  });
  // Pump thread: reads as the slot does, keeping what it got.
  std::vector<int16_t> pumped;
  std::thread pump([&] {
    std::vector<float> buffer(2 * RATE);
    for (;;) {
      bool last = capture_done.load();
      DWORD got = BASS_ChannelGetData(mixer, buffer.data(), static_cast<DWORD>(buffer.size() * 4));
      for (DWORD i = 0; i < got / 4; ++i)
        pumped.push_back(static_cast<int16_t>(std::lrint(buffer[i] * 32768.0f)));
      if (last && got == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  // Main thread: a cut every 40 ms, while the others run.
  while (!capture_done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(BASS_ChannelLock(mixer, TRUE));
    EXPECT_TRUE(BASS_Encode_Stop(encoder));
    encoder = start();
    ASSERT_TRUE(BASS_ChannelLock(mixer, FALSE));
  }
  capture.join();
  pump.join();
  BASS_Encode_Stop(encoder);
  EngineShutdown();

  EXPECT_GE(files.size(), 10u);
  std::string joined;
  for (const std::string &f : files) joined += ReadFileText(f);
  ASSERT_EQ(PushStreamDroppedFrames(push), 0u);
  ASSERT_EQ(pumped.size(), 2 * TOTAL);
  ASSERT_EQ(joined.size(), pumped.size() * 2);
  for (size_t i = 0; i < TOTAL; ++i) ASSERT_EQ(pumped[2 * i], Ramp(i)) << i;
  EXPECT_EQ(std::memcmp(joined.data(), pumped.data(), joined.size()), 0);
  BASS_StreamFree(push);
  BASS_StreamFree(mixer);
}

namespace {

// A source that never ends, raising metadata from its own thread, like an internet stream.
class EndlessSource : public Source {
 public:
  EndlessSource() : Source(32000, SampleFormat::Float) {}
  size_t ReadFrames(void *dst, size_t frames) noexcept override {
    std::memset(dst, 0, frames * 8);
    return std::min<size_t>(frames, 640);
  }
  bool GetTags(DWORD, std::string &out) const override {
    std::lock_guard guard{tags_mutex};
    out = tags;
    return true;
  }
  void SetTitle(const std::string &title) {
    {
      std::lock_guard guard{tags_mutex};
      tags = "StreamTitle='" + title + "';";
    }
    RaiseSync(BASS_SYNC_META);
  }

 private:
  mutable std::mutex tags_mutex;
  std::string tags;
};

// The slot's side: a lock the main thread holds around chain changes and the sync takes.
struct Slot {
  std::recursive_mutex lock;
  std::atomic<int> titles{0};
  std::atomic<uint64_t> bytes{0};
};

void MetaSync(HSYNC, DWORD channel, DWORD, void *user) {
  auto *slot = static_cast<Slot *>(user);
  std::lock_guard guard{slot->lock};
  if (BASS_ChannelGetTags(channel, BASS_TAG_META)) ++slot->titles;
}

void CountDsp(HDSP, DWORD, void *, DWORD length, void *user) {
  static_cast<Slot *>(user)->bytes.fetch_add(length, std::memory_order_relaxed);
}

void NopDsp(HDSP, DWORD, void *, DWORD, void *) {}

}  // namespace

TEST(EngineThreads, WritersReaderAndChainChangesAtOnce) {
  Slot slot;
  HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, FLOAT_DECODE);
  BASS_ChannelSetDSP(mixer, CountDsp, &slot, 0);
  HFX fx = BASS_ChannelSetFX(mixer, BASS_FX_BFX_ECHO3, 100);
  auto endless = std::make_shared<EndlessSource>();
  DWORD url = RegisterObject(endless);
  ASSERT_NE(BASS_ChannelSetSync(url, BASS_SYNC_META, 0, MetaSync, &slot), 0u);
  ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, url, 0));

  std::atomic<bool> stop{false};
  std::atomic<HSTREAM> device16{0}, devicef{0};
  auto writer = [&](std::atomic<HSTREAM> &target, size_t frame_bytes) {
    std::vector<char> buffer(480 * frame_bytes, 1);
    while (!stop.load()) {
      BASS_StreamPutData(target.load(), buffer.data(), static_cast<DWORD>(buffer.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::thread w1(writer, std::ref(device16), 4), w2(writer, std::ref(devicef), 8);
  std::thread titles([&] {
    for (int i = 0; !stop.load(); ++i) {
      endless->SetTitle("title " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<uint64_t> reads{0};
  std::thread pump([&] {
    std::vector<char> buffer(static_cast<size_t>(BASS_ChannelSeconds2Bytes(mixer, 2.0)));
    while (!stop.load()) {
      if (BASS_ChannelGetData(mixer, buffer.data(), static_cast<DWORD>(buffer.size())) !=
          static_cast<DWORD>(-1))
        ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The main thread rebuilds the chain over and over, under the slot's lock as a slot does:
  // for at least 1.5 s, and on until the other threads have got through it (a sanitizer's
  // build on a loaded machine gave the reader exactly 10 reads in 1.5 s), but not for ever.
  HENCODE encoder = 0;
  const auto started = std::chrono::steady_clock::now();
  auto go_on = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed < std::chrono::milliseconds(1500)) return true;
    const bool through = reads.load() > 10 && slot.titles.load() > 0 && slot.bytes.load() > 0;
    return !through && elapsed < std::chrono::seconds(30);
  };
  for (int round = 0; go_on(); ++round) {
    std::unique_lock guard{slot.lock};
    HSTREAM a = BASS_StreamCreate(48000, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    HSTREAM b = BASS_StreamCreate(22050, 2, FLOAT_DECODE, STREAMPROC_PUSH, nullptr);
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a, 0));
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer, b, 0));
    HSTREAM old_a = device16.exchange(a), old_b = devicef.exchange(b);
    BASS_StreamFree(old_a);
    BASS_StreamFree(old_b);
    HDSP dsp = BASS_ChannelSetDSP(mixer, NopDsp, nullptr, round % 3);
    BASS_BFX_ECHO3 params{0.0f, 1.0f, static_cast<float>(round % 5) * 0.01f, BASS_BFX_CHANALL};
    EXPECT_TRUE(BASS_FXSetParameters(fx, &params));
    if (round % 4 == 0) {
      BASS_ChannelLock(mixer, TRUE);
      if (encoder) BASS_Encode_Stop(encoder);
      encoder = BASS_Encode_Start(mixer, "cat", ENCODE_FLAGS, nullptr, nullptr);
      EXPECT_NE(encoder, 0u);
      BASS_ChannelLock(mixer, FALSE);
    }
    EXPECT_TRUE(BASS_ChannelRemoveDSP(mixer, dsp));
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (std::thread *t : {&w1, &w2, &titles, &pump}) t->join();
  BASS_Encode_Stop(encoder);
  BASS_StreamFree(device16.load());
  BASS_StreamFree(devicef.load());
  BASS_StreamFree(url);
  BASS_StreamFree(mixer);
  EngineShutdown();
  EXPECT_GT(reads.load(), 10u);
  EXPECT_GT(slot.titles.load(), 0);
  EXPECT_GT(slot.bytes.load(), 0u);
}
