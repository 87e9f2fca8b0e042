// Capture from sources with a clock of their own (ClockedSources): every backend hands every
// frame to each of two clients that share the device, in time with the source's clock, and
// counts what it loses. Each client reads its stream through a mixer at its own rate, as a
// slot does, and what it read is checked with the tone-break detector.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaptureProbe.h"
#include "ClockedSources.h"
#include "ToneBreaks.h"
#include "audio/Engine.h"
#include "audio/alsa/AlsaCapture.h"
#include "audio/devices/DeviceCatalogue.h"
#include "audio/jack/JackCard.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] testing::Environment *const environment =
    testing::AddGlobalTestEnvironment(new ClockedEnvironment(EnumerateDevices, FreeDevices));

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TDeviceInfoWithClients *DeviceNamed(const std::string &name) {
  for (const auto &entry : DeviceList())
    if (entry.device->Name == name) return entry.device;
  return nullptr;
}

// One client of a device, read as a slot reads it, from its attaching on.
struct Client {
  Client(TDeviceInfoWithClients &_device, int rate) : device(_device) {
    stream = device.AddClient(rate, false, false);
    attached = Clock::now();
    if (stream == 0) throw std::runtime_error("AddClient: BASS error " + std::to_string(BASS_ErrorGetCode()));
    counts_at_attach = device.Counts();
    probe = std::make_unique<CaptureProbe>(stream, rate);
  }
  ~Client() {
    probe.reset();
    device.RemoveClient(stream);
    BASS_StreamFree(stream);
  }
  // Stops the clock on the client: detaches it and reads what its queue still holds.
  void Finish() {
    if (finished) return;
    counts_at_finish = device.Counts();
    written = PushStreamWrittenFrames(stream);
    device.RemoveClient(stream);
    seconds = Since(attached);
    probe->Poll();
    finished = true;
  }
  TDeviceInfoWithClients &device;
  HSTREAM stream = 0;
  Clock::time_point attached;
  CaptureCounts counts_at_attach, counts_at_finish;
  std::unique_ptr<CaptureProbe> probe;
  bool finished = false;
  uint64_t written = 0;
  double seconds = 0;
};

// Reads both clients every 10 ms for `seconds` of wall clock, then finishes them.
void Record(std::vector<Client *> clients, double seconds) {
  auto start = Clock::now();
  while (Since(start) < seconds) {
    for (Client *c : clients) c->probe->Poll();
    std::this_thread::sleep_for(10ms);
  }
  for (Client *c : clients) c->Finish();
}

// What one client read: the tone unbroken on the given channels, nothing dropped, nothing
// lost by the device while it was attached, and as many seconds as the wall clock gave it,
// less what the source still held (`edge` seconds at the most) and what the source itself
// dropped (`source_dropped` seconds: a FIFO tone the server read late).
void ExpectWhole(const Client &c, const std::vector<int> &channels, double edge, double source_dropped) {
  SCOPED_TRACE(c.device.Name + " at " + std::to_string(c.probe->Rate()) + " Hz");
  for (int channel : channels) {
    ToneCheck check = CheckToneSamples(c.probe->Channel(channel), c.probe->Rate());
    EXPECT_TRUE(check.breaks.empty()) << "channel " << channel << ": " << Describe(check);
    EXPECT_GT(check.amplitude, 3000) << "channel " << channel << ": " << Describe(check);
  }
  EXPECT_EQ(PushStreamDroppedFrames(c.stream), 0u);
  EXPECT_EQ(c.counts_at_finish.lost, c.counts_at_attach.lost);
  EXPECT_GT(c.counts_at_finish.delivered, c.counts_at_attach.delivered);
  EXPECT_NEAR(c.probe->Seconds(), c.seconds - source_dropped, edge)
      << "read " << c.probe->Seconds() << " s in " << c.seconds << " s; the source dropped " << source_dropped
      << " s";
}

TEST(ClockedCapture, EveryPulseAudioAndALSASourceReachesTwoClientsWhole) {
  struct Case {
    std::string device;
    double edge;  // seconds the source may hold at either end
    bool fifo;    // the FIFO tone, which drops blocks when the server reads it late
  };
  const double block = ClockedSources::SINE_BLOCK_SECONDS;
  PulsePipeTone &pipe = ClockedEnvironment::Sources().Pipe();
  const Case cases[] = {
      {std::string("WASAPI: Sine source at 440 Hz"), block + 0.5, false},
      {std::string("WASAPI: Remapped Sine source at 440 Hz"), block + 0.5, false},
      {"WASAPI: Unix FIFO source " + ClockedEnvironment::Sources().Pulse().Folder() + "/" +
           ClockedSources::PIPE + ".fifo",
       0.5, true},
      {"WDM: Tessaret Pulse", block + 0.5, false},
      {"WDM: Tessaret Clocked", 0.5, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    TDeviceInfoWithClients *device = DeviceNamed(c.device);
    ASSERT_NE(device, nullptr);
    const uint64_t dropped_before = pipe.DroppedBlocks();
    // The second client joins the running device, at another rate.
    Client first{*device, 44100};
    Client second{*device, 48000};
    Record({&first, &second}, 3 * block + 0.5);
    const double dropped = c.fifo ? static_cast<double>(pipe.DroppedBlocks() - dropped_before) / 100 : 0;
    ExpectWhole(first, {0, 1}, c.edge, dropped);
    ExpectWhole(second, {0, 1}, c.edge, dropped);
  }
}

TEST(ClockedCapture, AJackPairHandsEveryCycleToTwoClientsAndGoesOnWhileAnotherPairComesAndGoes) {
  ASSERT_NE(FindDevice("ASIO:0:1"), nullptr);
  TDeviceInfoWithClients &pair0 = *FindDevice("ASIO:0:0");
  TDeviceInfoWithClients &pair1 = *FindDevice("ASIO:0:1");
  Client first{pair0, 48000};
  ClockedEnvironment::Sources().ConnectJackTone("Tessaret:in_1");
  Client second{pair0, 44100};
  std::this_thread::sleep_for(1s);
  // Another pair makes the card restart twice; the pair that records must not notice.
  for (int i = 0; i < 2; ++i) {
    HSTREAM other = pair1.AddClient(48000, false, false);
    ASSERT_NE(other, 0u);
    std::this_thread::sleep_for(300ms);
    first.probe->Poll();
    second.probe->Poll();
    pair1.RemoveClient(other);
    BASS_StreamFree(other);
  }
  Record({&first, &second}, 3);
  const double rate = ClockedEnvironment::Sources().Jack().Rate();
  for (Client *c : {&first, &second}) {
    SCOPED_TRACE(c->probe->Rate());
    // JACK's own clock, not the wall clock (the dummy driver runs a little slow): every frame
    // it cycled while the client was attached went into the client's stream, or was counted
    // as lost (a cycle the server ran without this client, which a loaded machine causes).
    const uint64_t cycled = c->counts_at_finish.clock - c->counts_at_attach.clock;
    const uint64_t lost = c->counts_at_finish.lost - c->counts_at_attach.lost;
    RecordProperty("lost_frames_" + std::to_string(c->probe->Rate()), std::to_string(lost));
    // A cycle may run between the counts and the detach at either end.
    EXPECT_NEAR(static_cast<double>(c->written + lost), static_cast<double>(cycled), 2 * 1024.0);
    EXPECT_LT(lost, cycled / 10);
    EXPECT_EQ(PushStreamDroppedFrames(c->stream), 0u);
    EXPECT_NEAR(c->probe->Seconds(), static_cast<double>(cycled - lost) / rate, 2 * 1024 / rate);
    // The tone went through (its level; a server late under load may break the tone itself).
    CaptureProbe::Measure m = c->probe->Analyse(1.0);
    EXPECT_NEAR(m.level[0], JackTone::AMPLITUDE, 0.01);
    EXPECT_NEAR(m.frequency[0], ClockedEnvironment::Sources().JackToneFrequency(), 2);
    EXPECT_EQ(m.peak[1], 0.0);
  }
}

// A capture thread that stalls longer than ALSA's buffer loses nothing unaccounted: every
// frame of the source's clock is delivered or counted as lost. (The pulse plugin holds what
// arrives meanwhile in libpulse's queue, so here it is all delivered.)
TEST(ClockedCapture, AStalledALSACaptureThreadAccountsForEveryFrame) {
  struct Stall {
    std::atomic<int> calls{0};
    static void Proc(const void *, uint32_t, void *self) noexcept {
      auto *s = static_cast<Stall *>(self);
      if (++s->calls == 25) std::this_thread::sleep_for(1500ms);
    }
  } stall;
  AlsaCapture capture{"tessaret_clocked"};
  auto start = Clock::now();
  capture.Start(48000, 2, true, Stall::Proc, &stall);
  std::this_thread::sleep_for(4s);
  capture.Stop();
  const double elapsed = Since(start) * 48000;
  const auto delivered = static_cast<double>(capture.DeliveredFrames());
  const auto lost = static_cast<double>(capture.LostFrames());
  EXPECT_NEAR(delivered + lost, elapsed, 0.5 * 48000) << "delivered " << delivered << ", lost " << lost;
}

// The process callback that misses cycles: the gap in JACK's frame clock is counted.
TEST(ClockedCapture, MissedJackCyclesAreCountedAsLostFrames) {
  struct Stall {
    std::atomic<int> calls{0};
    static uint32_t Proc(bool, uint32_t, void *, uint32_t length, void *self) noexcept {
      auto *s = static_cast<Stall *>(self);
      if (++s->calls == 20) std::this_thread::sleep_for(500ms);
      return length;
    }
  } stall;
  JackCard card{ClockedEnvironment::Sources().Jack().Name()};
  ASSERT_TRUE(card.EnableChannel(true, 0, Stall::Proc, &stall));
  card.Start();
  std::this_thread::sleep_for(2s);
  card.Stop();
  JackCard::InputCounts counts = card.Counts(0);
  // Read while the card runs on: a cycle may fall between the counts.
  EXPECT_NEAR(static_cast<double>(counts.delivered + counts.lost), static_cast<double>(counts.clock), 1024);
  EXPECT_GT(counts.lost, 1024u) << "delivered " << counts.delivered;
}

}  // namespace
