// Lost input frames: counted from the capture device and the slot's own input queue, kept
// as one running total per slot, and told in the log at most once a minute. A device whose
// capture ended is let go and tried again.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "audio/Engine.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/MsClock.h"
#include "slots/TSlotInfo.h"

namespace {

// Losses are told at most this often: an overrunning input must not flood the log.
constexpr uint64_t LOSS_REPORT_INTERVAL_MS = 60'000;
// What one read of the drain takes at most, in seconds of the mixer's data.
constexpr double DRAIN_READ_SECONDS = 0.25;

}  // namespace

uint64_t TSlotInfo::OpenInputLosses() noexcept {
  TDeviceInfoWithClients *device = ActiveDevice.load();
  if (!device) return 0;
  // Once detached (the slot's end detaches before it closes), what the device loses is not ours.
  const auto &clients = device->Clients();
  if (std::find(clients.begin(), clients.end(), InputStream) == clients.end()) return 0;
  // The device counts from its own start and the queue from its making; only what came since
  // the last settling is new. A device that stopped (its last client left) counts 0.
  const uint64_t device_lost = device->Counts().lost;
  const uint64_t dropped = PushStreamDroppedFrames(InputStream);
  return (device_lost > DeviceLostSettled ? device_lost - DeviceLostSettled : 0) +
         (dropped > StreamDroppedSettled ? dropped - StreamDroppedSettled : 0);
}

void TSlotInfo::CheckInput(uint64_t now) {
  if (TDeviceInfoWithClients *device = ActiveDevice.load()) {
    LostRate = device->GetSampleRate();
    if (device->Counts().ended) LetGoOfEndedDevice(*device, now);
  } else if (DeviceEnded && now - DeviceRetryTick >= DEVICE_RETRY_MS) {
    DeviceRetryTick = now;
    OpenDevice(true);
    // Back: a slot that should be recording and lost its file at a cut meanwhile starts one
    // now, not at the next boundary.
    if (ActiveDevice.load() && Enabled && !NoAutoRotate && !IsRecording()) NewFile();
  }
  LostFrames.store(LostSettled + OpenInputLosses(), std::memory_order_relaxed);
  if (LostToldTick == 0 || now - LostToldTick >= LOSS_REPORT_INTERVAL_MS) TellLosses(now);
}

void TSlotInfo::LetGoOfEndedDevice(TDeviceInfoWithClients &device, uint64_t now) {
  // Every slot on the device lets go in the same tick, so its last client leaves and the
  // next try starts the device afresh: a client joining a capture that has ended would
  // get nothing.
  DrainInput();
  const std::string name = device.Name;
  CloseInput();
  DeviceEnded = true;
  DeviceRetryTick = now;
  {
    std::lock_guard g{Lock};
    ErrorText = "\"" + name + "\" stopped delivering";
  }
  Log("Input lost: \"" + name + "\" stopped delivering; trying again every " +
      std::to_string(DEVICE_RETRY_MS / 1000) + " seconds");
}

void TSlotInfo::SettleInputLosses() noexcept {
  LostSettled += OpenInputLosses();
  if (TDeviceInfoWithClients *device = ActiveDevice.load()) {
    DeviceLostSettled = device->Counts().lost;
    StreamDroppedSettled = PushStreamDroppedFrames(InputStream);
  }
  LostFrames.store(LostSettled, std::memory_order_relaxed);
  // The input's last losses are told with its end, whenever the last message was.
  TellLosses(MsClock());
}

void TSlotInfo::TellLosses(uint64_t now) noexcept {
  const uint64_t total = LostFrames.load(std::memory_order_relaxed);
  if (total <= LostTold) return;
  const uint64_t frames = total - LostTold;
  LostTold = total;
  LostToldTick = now;
  char text[96];
  if (LostRate > 0)
    std::snprintf(text, sizeof text, "Input overrun: %" PRIu64 " frames lost (%.2f s)", frames,
                  static_cast<double>(frames) / LostRate);
  else
    std::snprintf(text, sizeof text, "Input overrun: %" PRIu64 " frames lost", frames);
  Log(text);
}

void TSlotInfo::DrainInput() noexcept {
  try {
    QWORD size = BASS_ChannelSeconds2Bytes(Mixer, DRAIN_READ_SECONDS);
    if (size == 0 || size == static_cast<QWORD>(-1)) return;
    std::vector<char> buffer(size);
    // The input queue holds at most PUSH_STREAM_SECONDS: a bounded number of reads empties it,
    // even while a device goes on delivering.
    const int reads = static_cast<int>(PUSH_STREAM_SECONDS / DRAIN_READ_SECONDS) + 2;
    for (int i = 0; i < reads; ++i) {
      DWORD got = BASS_ChannelGetData(Mixer, buffer.data(), static_cast<DWORD>(size));
      // A short read: the queue is empty now.
      if (got == static_cast<DWORD>(-1) || got < size) break;
    }
  } catch (...) {
    // Without memory for the buffer the pump's next read takes what is left.
  }
}
