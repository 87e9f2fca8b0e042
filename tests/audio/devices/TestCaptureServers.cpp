// The device catalogue and shared capture against real servers: a PulseAudio server with two
// null sinks, a JACK server with the dummy driver and 5 capture ports, and ALSA PCMs of a
// private configuration (silence, a missing card, and the pulse plugin on the second sink's
// monitor). Tones go in at one end; the clients' streams are read through mixers at the
// slots' rates and measured at the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "AlsaTestConfig.h"
#include "CaptureProbe.h"
#include "JackServer.h"
#include "PulseServer.h"
#include "audio/Engine.h"
#include "audio/PushStream.h"
#include "audio/devices/DeviceCatalogue.h"

namespace {

PulseServer *pulse = nullptr;
JackServer *jack = nullptr;

class CaptureServers : public testing::Environment {
 public:
  void SetUp() override {
    pulse_server = std::make_unique<PulseServer>(2);
    jack_server = std::make_unique<JackServer>(5);
    alsa_config = std::make_unique<AlsaTestConfig>(pulse_server->Socket(), pulse_server->MonitorSource(1));
    // Before anything here touches ALSA, JACK or PulseAudio.
    ApplyEnvironment(pulse_server->Environment());
    ApplyEnvironment(jack_server->Environment());
    ApplyEnvironment(alsa_config->Environment());
    pulse = pulse_server.get();
    jack = jack_server.get();
    EnumerateDevices();
  }
  void TearDown() override {
    FreeDevices();
    jack_server.reset();
    pulse_server.reset();
  }

 private:
  std::unique_ptr<PulseServer> pulse_server;
  std::unique_ptr<JackServer> jack_server;
  std::unique_ptr<AlsaTestConfig> alsa_config;
};

[[maybe_unused]] testing::Environment *const servers = testing::AddGlobalTestEnvironment(new CaptureServers);

constexpr auto COLLECT_TIMEOUT = std::chrono::seconds(10);

bool WaitUntil(const std::function<bool()> &done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TDeviceInfoWithClients *DeviceNamed(const std::string &name) {
  for (const auto &entry : DeviceList())
    if (entry.device->Name == name) return entry.device;
  return nullptr;
}

int CardIndex(const std::string &server) {
  for (const auto &card : ASIODevices())
    if (card->Name == "JACK " + server) return card->Index;
  return -1;
}

// Capture streams the server has open (pactl list short source-outputs).
int SourceOutputs(const PulseServer &server) {
  std::istringstream lines(server.Pactl({"list", "short", "source-outputs"}));
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ++count;
  return count;
}

SampleFormat FormatOf(HSTREAM stream) { return LookupObject<PushStream>(stream)->Format(); }
DWORD RateOf(HSTREAM stream) { return LookupObject<PushStream>(stream)->Rate(); }

void Detach(TDeviceInfoWithClients &device, HSTREAM stream) {
  device.RemoveClient(stream);
  BASS_StreamFree(stream);
}

// Waits until nothing more arrives on the probe's stream: two quiet windows in a row.
bool WaitForSilenceOfTheStream(CaptureProbe &probe) {
  int quiet = 0;
  return WaitUntil(
      [&] {
        quiet = probe.Poll() == 0 ? quiet + 1 : 0;
        return quiet >= 10;
      },
      std::chrono::seconds(10));
}

std::string StartError(TDeviceInfoWithClients &device, int rate) {
  try {
    device.AddClient(rate, false, false);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CaptureServers, TheCatalogueListsEveryKindInOrderWithItsKeysAndNames) {
  const auto &list = DeviceList();
  ASSERT_FALSE(list.empty());
  // WDM entries first, numbered from 0; then the ASIO pairs; then the WASAPI endpoints.
  auto kind = [](const std::string &key) {
    return key.rfind("WDM:", 0) == 0 ? 0 : key.rfind("ASIO:", 0) == 0 ? 1 : 2;
  };
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(kind(list[i - 1].key), kind(list[i].key)) << list[i].key;
  // A WDM key is the engine's number of the device; PCMs that cannot capture are left out
  // without renumbering those after them.
  for (size_t i = 0; i < WDMDevices().size(); ++i) {
    EXPECT_EQ(list[i].key, "WDM:" + std::to_string(WDMDevices()[i]->Index));
    EXPECT_EQ(list[i].device, WDMDevices()[i].get());
    if (i > 0) {
      EXPECT_GT(WDMDevices()[i]->Index, WDMDevices()[i - 1]->Index);
    }
  }
  for (const char *name : {"WDM: Tessaret Silence", "WDM: Tessaret Gone", "WDM: Tessaret Pulse",
                           "WDM: Discard all samples (playback) or generate zero samples (capture)"})
    EXPECT_NE(DeviceNamed(name), nullptr) << name;

  // The test's JACK server is the default one, so it is card 0; 5 inputs give two pairs.
  ASSERT_FALSE(ASIODevices().empty());
  const TASIODeviceInfo &card = *ASIODevices()[0];
  const std::string card_name = "JACK " + jack->Name();
  EXPECT_EQ(card.Name, card_name);
  EXPECT_EQ(card.Index, 0);
  EXPECT_EQ(card.ActiveCount, 0);
  ASSERT_EQ(card.SubDevices.size(), 2u);
  EXPECT_EQ(card.SubDevices[0]->Name, "ASIO: " + card_name + " (capture_1 + capture_2)");
  EXPECT_EQ(card.SubDevices[1]->Name, "ASIO: " + card_name + " (capture_3 + capture_4)");
  EXPECT_EQ(&card.SubDevices[1]->Card, &card);
  EXPECT_EQ(card.SubDevices[1]->Index, 1);
  EXPECT_EQ(FindDevice("ASIO:0:0"), card.SubDevices[0].get());
  EXPECT_EQ(FindDevice("ASIO:0:1"), card.SubDevices[1].get());
  EXPECT_EQ(FindDevice("ASIO:0:2"), nullptr);  // capture_5 has no partner

  // This server's monitors are the only PulseAudio sources, in the server's order.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[list.size() - 2].key, "WASAPI:" + pulse->MonitorSource(0));
  EXPECT_EQ(list[list.size() - 2].device->Name, "WASAPI: " + pulse->MonitorDescription(0));
  EXPECT_EQ(list.back().key, "WASAPI:" + pulse->MonitorSource(1));
  EXPECT_EQ(list.back().device->Name, "WASAPI: " + pulse->MonitorDescription(1));
  EXPECT_EQ(WASAPIDevices().size(), 2u);
  EXPECT_EQ(WASAPIDevices()[1]->Index, 1);
}

TEST(CaptureServers, FindDeviceIgnoresCaseAndFindsNothingElse) {
  EXPECT_EQ(FindDevice("wdm:0"), FindDevice("WDM:0"));
  EXPECT_NE(FindDevice("wdm:0"), nullptr);
  EXPECT_EQ(FindDevice("wasapi:" + pulse->MonitorSource(1)), WASAPIDevices()[1].get());
  EXPECT_EQ(FindDevice("asio:0:1"), ASIODevices()[0]->SubDevices[1].get());
  for (const std::string &key :
       std::vector<std::string>{"", "WDM:" + std::to_string(WDMDevices().back()->Index + 1), "WDM:-1",
                                "ASIO:0", "WASAPI:", "WASAPI:nonexistent.monitor"})
    EXPECT_EQ(FindDevice(key), nullptr) << key;
}

TEST(CaptureServers, OnlyASIOPairsHaveAControlPanel) {
  TDeviceInfoWithClients *pair = FindDevice("ASIO:0:0");
  EXPECT_TRUE(pair->HasControlPanel());
  EXPECT_FALSE(FindDevice("WDM:0")->HasControlPanel());
  EXPECT_FALSE(WASAPIDevices()[0]->HasControlPanel());
  FindDevice("WDM:0")->ShowControlPanel();
  // The panel program may be missing; the card is initialised and released again regardless.
  EXPECT_NO_THROW(pair->ShowControlPanel());
  EXPECT_EQ(ASIODevices()[0]->ActiveCount, 0);
  EXPECT_TRUE(jack->WaitForPort("Tessaret:in_1", false));
}

TEST(CaptureServers, ACardWithOneInputHasNoPairsAndAKilledServerIsLeftOut) {
  JackServer single{1};
  EnumerateDevices();
  int index = CardIndex(single.Name());
  ASSERT_GE(index, 0);
  for (const auto &card : ASIODevices()) {
    if (card->Index == index) {
      EXPECT_TRUE(card->SubDevices.empty());
    }
  }
  EXPECT_EQ(FindDevice("ASIO:" + std::to_string(index) + ":0"), nullptr);

  // A server killed without cleaning up leaves its socket; its card is left out silently.
  single.Kill();
  EnumerateDevices();
  EXPECT_EQ(CardIndex(single.Name()), -1);
  EXPECT_EQ(CardIndex(jack->Name()), 0);
}

TEST(CaptureServers, APulseAudioServerThatIsNotRunningContributesNothing) {
  ApplyEnvironment({{"PULSE_SERVER", "unix:/nonexistent/tessaret/native"}});
  EnumerateDevices();
  EXPECT_TRUE(WASAPIDevices().empty());
  for (const auto &entry : DeviceList()) EXPECT_NE(entry.key.rfind("WASAPI:", 0), 0u) << entry.key;
  ApplyEnvironment(pulse->Environment());
  EnumerateDevices();
  EXPECT_EQ(WASAPIDevices().size(), 2u);
}

TEST(CaptureServers, TwoSlotsShareOnePulseAudioSource) {
  auto tone = pulse->PlayTone(pulse->SinkName(0), 1000, 0.5);
  TDeviceInfoWithClients &device = *FindDevice("WASAPI:" + pulse->MonitorSource(0));

  // The first slot has "16bit" on: WASAPI delivers float all the same.
  HSTREAM first = device.AddClient(44100, true, false);
  ASSERT_NE(first, 0u);
  HSTREAM second = device.AddClient(48000, false, false);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(device.GetSampleRate(), 44100);
  EXPECT_EQ(RateOf(first), 44100u);
  EXPECT_EQ(RateOf(second), 44100u);
  EXPECT_EQ(FormatOf(first), SampleFormat::Float);
  EXPECT_EQ(SourceOutputs(*pulse), 1);  // the device runs once for both

  {
    CaptureProbe slot1{first, 44100};
    CaptureProbe slot2{second, 48000};
    ASSERT_TRUE(slot1.Collect(1.0, COLLECT_TIMEOUT));
    ASSERT_TRUE(slot2.Collect(1.0, COLLECT_TIMEOUT));
    for (CaptureProbe *slot : {&slot1, &slot2}) {
      auto m = slot->Analyse(0.5);
      for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(m.level[c], 0.5, 0.02);
        EXPECT_NEAR(m.frequency[c], 1000, 5);
      }
    }

    // Closing the first slot leaves the device running for the second.
    Detach(device, first);
    slot2.Clear();
    ASSERT_TRUE(slot2.Collect(0.5, COLLECT_TIMEOUT));
    EXPECT_NEAR(slot2.Analyse(0.25).level[0], 0.5, 0.02);
    EXPECT_EQ(SourceOutputs(*pulse), 1);
    Detach(device, second);
  }
  EXPECT_TRUE(device.Clients().empty());
  EXPECT_TRUE(WaitUntil([] { return SourceOutputs(*pulse) == 0; }));

  // A new client starts it afresh, at its own rate this time.
  HSTREAM again = device.AddClient(48000, false, false);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(RateOf(again), 48000u);
  {
    CaptureProbe slot{again, 48000};
    ASSERT_TRUE(slot.Collect(0.5, COLLECT_TIMEOUT));
    EXPECT_NEAR(slot.Analyse(0.25).frequency[1], 1000, 5);
  }
  Detach(device, again);
}

TEST(CaptureServers, AnALSADeviceCapturesTheToneAtTheRateAndFormatAsked) {
  auto tone = pulse->PlayTone(pulse->SinkName(1), 440, 0.25);
  auto *device = dynamic_cast<TWDMDeviceInfo *>(DeviceNamed("WDM: Tessaret Pulse"));
  ASSERT_NE(device, nullptr);
  HSTREAM stream = device->AddClient(44100, true, false);
  ASSERT_NE(stream, 0u);
  EXPECT_NE(device->Handle, 0u);
  EXPECT_EQ(device->Rate, 44100);
  EXPECT_EQ(FormatOf(stream), SampleFormat::Int16);
  {
    CaptureProbe slot{stream, 48000};
    ASSERT_TRUE(slot.Collect(1.0, COLLECT_TIMEOUT));
    auto m = slot.Analyse(0.5);
    EXPECT_NEAR(m.level[0], 0.25, 0.02);
    EXPECT_NEAR(m.frequency[1], 440, 3);
  }
  Detach(*device, stream);
  EXPECT_EQ(device->Handle, 0u);
}

TEST(CaptureServers, FailedALSAStartsLeaveTheDeviceIdleAndReleased) {
  auto *gone = dynamic_cast<TWDMDeviceInfo *>(DeviceNamed("WDM: Tessaret Gone"));
  ASSERT_NE(gone, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(StartError(*gone, 44100), "Init: can't find a free sound driver (BASS error 3)");
    EXPECT_TRUE(gone->Clients().empty());
    EXPECT_EQ(gone->Handle, 0u);
  }

  // RecordStart fails after the device was opened: the device is released again, so the next
  // start succeeds.
  auto *silence = dynamic_cast<TWDMDeviceInfo *>(DeviceNamed("WDM: Tessaret Silence"));
  ASSERT_NE(silence, nullptr);
  EXPECT_EQ(StartError(*silence, 10), "RecordStart: illegal sample rate (BASS error 25)");
  EXPECT_TRUE(silence->Clients().empty());
  HSTREAM stream = silence->AddClient(44100, false, false);
  ASSERT_NE(stream, 0u);
  {
    // The null PCM hands out zeros as fast as they are read; held to the clock, the client's
    // queue never overflows.
    CaptureProbe slot{stream, 44100};
    ASSERT_TRUE(slot.Collect(1.0, COLLECT_TIMEOUT));
    EXPECT_EQ(slot.Analyse(1.0).peak[0], 0.0);
    EXPECT_EQ(PushStreamDroppedFrames(stream), 0u);
  }
  Detach(*silence, stream);
}

TEST(CaptureServers, AnALSADeviceWhoseServerEndsStopsItsClientsAndCanComeBack) {
  auto *device = dynamic_cast<TWDMDeviceInfo *>(DeviceNamed("WDM: Tessaret Pulse"));
  ASSERT_NE(device, nullptr);
  HSTREAM stream = device->AddClient(48000, false, false);
  ASSERT_NE(stream, 0u);
  {
    CaptureProbe slot{stream, 48000};
    ASSERT_TRUE(slot.Collect(0.3, COLLECT_TIMEOUT));
    EXPECT_FALSE(device->Counts().ended);
    pulse->Kill();
    EXPECT_TRUE(WaitForSilenceOfTheStream(slot));
    // The slots learn it from the counts.
    EXPECT_TRUE(WaitUntil([&] { return device->Counts().ended; }));
  }
  Detach(*device, stream);
  EXPECT_EQ(device->Handle, 0u);

  pulse->Restart();
  auto tone = pulse->PlayTone(pulse->SinkName(1), 440, 0.25);
  stream = device->AddClient(48000, false, false);
  ASSERT_NE(stream, 0u);
  {
    CaptureProbe slot{stream, 48000};
    ASSERT_TRUE(slot.Collect(1.0, COLLECT_TIMEOUT));
    EXPECT_NEAR(slot.Analyse(0.5).level[0], 0.25, 0.02);
  }
  Detach(*device, stream);
}

TEST(CaptureServers, TwoPairsOfAJackCardShareItsDriver) {
  // The catalogue of the tests before: a server that did not answer then fails here, not crashes.
  ASSERT_FALSE(ASIODevices().empty());
  ASSERT_NE(FindDevice("ASIO:0:0"), nullptr);
  ASSERT_NE(FindDevice("ASIO:0:1"), nullptr);
  TASIODeviceInfo &card = *ASIODevices()[0];
  TDeviceInfoWithClients &pair0 = *FindDevice("ASIO:0:0");
  TDeviceInfoWithClients &pair1 = *FindDevice("ASIO:0:1");

  // The first pair makes the card run, with the workaround's silent output; JACK keeps its
  // own rate.
  HSTREAM stream0 = pair0.AddClient(44100, false, true);
  ASSERT_NE(stream0, 0u);
  EXPECT_EQ(card.ActiveCount, 1);
  EXPECT_EQ(RateOf(stream0), 48000u);
  HSTREAM stream1 = pair1.AddClient(48000, true, false);
  ASSERT_NE(stream1, 0u);
  EXPECT_EQ(card.ActiveCount, 2);
  EXPECT_EQ(FormatOf(stream1), SampleFormat::Int16);

  // One client on the server: the driver was initialised once.
  auto ports = jack->Ports();
  for (const char *port :
       {"Tessaret:in_1", "Tessaret:in_2", "Tessaret:in_3", "Tessaret:in_4", "Tessaret:out_1"})
    EXPECT_NE(std::find(ports.begin(), ports.end(), port), ports.end()) << port;
  for (const auto &port : ports) EXPECT_NE(port.rfind("Tessaret-", 0), 0u) << port;
  EXPECT_EQ(jack->Connections("Tessaret:in_3"), std::vector<std::string>{"system:capture_3"});

  auto tone = jack->PlayTone();
  jack->Connect(tone->LeftPort(), "Tessaret:in_1");
  jack->Connect(tone->RightPort(), "Tessaret:in_4");
  const double low = jack->Rate() / 200.0, high = 3 * jack->Rate() / 200.0;
  {
    CaptureProbe slot0{stream0, 48000};
    CaptureProbe slot1{stream1, 44100};
    ASSERT_TRUE(slot0.Collect(1.5, COLLECT_TIMEOUT));
    ASSERT_TRUE(slot1.Collect(1.5, COLLECT_TIMEOUT));
    auto m0 = slot0.Analyse(0.5);
    EXPECT_NEAR(m0.level[0], JackTone::AMPLITUDE, 0.01);
    EXPECT_NEAR(m0.frequency[0], low, 2);
    EXPECT_EQ(m0.peak[1], 0.0);
    auto m1 = slot1.Analyse(0.5);
    EXPECT_EQ(m1.peak[0], 0.0);
    EXPECT_NEAR(m1.level[1], JackTone::AMPLITUDE, 0.01);
    EXPECT_NEAR(m1.frequency[1], high, 3);

    // Stopping pair 0 restarts the card for pair 1, whose connections stay.
    Detach(pair0, stream0);
    EXPECT_EQ(card.ActiveCount, 1);
    slot1.Clear();
    ASSERT_TRUE(slot1.Collect(0.5, COLLECT_TIMEOUT));
    EXPECT_NEAR(slot1.Analyse(0.25).level[1], JackTone::AMPLITUDE, 0.01);
    EXPECT_TRUE(jack->WaitForPort("Tessaret:out_1"));
  }
  // Stopping the last pair releases the driver: the client and its ports go.
  Detach(pair1, stream1);
  EXPECT_EQ(card.ActiveCount, 0);
  EXPECT_TRUE(jack->WaitForPort("Tessaret:in_1", false));
  EXPECT_TRUE(jack->WaitForPort("Tessaret:out_1", false));
}

TEST(CaptureServers, AJackServerEndingWhileCapturingStopsItsClientsAndCanComeBack) {
  JackServer victim{2};
  EnumerateDevices();
  const int index = CardIndex(victim.Name());
  ASSERT_GE(index, 0);
  TDeviceInfoWithClients &pair = *FindDevice("ASIO:" + std::to_string(index) + ":0");
  auto &card = dynamic_cast<TASIOSubDeviceInfo &>(pair).Card;

  HSTREAM stream = pair.AddClient(48000, false, false);
  ASSERT_NE(stream, 0u);
  {
    CaptureProbe slot{stream, 48000};
    ASSERT_TRUE(slot.Collect(0.3, COLLECT_TIMEOUT));
    EXPECT_FALSE(pair.Counts().ended);
    victim.Kill();
    EXPECT_TRUE(WaitForSilenceOfTheStream(slot));
    EXPECT_TRUE(WaitUntil([&] { return pair.Counts().ended; }));
  }
  Detach(pair, stream);
  EXPECT_EQ(card.ActiveCount, 0);
  EXPECT_TRUE(pair.Clients().empty());
  try {
    pair.ShowControlPanel();
    ADD_FAILURE() << "ShowControlPanel did not throw";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "ASIOInit: can't find a free sound driver (BASS error 3)");
  }

  // Once every client has left, the next one starts the card afresh.
  victim.Restart();
  stream = pair.AddClient(48000, false, false);
  ASSERT_NE(stream, 0u);
  {
    CaptureProbe slot{stream, 48000};
    EXPECT_TRUE(slot.Collect(0.3, COLLECT_TIMEOUT));
  }
  Detach(pair, stream);
  EXPECT_EQ(card.ActiveCount, 0);
}

TEST(CaptureServers, APulseAudioServerKilledWhileCapturingStopsItsClientsAndCanComeBack) {
  PulseServer victim{1};
  ApplyEnvironment(victim.Environment());
  EnumerateDevices();
  TDeviceInfoWithClients &device = *FindDevice("WASAPI:" + victim.MonitorSource(0));

  HSTREAM stream = device.AddClient(44100, false, false);
  ASSERT_NE(stream, 0u);
  {
    auto tone = victim.PlayTone(victim.SinkName(0), 1000, 0.5);
    CaptureProbe slot{stream, 44100};
    ASSERT_TRUE(slot.Collect(0.3, COLLECT_TIMEOUT));
    EXPECT_FALSE(device.Counts().ended);
    victim.Kill();
    EXPECT_TRUE(WaitForSilenceOfTheStream(slot));
    EXPECT_TRUE(WaitUntil([&] { return device.Counts().ended; }));
  }
  Detach(device, stream);
  EXPECT_TRUE(device.Clients().empty());

  // With the server gone, a start fails cleanly and leaves the device idle.
  EXPECT_EQ(StartError(device, 44100).rfind("WASAPI_Init: ", 0), 0u);
  EXPECT_TRUE(device.Clients().empty());

  // Back again: the next client starts the device afresh.
  victim.Restart();
  stream = device.AddClient(44100, false, false);
  ASSERT_NE(stream, 0u);
  {
    auto tone = victim.PlayTone(victim.SinkName(0), 1000, 0.5);
    CaptureProbe slot{stream, 44100};
    ASSERT_TRUE(slot.Collect(1.0, COLLECT_TIMEOUT));
    EXPECT_NEAR(slot.Analyse(0.5).level[0], 0.5, 0.02);
  }
  Detach(device, stream);

  ApplyEnvironment(pulse->Environment());
  EnumerateDevices();
}

}  // namespace
