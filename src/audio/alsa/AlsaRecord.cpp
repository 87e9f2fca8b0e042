// BASS_Record*: the recording devices are ALSA's capture PCMs in hint order. A device is
// opened by BASS_RecordInit and closed by BASS_RecordFree; BASS_RecordStart configures it and
// returns a capture channel whose BASS_StreamFree stops the capture thread. The current
// recording device is chosen per thread, so that slots opening their inputs on different
// threads never act on each other's device.

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "audio/Engine.h"
#include "audio/alsa/AlsaCapture.h"

namespace {

// The running capture of one device. BASS_StreamFree (Close) and BASS_RecordFree stop it.
class RecordChannel : public Channel {
 public:
  RecordChannel(RECORDPROC *_proc, void *_user) : proc(_proc), user(_user) {}
  std::shared_ptr<AlsaCapture> capture;
  void Close() noexcept override {
    if (capture) capture->Stop();
  }
  static void Deliver(const void *buffer, uint32_t length, void *self) noexcept {
    auto *channel = static_cast<RecordChannel *>(self);
    // A RECORDPROC that returns FALSE ends the delivery, as it ends recording.
    if (channel->stopped.load(std::memory_order_relaxed)) return;
    if (!channel->proc(channel->Handle(), buffer, length, channel->user))
      channel->stopped.store(true, std::memory_order_relaxed);
  }

 private:
  RECORDPROC *proc;
  void *user;
  std::atomic<bool> stopped{false};
};

struct RecordDevice {
  std::shared_ptr<AlsaCapture> capture;  // open PCM while initialised
  DWORD channel = 0;                     // handle of the running capture, 0 when none
};

std::mutex devices_mutex;           // guards what follows; main-thread calls only
std::vector<AlsaDeviceHint> hints;  // the device list of the last enumeration
bool listed = false;
std::map<DWORD, RecordDevice> open_devices;  // by device number
std::set<std::string> names;                 // texts handed out in BASS_DEVICEINFO; kept for good
thread_local int current_device = -1;

void EnsureListed() {
  if (listed) return;
  SilenceAlsaMessages();
  // ALSA's jack plugin would start a JACK server when none runs; the program never starts
  // audio servers. Set once, on the main thread at start-up, before any thread reads it.
  setenv("JACK_NO_START_SERVER", "1", 0);
  hints = ListAlsaCaptureDevices();
  listed = true;
}

const char *Keep(const std::string &text) { return names.insert(text).first->c_str(); }

// Stops and forgets the device's running capture channel, if any.
void FreeChannel(RecordDevice &device) noexcept {
  if (device.channel == 0) return;
  std::shared_ptr<EngineObject> object = UnregisterObject(device.channel);
  if (object) object->Close();
  device.channel = 0;
}

}  // namespace

BOOL BASS_RecordGetDeviceInfo(DWORD device, BASS_DEVICEINFO *info) {
  try {
    std::lock_guard guard{devices_mutex};
    // Asking for the first device starts a new enumeration; the others read its result.
    if (device == 0) listed = false;
    EnsureListed();
    if (device >= hints.size()) return Fail(BASS_ERROR_DEVICE);
    if (info) {
      info->name = Keep(hints[device].description);
      info->driver = Keep(hints[device].pcm);
      // A PCM that cannot capture is no input; it keeps its number, so the numbers of the
      // others do not depend on what can capture at the moment.
      info->flags = BASS_DEVICE_ENABLED | (hints[device].can_capture ? BASS_DEVICE_INPUT : 0);
    }
    return Succeed(TRUE);
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_RecordInit(int device) {
  try {
    std::lock_guard guard{devices_mutex};
    EnsureListed();
    if (device == -1) device = 0;
    if (device < 0 || static_cast<size_t>(device) >= hints.size()) return Fail(BASS_ERROR_DEVICE);
    DWORD number = static_cast<DWORD>(device);
    if (open_devices.count(number)) return Fail(BASS_ERROR_ALREADY);
    std::shared_ptr<AlsaCapture> capture;
    try {
      capture = std::make_shared<AlsaCapture>(hints[number].pcm);
    } catch (const AlsaError &) {
      return Fail(BASS_ERROR_DRIVER);
    }
    open_devices[number].capture = std::move(capture);
    current_device = device;
    return Succeed(TRUE);
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_RecordSetDevice(DWORD device) {
  std::lock_guard guard{devices_mutex};
  if (device >= hints.size()) return Fail(BASS_ERROR_DEVICE);
  if (!open_devices.count(device)) return Fail(BASS_ERROR_INIT);
  current_device = static_cast<int>(device);
  return Succeed(TRUE);
}

HRECORD BASS_RecordStart(DWORD freq, DWORD chans, DWORD flags, RECORDPROC *proc, void *user) {
  try {
    std::lock_guard guard{devices_mutex};
    auto it = open_devices.find(static_cast<DWORD>(current_device));
    if (current_device < 0 || it == open_devices.end()) return Fail(BASS_ERROR_INIT);
    RecordDevice &device = it->second;
    if (device.channel != 0 && LookupObject(device.channel)) return Fail(BASS_ERROR_ALREADY);
    if (!proc || chans < 1 || chans > 8) return Fail(BASS_ERROR_ILLPARAM);
    if (freq < 1000 || freq > 384000) return Fail(BASS_ERROR_FREQ);
    auto channel = std::make_shared<RecordChannel>(proc, user);
    channel->capture = device.capture;
    DWORD handle = RegisterObject(channel);
    try {
      device.capture->Start(freq, chans, (flags & BASS_SAMPLE_FLOAT) != 0, RecordChannel::Deliver,
                            channel.get());
    } catch (const AlsaError &) {
      UnregisterObject(handle);
      return Fail(BASS_ERROR_FORMAT);
    } catch (...) {
      UnregisterObject(handle);
      throw;
    }
    device.channel = handle;
    return Succeed(handle);
  } catch (...) {
    return FailWithCurrentException();
  }
}

CaptureCounts RecordCaptureCounts(DWORD device) noexcept {
  std::lock_guard guard{devices_mutex};
  auto it = open_devices.find(device);
  if (it == open_devices.end()) return {};
  const AlsaCapture &capture = *it->second.capture;
  return {capture.DeliveredFrames(), capture.LostFrames(), 0, capture.Vanished()};
}

BOOL BASS_RecordFree() {
  std::lock_guard guard{devices_mutex};
  auto it = open_devices.find(static_cast<DWORD>(current_device));
  if (current_device < 0 || it == open_devices.end()) return Fail(BASS_ERROR_INIT);
  FreeChannel(it->second);
  // The channel may still be held by a caller's look-up; the PCM closes with its last owner.
  it->second.capture->Stop();
  open_devices.erase(it);
  return Succeed(TRUE);
}
