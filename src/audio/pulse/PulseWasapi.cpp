// BASS_WASAPI_*: the endpoints are PulseAudio's sources, monitor sources included, in the
// server's order; the ID text is the source name, the name its description, and every source
// is an enabled input. Data is always 32-bit float. The current device is chosen per thread,
// so that slots opening their inputs on different threads never act on each other's device.

#include <pulse/def.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "audio/Engine.h"
#include "audio/pulse/PulseCapture.h"

namespace {

constexpr DWORD DEFAULT_CHANNELS = 2;
constexpr float PERIOD_SECONDS = 0.02f;

struct WasapiDevice {
  std::unique_ptr<PulseCapture> capture;
  WASAPIPROC *proc = nullptr;
  void *user = nullptr;
  DWORD flags = 0;

  static void Deliver(const void *buffer, uint32_t length, void *self) noexcept {
    auto *device = static_cast<WasapiDevice *>(self);
    device->proc(const_cast<void *>(buffer), length, device->user);
  }
};

std::mutex devices_mutex;  // guards what follows; main-thread calls only
std::vector<PulseSourceInfo> sources;
bool listed = false;
std::map<DWORD, std::unique_ptr<WasapiDevice>> open_devices;
std::set<std::string> names;  // texts handed out in BASS_WASAPI_DEVICEINFO; kept for good
thread_local int current_device = -1;

const char *Keep(const std::string &text) { return names.insert(text).first->c_str(); }

int CodeOf(const PulseError &e) {
  switch (e.Err()) {
    case PA_ERR_NOENTITY:
      return BASS_ERROR_DEVICE;  // the source is gone
    case PA_ERR_TIMEOUT:
      return BASS_ERROR_TIMEOUT;
    case PA_ERR_INVALID:
    case PA_ERR_NOTSUPPORTED:
      return BASS_ERROR_FORMAT;
    default:
      return BASS_ERROR_DRIVER;  // no server, connection refused or lost
  }
}

WasapiDevice *Current() {
  auto it = open_devices.find(static_cast<DWORD>(current_device));
  return current_device < 0 || it == open_devices.end() ? nullptr : it->second.get();
}

}  // namespace

BOOL BASS_WASAPI_GetDeviceInfo(DWORD device, BASS_WASAPI_DEVICEINFO *info) {
  try {
    std::lock_guard guard{devices_mutex};
    // Asking for the first device starts a new enumeration; the others read its result.
    if (device == 0 || !listed) {
      sources = ListPulseSources();
      listed = true;
    }
    if (device >= sources.size()) return Fail(BASS_ERROR_DEVICE);
    if (info) {
      const PulseSourceInfo &s = sources[device];
      *info = {};
      info->name = Keep(s.description.empty() ? s.name : s.description);
      info->id = Keep(s.name);
      info->flags = BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT;
      info->minperiod = PERIOD_SECONDS;
      info->defperiod = PERIOD_SECONDS;
      info->mixfreq = s.rate;
      info->mixchans = s.channels;
    }
    return Succeed(TRUE);
  } catch (...) {
    return FailWithCurrentException();
  }
}

// The buffer length asked for is not used: the server's queue is sized to what the source
// delivers at once (PulseCapture), and GetInfo reports the size granted.
BOOL BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float, float, WASAPIPROC *proc,
                      void *user) {
  try {
    std::lock_guard guard{devices_mutex};
    if (device < 0 || static_cast<size_t>(device) >= sources.size()) return Fail(BASS_ERROR_DEVICE);
    DWORD number = static_cast<DWORD>(device);
    if (open_devices.count(number)) return Fail(BASS_ERROR_ALREADY);
    if (!proc) return Fail(BASS_ERROR_ILLPARAM);
    const PulseSourceInfo &source = sources[number];
    auto opened = std::make_unique<WasapiDevice>();
    opened->proc = proc;
    opened->user = user;
    opened->flags = flags;
    try {
      opened->capture = std::make_unique<PulseCapture>(source.name, freq ? freq : source.rate,
                                                       chans ? chans : DEFAULT_CHANNELS,
                                                       WasapiDevice::Deliver, opened.get());
    } catch (const PulseError &e) {
      return Fail(CodeOf(e));
    }
    open_devices[number] = std::move(opened);
    current_device = device;
    return Succeed(TRUE);
  } catch (...) {
    return FailWithCurrentException();
  }
}

BOOL BASS_WASAPI_SetDevice(DWORD device) {
  std::lock_guard guard{devices_mutex};
  if (device >= sources.size()) return Fail(BASS_ERROR_DEVICE);
  if (!open_devices.count(device)) return Fail(BASS_ERROR_INIT);
  current_device = static_cast<int>(device);
  return Succeed(TRUE);
}

BOOL BASS_WASAPI_Start() {
  std::lock_guard guard{devices_mutex};
  WasapiDevice *device = Current();
  if (!device) return Fail(BASS_ERROR_INIT);
  try {
    device->capture->Start();
  } catch (const PulseError &e) {
    return Fail(CodeOf(e));
  }
  return Succeed(TRUE);
}

BOOL BASS_WASAPI_Stop(BOOL reset) {
  std::lock_guard guard{devices_mutex};
  WasapiDevice *device = Current();
  if (!device) return Fail(BASS_ERROR_INIT);
  device->capture->Stop(reset != FALSE);
  return Succeed(TRUE);
}

BOOL BASS_WASAPI_GetInfo(BASS_WASAPI_INFO *info) {
  std::lock_guard guard{devices_mutex};
  WasapiDevice *device = Current();
  if (!device) return Fail(BASS_ERROR_INIT);
  if (!info) return Fail(BASS_ERROR_ILLPARAM);
  *info = {};
  info->initflags = device->flags;
  info->freq = device->capture->Rate();
  info->chans = device->capture->Channels();
  info->buflen = device->capture->QueueBytes();
  info->volmax = 1;
  return Succeed(TRUE);
}

CaptureCounts WasapiCaptureCounts(DWORD device) noexcept {
  std::lock_guard guard{devices_mutex};
  auto it = open_devices.find(device);
  if (it == open_devices.end()) return {};
  const PulseCapture &capture = *it->second->capture;
  return {capture.DeliveredFrames(), capture.LostFrames(), 0, capture.Vanished()};
}

BOOL BASS_WASAPI_Free() {
  std::unique_ptr<WasapiDevice> closing;
  {
    std::lock_guard guard{devices_mutex};
    auto it = open_devices.find(static_cast<DWORD>(current_device));
    if (current_device < 0 || it == open_devices.end()) return Fail(BASS_ERROR_INIT);
    closing = std::move(it->second);
    open_devices.erase(it);
  }
  // Disconnecting joins the device's event thread; no delivery follows.
  closing.reset();
  return Succeed(TRUE);
}
