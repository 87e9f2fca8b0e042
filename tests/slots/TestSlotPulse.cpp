// Slots recording a real capture source: the monitor of a PulseAudio null sink into which a
// tone is played, reached through the device catalogue as the program reaches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "PulseServer.h"
#include "SlotTestSupport.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/MsClock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PulseServer *pulse = nullptr;

// One server for the program: sink 0 plays a tone all the time, sink 1 is silent until a
// test plays into it, sink 2 is taken away by the test of a device that cannot start, and
// sink 3 goes away and comes back in the test of a device that ends.
class PulseEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    server = std::make_unique<PulseServer>(4, 48000);
    ApplyEnvironment(server->Environment());
    pulse = server.get();
    InitEngineOnce();
    EnumerateDevices();
    tone = server->PlayTone(server->SinkName(0), 1000, 0.5);
  }
  void TearDown() override {
    tone.reset();
    FreeDevices();
    pulse = nullptr;
    server.reset();
  }

 private:
  std::unique_ptr<PulseServer> server;
  std::unique_ptr<PulseTone> tone;
};

[[maybe_unused]] testing::Environment *const environment =
    testing::AddGlobalTestEnvironment(new PulseEnvironment);

std::string Key(int sink) { return "WASAPI:" + pulse->MonitorSource(sink); }
std::string DeviceName(int sink) { return "WASAPI: " + pulse->MonitorDescription(sink); }

// Takes the sink, and with it its monitor source, out of the server.
void UnloadSink(int sink) {
  std::istringstream modules(pulse->Pactl({"list", "short", "modules"}));
  std::string line;
  while (std::getline(modules, line))
    if (line.find("sink_name=" + pulse->SinkName(sink) + " ") != std::string::npos)
      pulse->Pactl({"unload-module", line.substr(0, line.find('\t'))});
}

// Slots on the monitor of sink 0 unless a test names another device.
class Slots : public SlotGroup {
 protected:
  TSlotInfo &Make(int index, std::map<std::string, std::string> settings) {
    settings.emplace("Device", Key(0));
    return SlotGroup::Make(index, settings);
  }
  // The input delivers: the meters show the tone.
  static bool MetersMove(TSlotInfo &slot) {
    slot.PeakLeft = 0;
    return WaitUntil([&] { return slot.PeakLeft.load() > 0.4f && slot.PeakRight.load() > 0.4f; }, 3s);
  }
  // Closes the input and waits until the mixer has nothing left, so TotalBytes is final.
  static void Drain(TSlotInfo &slot) {
    slot.CloseInput();
    uint64_t last = 0;
    WaitUntil(
        [&] {
          uint64_t now = slot.TotalBytes.load();
          bool still = now == last;
          last = now;
          if (!still) std::this_thread::sleep_for(100ms);
          return still;
        },
        3s);
  }
};

TEST_F(Slots, EveryFormatFromTheCaptureSource) {
  struct Case {
    const char *format;
    const char *mode;
    const char *bitrate;
    int channels;
  };
  const Case cases[] = {{"mp3", "stereo", "128", 2},
                        {"mp3", "mono", "64", 1},
                        {"mp2", "stereo", "128", 2},
                        {"ogg", "stereo", "128", 2},
                        {"wma", "stereo", "128000", 2}};
  // All at once on the one device, each at the rate its files are written with.
  int i = 0;
  for (const Case &c : cases) {
    TSlotInfo &slot = Make(i++, {{"Format", c.format}, {"Mode", c.mode}, {"Bitrate", c.bitrate}});
    slot.OpenInput();
    ASSERT_TRUE(slot.ActiveDevice.load()) << slot.GetErrorText();
  }
  auto *device = FindDevice(Key(0));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Clients().size(), std::size(cases));
  EXPECT_TRUE(Logged("Slot 1: Recording from " + DeviceName(0)));
  // Files begin once the device delivers (the server starts with some latency).
  for (auto &slot : slots) ASSERT_TRUE(MetersMove(*slot));
  std::vector<std::string> files;
  for (auto &slot : slots) {
    slot->NewFile();
    ASSERT_TRUE(slot->IsRecording()) << slot->GetErrorText();
    files.push_back(slot->GetCurrentFile());
  }
  std::this_thread::sleep_for(2500ms);
  for (auto &slot : slots) slot->EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));
  i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.mode);
    auto rows = ReadRows(Folder(i));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].duration);
    EXPECT_GT(*rows[0].duration, 2.0);  // 2.5 seconds of recording
    ProbeResult probe = Probe(files[i]);
    EXPECT_EQ(probe.channels, c.channels);
    EXPECT_EQ(probe.rate, 44100);
    // Within one block: the codec's last frame.
    EXPECT_NEAR(DecodedSeconds(files[i]), *rows[0].duration, 0.05);
    std::vector<int16_t> samples = DecodeMono(files[i]);
    int peak = 0;
    for (size_t s = samples.size() / 2; s < samples.size(); s++)
      peak = std::max(peak, std::abs(int{samples[s]}));
    EXPECT_GT(peak, 12000);  // the tone at half scale
    i++;
  }
}

TEST_F(Slots, TwoFilesAddUpToTheAudioRead) {
  TSlotInfo &slot = Make(0, {});
  slot.OpenInput();
  slot.NewFile();
  const uint64_t start = slot.FileStartBytes.load();
  const std::string first = slot.GetCurrentFile();
  std::this_thread::sleep_for(1300ms);
  slot.NewFile();
  const std::string second = slot.GetCurrentFile();
  std::this_thread::sleep_for(1300ms);
  Drain(slot);
  const uint64_t read = slot.TotalBytes.load() - start;
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));
  auto rows = ReadRows(Folder(0));
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0].duration && rows[1].duration);
  EXPECT_NEAR(*rows[0].duration + *rows[1].duration, static_cast<double>(read) / (8 * 44100), 1e-5);
  EXPECT_NEAR(DecodedSeconds(first), *rows[0].duration, 1.0 / 44100);
  EXPECT_NEAR(DecodedSeconds(second), *rows[1].duration, 1.0 / 44100);
}

TEST_F(Slots, StopKeepsTheInputAndStartBeginsANewFile) {
  TSlotInfo &slot = Make(0, {});
  slot.OpenInput();
  slot.NewFile();
  const std::string first = slot.GetCurrentFile();
  std::this_thread::sleep_for(300ms);
  slot.SetEnabled(false);
  EXPECT_FALSE(slot.IsRecording());
  EXPECT_TRUE(slot.ActiveDevice.load());
  EXPECT_TRUE(MetersMove(slot));
  slot.SetEnabled(true);
  ASSERT_TRUE(slot.IsRecording());
  EXPECT_NE(slot.GetCurrentFile(), first);
  auto rows = ReadRows(Folder(0));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].duration);
  EXPECT_FALSE(rows[1].duration);
}

TEST_F(Slots, InputChangesAndTheirMessages) {
  TSlotInfo &slot = Make(0, {});
  slot.OpenInput();
  ASSERT_TRUE(slot.ActiveDevice.load());
  EXPECT_EQ(slot.ActiveDeviceKey, Key(0));
  // The same key again: nothing happens, nothing is logged.
  const size_t lines = LogCount();
  slot.OpenInput();
  EXPECT_EQ(LogCount(), lines);

  struct Case {
    const char *device;
    const char *error;
  };
  for (const Case &c : {Case{"WASAPI:no such source", "Invalid device"}, Case{"", "No device selected"}}) {
    slot.Device = c.device;
    slot.OpenInput();
    EXPECT_EQ(slot.GetErrorText(), c.error);
    EXPECT_TRUE(Logged(std::string("Slot 1: Recording error: ") + c.error));
    // The device that was open stays open and keeps delivering.
    EXPECT_EQ(slot.ActiveDeviceKey, Key(0));
    EXPECT_TRUE(MetersMove(slot));
  }

  // Another device: the first is left, and stops with its last client.
  slot.Device = Key(1);
  slot.OpenInput();
  EXPECT_EQ(slot.GetErrorText(), "");
  EXPECT_TRUE(Logged("Slot 1: Recording from " + DeviceName(1)));
  EXPECT_TRUE(FindDevice(Key(0))->Clients().empty());
  EXPECT_EQ(FindDevice(Key(1))->Clients().size(), 1u);

  // No input: meters fall to 0 and stay there.
  slot.Source = TSlotSource::None;
  slot.OpenInput();
  EXPECT_FALSE(slot.ActiveDevice.load());
  EXPECT_EQ(slot.ActiveDeviceKey, "");
  EXPECT_TRUE(FindDevice(Key(1))->Clients().empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slot.PeakLeft.load(), 0.0f);
  slot.NewFile();
  EXPECT_FALSE(slot.IsRecording());
}

TEST_F(Slots, DeviceThatCannotStart) {
  TSlotInfo &slot = Make(0, {});
  slot.OpenInput();
  ASSERT_TRUE(slot.ActiveDevice.load());
  // The source of sink 2 goes away after the catalogue listed it.
  UnloadSink(2);
  slot.Device = Key(2);
  slot.OpenInput();
  const std::string error = slot.GetErrorText();
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(Logged("Slot 1: Error recording from \"" + DeviceName(2) + "\": " + error));
  // The old input was closed first: the slot now has none.
  EXPECT_FALSE(slot.ActiveDevice.load());
  EXPECT_TRUE(FindDevice(Key(0))->Clients().empty());
  EXPECT_TRUE(FindDevice(Key(2))->Clients().empty());
  // A start tries a file and fails quietly; the input's error stays.
  slot.SetEnabled(false);
  slot.SetEnabled(true);
  EXPECT_FALSE(slot.IsRecording());
  EXPECT_EQ(slot.GetErrorText(), error);
}

TEST_F(Slots, ADeviceThatEndsIsLetGoTriedAgainAndTakenBackWhenItReturns) {
  // Two slots on the device: it starts afresh only once both have let go.
  TSlotInfo &a = Make(0, {{"Device", Key(3)}});
  TSlotInfo &b = Make(1, {{"Device", Key(3)}, {"NoAutoRotate", "on"}});
  auto *device = FindDevice(Key(3));
  ASSERT_TRUE(device);
  auto tone = pulse->PlayTone(pulse->SinkName(3), 1000, 0.5);
  for (TSlotInfo *slot : {&a, &b}) {
    slot->OpenInput();
    ASSERT_TRUE(MetersMove(*slot));
    slot->NewFile();
    ASSERT_TRUE(slot->IsRecording()) << slot->GetErrorText();
  }
  const std::string first_file = b.GetCurrentFile();

  tone.reset();
  UnloadSink(3);
  ASSERT_TRUE(WaitUntil([&] { return device->Counts().ended; }, 5s));
  uint64_t now = MsClock();
  a.CheckInput(now);
  b.CheckInput(now);
  const std::string lost = "\"" + DeviceName(3) + "\" stopped delivering";
  for (const char *slot : {"Slot 1", "Slot 2"})
    EXPECT_TRUE(Logged(std::string(slot) + ": Input lost: " + lost + "; trying again every 5 seconds"));
  EXPECT_TRUE(device->Clients().empty());
  for (TSlotInfo *slot : {&a, &b}) {
    SlotSnapshot s = slot->Snapshot(now);
    EXPECT_EQ(s.state, SlotState::NoInput);
    EXPECT_EQ(s.input_text, "Error: " + lost);
    // The file goes on until its cut; it only gets nothing meanwhile.
    EXPECT_TRUE(slot->IsRecording());
  }
  // A cut while the device is gone ends the file and starts none.
  a.NewFile();
  EXPECT_FALSE(a.IsRecording());

  // Tries before their time do nothing; a try that fails says nothing more.
  const size_t lines = LogCount();
  a.CheckInput(now + 4999);
  a.CheckInput(now + 5000);
  EXPECT_FALSE(a.ActiveDevice.load());
  EXPECT_EQ(LogCount(), lines);
  EXPECT_EQ(a.Snapshot(now + 5000).input_text, "Error: " + lost);

  // Back: the next try takes it, and a slot that lost its file at the cut starts one at once.
  pulse->LoadModule("module-null-sink", {"sink_name=" + pulse->SinkName(3), "rate=48000"});
  tone = pulse->PlayTone(pulse->SinkName(3), 1000, 0.5);
  a.CheckInput(now + 9999);
  EXPECT_FALSE(a.ActiveDevice.load());
  a.CheckInput(now + 10000);
  b.CheckInput(now + 10000);
  for (TSlotInfo *slot : {&a, &b}) {
    ASSERT_TRUE(slot->ActiveDevice.load());
    EXPECT_TRUE(MetersMove(*slot));
    EXPECT_EQ(slot->GetErrorText(), "");
    EXPECT_EQ(slot->Snapshot(MsClock()).state, SlotState::Recording);
  }
  EXPECT_EQ(LinesWith("Slot 1: Recording from " + DeviceName(3)).size(), 2u);
  EXPECT_TRUE(a.IsRecording());
  EXPECT_EQ(ReadRows(Folder(0)).size(), 2u);
  // The slot without cuts goes on in the file it had.
  EXPECT_EQ(b.GetCurrentFile(), first_file);
  EXPECT_EQ(device->Clients().size(), 2u);
}

TEST_F(Slots, SoundcardToStreamAndBack) {
  TSlotInfo &slot = Make(0, {{"StreamURL", "http://127.0.0.1:1/none"}});
  slot.OpenInput();
  ASSERT_TRUE(slot.ActiveDevice.load());
  slot.Source = TSlotSource::Stream;
  slot.OpenInput();
  EXPECT_FALSE(slot.ActiveDevice.load());
  EXPECT_TRUE(FindDevice(Key(0))->Clients().empty());
  ASSERT_TRUE(slot.StreamThread);
  EXPECT_EQ(slot.GetActiveURL(), "http://127.0.0.1:1/none");
  // A stream slot starts its file even before the stream connects.
  slot.NewFile();
  EXPECT_TRUE(slot.IsRecording());
  // The stream thread reports that it cannot connect; closing ends it at once.
  EXPECT_TRUE(WaitUntil([&] { return !slot.GetConnectStatus().empty(); }, 5s));
  auto before = std::chrono::steady_clock::now();
  slot.Source = TSlotSource::Soundcard;
  slot.OpenInput();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_FALSE(slot.StreamThread);
  EXPECT_TRUE(slot.ActiveDevice.load());
  EXPECT_TRUE(MetersMove(slot));
}

TEST_F(Slots, TwoSlotsShareOneDeviceAtTheirOwnRates) {
  TSlotInfo &a = Make(0, {{"Samplerate", "44100"}});
  TSlotInfo &b = Make(1, {{"Samplerate", "48000"}});
  a.OpenInput();
  b.OpenInput();
  auto *device = FindDevice(Key(0));
  ASSERT_EQ(device->Clients().size(), 2u);
  EXPECT_EQ(a.ActiveDevice.load(), b.ActiveDevice.load());
  ASSERT_TRUE(MetersMove(a));
  a.NewFile();
  b.NewFile();
  std::this_thread::sleep_for(1500ms);
  // Each mixer converts the device's 48000 Hz to its own rate: a second of audio is a
  // second at either rate.
  EXPECT_NEAR(a.GetFileSeconds(), b.GetFileSeconds(), 0.2);
  EXPECT_GT(a.GetFileSeconds(), 1.0f);
  // Destroying one leaves the other recording from the running device.
  slots.erase(slots.begin());
  EXPECT_EQ(device->Clients().size(), 1u);
  EXPECT_TRUE(MetersMove(b));
  EXPECT_TRUE(b.IsRecording());
  EXPECT_TRUE(ReadRows(Folder(0))[0].duration);
}

TEST_F(Slots, RecordDelayShiftsFileAndMetersByItsSeconds) {
  // Beside a slot without delay on the same device, so that the server's own latency
  // cancels out.
  TSlotInfo &plain = Make(0, {{"Device", Key(1)}, {"SilenceThreshold", "-50"}});
  TSlotInfo &delayed = Make(1, {{"Device", Key(1)}, {"RecordDelay", "5"}, {"SilenceThreshold", "-50"}});
  for (TSlotInfo *slot : {&plain, &delayed}) {
    slot->OpenInput();
    ASSERT_TRUE(slot->ActiveDevice.load());
  }
  // The silent sink delivers: both chains run before the tone starts.
  ASSERT_TRUE(WaitUntil([&] { return plain.TotalBytes.load() > 0 && delayed.TotalBytes.load() > 0; }, 5s));
  plain.NewFile();
  delayed.NewFile();
  // The second file starts a moment after the first (its encoder is started in between).
  const double start_gap = (static_cast<double>(delayed.FileStartTick.load()) -
                            static_cast<double>(plain.FileStartTick.load())) / 1000.0;
  plain.LastSoundTick = 1;
  delayed.LastSoundTick = 1;
  auto tone = pulse->PlayTone(pulse->SinkName(1), 1000, 0.5);
  ASSERT_TRUE(WaitUntil([&] { return plain.LastSoundTick.load() != 1; }, 5s));
  const uint64_t heard = plain.LastSoundTick.load();
  // Nothing reaches the delayed meters for five seconds.
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(delayed.LastSoundTick.load(), 1u);
  EXPECT_LT(delayed.PeakLeft.load(), 0.01f);
  ASSERT_TRUE(WaitUntil([&] { return delayed.LastSoundTick.load() != 1; }, 3s));
  EXPECT_NEAR((delayed.LastSoundTick.load() - heard) / 1000.0, 5.0, 0.3);

  std::this_thread::sleep_for(300ms);
  const std::string plain_file = plain.GetCurrentFile(), delayed_file = delayed.GetCurrentFile();
  plain.EndFile();
  delayed.EndFile();
  tone.reset();
  ASSERT_TRUE(WaitForEncoders(10s));
  // In the file the tone begins five seconds later than without the delay.
  auto onset = [](const std::string &file) {
    std::vector<int16_t> samples = DecodeMono(file);
    size_t i = 0;
    while (i < samples.size() && std::abs(int{samples[i]}) < 8000) i++;
    return i < samples.size() ? static_cast<double>(i) / 44100 : -1.0;
  };
  const double plain_onset = onset(plain_file), delayed_onset = onset(delayed_file);
  ASSERT_GE(plain_onset, 0);
  ASSERT_GE(delayed_onset, 0);
  EXPECT_NEAR(delayed_onset + start_gap - plain_onset, 5.0, 0.1);
}

}  // namespace
