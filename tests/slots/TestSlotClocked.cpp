// Slots recording sources with a clock of their own (ClockedSources) through the device
// catalogue, two slots on each device at different rates: the files hold the tone without a
// break and as long as the slot recorded, and what an input loses is counted and told.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "ClockedSources.h"
#include "SlotTestSupport.h"
#include "ToneBreaks.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/MsClock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] testing::Environment *const environment =
    testing::AddGlobalTestEnvironment(new ClockedEnvironment(
        [] {
          InitEngineOnce();
          EnumerateDevices();
        },
        FreeDevices));

std::string KeyOf(const std::string &name) {
  for (const auto &entry : DeviceList())
    if (entry.device->Name == name) return entry.key;
  return "";
}

std::string OverrunText(uint64_t frames, int rate) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(frames) / rate);
  return "Input overrun: " + std::to_string(frames) + " frames lost (" + seconds + " s)";
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class ClockedSlots : public SlotGroup {
 protected:
  TSlotInfo &Make(int index, const std::string &device, int rate) {
    return SlotGroup::Make(index, {{"Device", device}, {"Samplerate", std::to_string(rate)}});
  }
};

TEST_F(ClockedSlots, TwoSlotsOnEachDeviceRecordTheWholeToneForAsLongAsTheyRecord) {
  struct Case {
    std::string device;
    double edge;  // seconds the source may hold at either end of a file
    bool fifo;    // the FIFO tone, which drops blocks when the server reads it late
  };
  const double block = ClockedSources::SINE_BLOCK_SECONDS;
  const Case cases[] = {
      {"WASAPI:" + std::string(ClockedSources::PIPE), 0.5, true},
      {"WASAPI:" + std::string(ClockedSources::SINE_STEREO), block + 0.5, false},
      {KeyOf("WDM: Tessaret Clocked"), 0.5, true},
  };
  PulsePipeTone &pipe = ClockedEnvironment::Sources().Pipe();
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    TSlotInfo &a = Make(index++, c.device, 44100);
    TSlotInfo &b = Make(index++, c.device, 48000);
    for (TSlotInfo *slot : {&a, &b}) {
      slot->OpenInput();
      ASSERT_TRUE(slot->ActiveDevice.load()) << slot->GetErrorText();
    }
    ASSERT_EQ(a.ActiveDevice.load()->Clients().size(), 2u);
    const uint64_t dropped_before = pipe.DroppedBlocks();
    std::map<TSlotInfo *, Clock::time_point> started;
    for (TSlotInfo *slot : {&a, &b}) {
      slot->NewFile();
      started[slot] = Clock::now();
      ASSERT_TRUE(slot->IsRecording()) << slot->GetErrorText();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(3 * block + 0.5));
    std::map<TSlotInfo *, std::string> files;
    std::map<TSlotInfo *, double> recorded;
    for (TSlotInfo *slot : {&a, &b}) {
      files[slot] = slot->GetCurrentFile();
      slot->CheckInput(MsClock());
      slot->SetEnabled(false);
      recorded[slot] = Since(started[slot]);
      EXPECT_EQ(slot->LostFrames.load(), 0u);
    }
    ASSERT_TRUE(WaitForEncoders(10s));
    // A FIFO tone the server read late drops 10 ms blocks itself (its tone goes on unbroken).
    const double dropped = c.fifo ? static_cast<double>(pipe.DroppedBlocks() - dropped_before) / 100 : 0;
    for (TSlotInfo *slot : {&a, &b}) {
      ToneCheck check = CheckToneFile(files[slot]);
      EXPECT_TRUE(check.breaks.empty()) << Describe(check);
      // The file holds what arrived from its start to its stop.
      EXPECT_NEAR(check.seconds, recorded[slot] - dropped, c.edge)
          << Describe(check) << "; the source dropped " << dropped << " s";
    }
    slots.clear();
  }
  EXPECT_TRUE(LinesWith("Input overrun").empty());
}

TEST_F(ClockedSlots, TwoSlotsOnAJackPairGetEveryCycleTheServerRan) {
  TSlotInfo &a = Make(0, "ASIO:0:0", 44100);
  TSlotInfo &b = Make(1, "ASIO:0:0", 48000);
  for (TSlotInfo *slot : {&a, &b}) {
    slot->OpenInput();
    ASSERT_TRUE(slot->ActiveDevice.load()) << slot->GetErrorText();
  }
  TDeviceInfoWithClients &pair = *a.ActiveDevice.load();
  ClockedEnvironment::Sources().ConnectJackTone("Tessaret:in_1");
  // Each file against the counts read on both sides of its start and of its end: the cut
  // lies somewhere between the two readings, which a loaded machine may hold apart.
  std::map<TSlotInfo *, CaptureCounts> start_before, start_after, end_before, end_after;
  for (TSlotInfo *slot : {&a, &b}) {
    start_before[slot] = pair.Counts();
    slot->NewFile();
    start_after[slot] = pair.Counts();
  }
  std::this_thread::sleep_for(4s);
  std::map<TSlotInfo *, std::string> files;
  for (TSlotInfo *slot : {&a, &b}) {
    files[slot] = slot->GetCurrentFile();
    slot->CheckInput(MsClock());
    end_before[slot] = pair.Counts();
    slot->SetEnabled(false);
    end_after[slot] = pair.Counts();
  }
  ASSERT_TRUE(WaitForEncoders(10s));
  // JACK's clock, not the wall clock (the dummy driver runs a little slow): a file holds the
  // frames the server cycled while it was written, less those it ran without the recorder
  // (which a loaded machine causes, and which the slot counts).
  const double rate = ClockedEnvironment::Sources().Jack().Rate();
  auto cycled = [&](const CaptureCounts &from, const CaptureCounts &to) {
    return static_cast<double>((to.clock - from.clock) - (to.lost - from.lost)) / rate;
  };
  for (TSlotInfo *slot : {&a, &b}) {
    const uint64_t lost = end_before[slot].lost - start_after[slot].lost;
    const double least = cycled(start_after[slot], end_before[slot]);
    const double most = cycled(start_before[slot], end_after[slot]);
    SCOPED_TRACE(files[slot] + ", lost " + std::to_string(lost) + ", expected " + std::to_string(least) +
                 " .. " + std::to_string(most) + " s");
    RecordProperty("lost_frames_" + std::to_string(slot->Index), std::to_string(lost));
    // The slot counts from its attaching, a moment before its file.
    EXPECT_GE(slot->LostFrames.load(), lost);
    EXPECT_LE(slot->LostFrames.load(), end_after[slot].lost);
    ToneCheck check = CheckToneFile(files[slot]);
    EXPECT_GE(check.seconds, least - 0.1) << Describe(check);
    EXPECT_LE(check.seconds, most + 0.1) << Describe(check);
    // The tone is on the left channel only; the detector hears the two mixed.
    EXPECT_NEAR(check.amplitude, JackTone::AMPLITUDE / 2 * 32767, 300) << Describe(check);
  }
}

TEST_F(ClockedSlots, AChainThatFallsBehindLosesAudioThatIsCountedAndToldOnceAMinute) {
  TSlotInfo &slot = Make(0, "WASAPI:" + std::string(ClockedSources::PIPE), 48000);
  slot.OpenInput();
  ASSERT_TRUE(slot.ActiveDevice.load());
  // The chain is held for 5 s; the input queue holds 4 s of the device's audio and drops the
  // oldest beyond that.
  auto hold = [&] {
    BASS_ChannelLock(slot.Mixer, TRUE);
    std::this_thread::sleep_for(5s);
    BASS_ChannelLock(slot.Mixer, FALSE);
  };
  hold();
  const uint64_t t0 = MsClock();
  slot.CheckInput(t0);
  const uint64_t first = slot.LostFrames.load();
  EXPECT_NEAR(static_cast<double>(first), 48000.0, 0.3 * 48000);
  ASSERT_EQ(LinesWith("Input overrun").size(), 1u);
  EXPECT_EQ(LinesWith("Input overrun")[0], "Slot 1: " + OverrunText(first, 48000));

  // More within the minute is counted at once but told only a minute after the first message.
  hold();
  slot.CheckInput(t0 + 10'000);
  const uint64_t second = slot.LostFrames.load();
  EXPECT_GT(second, first + 24000);
  EXPECT_EQ(LinesWith("Input overrun").size(), 1u);
  // The message tells all since the first, also what the queue still dropped while the
  // chain caught up after the hold (a slow machine's pump takes a moment): the count settled
  // at this check.
  slot.CheckInput(t0 + 60'000);
  const uint64_t told = slot.LostFrames.load();
  EXPECT_GE(told, second);
  ASSERT_EQ(LinesWith("Input overrun").size(), 2u);
  EXPECT_EQ(LinesWith("Input overrun")[1], "Slot 1: " + OverrunText(told - first, 48000));
  // Nothing new: nothing told.
  slot.CheckInput(t0 + 200'000);
  EXPECT_EQ(LinesWith("Input overrun").size(), 2u);
}

}  // namespace
