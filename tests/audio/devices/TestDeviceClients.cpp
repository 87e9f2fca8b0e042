// Sharing one device between clients, on a device whose Start and Stop are counted and whose
// capture thread is the test's own: starts and stops, formats and rates of the client
// streams, failures, and PushData racing with AddClient/RemoveClient.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/Engine.h"
#include "audio/PushStream.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/ScopeExit.h"

namespace {

class CountingDevice : public TDeviceInfoWithClients {
 public:
  CountingDevice() : TDeviceInfoWithClients(0, "Counting") {}
  int starts = 0;
  int stops = 0;
  int started_rate = 0;
  int reported_rate = -1;            // GetSampleRate; -1: the started rate
  bool delivers_float_only = false;  // as WASAPI
  bool fail_start = false;

  void Start(int rate, bool &use16bit, bool) override {
    if (fail_start) throw std::runtime_error("Init: no such device");
    ++starts;
    started_rate = rate;
    if (delivers_float_only) use16bit = false;
  }
  void Stop() noexcept override { ++stops; }
  int GetSampleRate() override { return reported_rate < 0 ? started_rate : reported_rate; }
};

std::shared_ptr<PushStream> StreamOf(HSTREAM handle) { return LookupObject<PushStream>(handle); }

void FreeAll(TDeviceInfoWithClients &device) {
  while (!device.Clients().empty()) {
    HSTREAM stream = device.Clients().front();
    device.RemoveClient(stream);
    BASS_StreamFree(stream);
  }
}

TEST(DeviceClients, RunsOnceAtTheFirstClientsRateAndStopsAfterTheLast) {
  CountingDevice device;
  HSTREAM first = device.AddClient(44100, false, false);
  HSTREAM second = device.AddClient(48000, false, false);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(device.starts, 1);
  EXPECT_EQ(device.started_rate, 44100);
  // Both streams carry the device's rate; the second slot's mixer converts.
  EXPECT_EQ(StreamOf(first)->Rate(), 44100u);
  EXPECT_EQ(StreamOf(second)->Rate(), 44100u);
  EXPECT_EQ(device.Clients(), (std::vector<HSTREAM>{first, second}));

  device.RemoveClient(first);
  BASS_StreamFree(first);
  EXPECT_EQ(device.stops, 0);
  device.RemoveClient(first);  // a second call for the same stream finds nothing
  device.RemoveClient(12345);  // nor does a handle it never had
  EXPECT_EQ(device.stops, 0);
  EXPECT_EQ(device.Clients(), (std::vector<HSTREAM>{second}));

  device.RemoveClient(second);
  BASS_StreamFree(second);
  EXPECT_EQ(device.stops, 1);
  EXPECT_TRUE(device.Clients().empty());

  HSTREAM again = device.AddClient(48000, false, false);
  EXPECT_EQ(device.starts, 2);
  EXPECT_EQ(StreamOf(again)->Rate(), 48000u);
  FreeAll(device);
  EXPECT_EQ(device.stops, 2);
}

TEST(DeviceClients, EveryStreamCarriesTheFormatTheDeviceDelivers) {
  struct Case {
    bool float_only;
    bool first_16bit;
    bool second_16bit;
    SampleFormat expected;
  };
  for (const Case &c : {Case{true, true, true, SampleFormat::Float},       // WASAPI with "16bit" on
                        Case{false, true, false, SampleFormat::Int16},     // the first client chose 16-bit
                        Case{false, false, true, SampleFormat::Float}}) {  // the first client chose float
    SCOPED_TRACE(testing::Message() << "float_only " << c.float_only << " first16 " << c.first_16bit);
    CountingDevice device;
    device.delivers_float_only = c.float_only;
    HSTREAM first = device.AddClient(44100, c.first_16bit, false);
    HSTREAM second = device.AddClient(44100, c.second_16bit, false);
    EXPECT_EQ(StreamOf(first)->Format(), c.expected);
    EXPECT_EQ(StreamOf(second)->Format(), c.expected);
    FreeAll(device);
  }
}

TEST(DeviceClients, AFailedStartLeavesTheDeviceIdle) {
  CountingDevice device;
  device.fail_start = true;
  try {
    device.AddClient(44100, false, false);
    FAIL() << "AddClient did not throw";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Init: no such device");
  }
  EXPECT_TRUE(device.Clients().empty());
  EXPECT_EQ(device.stops, 0);
  device.fail_start = false;
  HSTREAM stream = device.AddClient(44100, false, false);
  EXPECT_NE(stream, 0u);
  EXPECT_EQ(device.starts, 1);
  FreeAll(device);
}

TEST(DeviceClients, AStreamThatCannotBeMadeIsNotKeptAndStopsTheDeviceStartedForIt) {
  CountingDevice device;
  device.reported_rate = 0;  // no stream can be made at 0 Hz
  EXPECT_EQ(device.AddClient(44100, false, false), 0u);
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FREQ);  // the stream's error, not the stop's
  EXPECT_TRUE(device.Clients().empty());
  EXPECT_EQ(device.starts, 1);
  EXPECT_EQ(device.stops, 1);

  // A failure while others use the device leaves it running for them.
  device.reported_rate = -1;
  HSTREAM good = device.AddClient(44100, false, false);
  device.reported_rate = 0;
  EXPECT_EQ(device.AddClient(44100, false, false), 0u);
  EXPECT_EQ(device.Clients(), (std::vector<HSTREAM>{good}));
  EXPECT_EQ(device.stops, 1);
  FreeAll(device);
}

// Reads a client stream and checks that it holds an unbroken run of the numbered frames that
// the test's capture thread pushes: each buffer handed over unchanged, none skipped or doubled.
struct RunChecker {
  HSTREAM stream;
  float last = -1;
  size_t frames = 0;
  size_t breaks = 0;
  // Reads what is queued now; returns the frames read.
  size_t Drain() {
    std::vector<float> data(2 * 8192);
    size_t read = 0;
    for (;;) {
      DWORD got = BASS_ChannelGetData(stream, data.data(), static_cast<DWORD>(data.size() * sizeof(float)));
      if (got == static_cast<DWORD>(-1) || got == 0) break;
      for (size_t i = 0; i < got / 8; ++i) {
        float left = data[2 * i];
        if (data[2 * i + 1] != -left || (last >= 0 && left != 0 && left != last + 1)) ++breaks;
        last = left;
      }
      read += got / 8;
    }
    frames += read;
    return read;
  }
};

// A capture thread pushes numbered frames at ten times real time while the main thread
// attaches and detaches clients and a pump drains the first client. Every client must get an
// unbroken run, and a client gets nothing more once RemoveClient has returned.
TEST(DeviceClients, PushDataRacesSafelyWithClientChanges) {
  constexpr size_t FRAMES = 509;  // an odd buffer size
  CountingDevice device;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pushed{0};
  RunChecker anchor{device.AddClient(48000, false, false)};
  std::thread capture([&] {
    std::vector<float> buffer(FRAMES * 2);
    float counter = 0;
    while (!stop.load()) {
      for (size_t i = 0; i < FRAMES; ++i, counter += 1) {
        // Numbers stay exact in a float below 2^24; wrap well before.
        if (counter >= 8000000) counter = 0;
        buffer[2 * i] = counter;
        buffer[2 * i + 1] = -counter;
      }
      device.PushData(buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(float)));
      pushed.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread pump([&] {
    while (!stop.load()) {
      anchor.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto end_threads = [&] {
    stop = true;
    if (capture.joinable()) capture.join();
    if (pump.joinable()) pump.join();
  };
  ScopeExit join_threads{end_threads};

  auto wait_pushes = [&](uint64_t count) {
    uint64_t target = pushed.load() + count;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pushed.load() < target && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return pushed.load() >= target;
  };

  for (int round = 0; round < 100; ++round) {
    RunChecker extra{device.AddClient(48000, false, false)};
    ASSERT_NE(extra.stream, 0u);
    ASSERT_TRUE(wait_pushes(2));
    device.RemoveClient(extra.stream);
    extra.Drain();
    ASSERT_TRUE(wait_pushes(2));
    EXPECT_EQ(extra.Drain(), 0u) << "round " << round;  // detached: later buffers do not reach it
    EXPECT_EQ(extra.breaks, 0u) << "round " << round;
    BASS_StreamFree(extra.stream);
  }
  end_threads();
  anchor.Drain();
  EXPECT_EQ(anchor.breaks, 0u);
  EXPECT_GE(anchor.frames, FRAMES * 200);
  EXPECT_EQ(PushStreamDroppedFrames(anchor.stream), 0u);
  FreeAll(device);
  EXPECT_EQ(device.starts, 1);
  EXPECT_EQ(device.stops, 1);
}

}  // namespace
