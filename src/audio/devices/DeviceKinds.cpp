// Start, Stop and GetSampleRate of each device kind, the ASIO card's pairs and the capture
// callbacks.

#include <cstring>
#include <stdexcept>

#include "audio/AudioErrorText.h"
#include "audio/devices/DeviceCatalogue.h"

namespace {

// Builds the error from the prefix and the text of the engine's last error code. Callers that must
// free something first build the error before freeing, so the message still names the step that
// failed.
std::runtime_error StartError(const std::string &prefix) {
  return std::runtime_error(prefix + AudioErrorText(BASS_ErrorGetCode()));
}

}  // namespace

// ---- WDM

void TWDMDeviceInfo::Start(int rate, bool &use16bit, bool) {
  if (!BASS_RecordInit(Index)) throw StartError("Init: ");
  if (!BASS_RecordSetDevice(static_cast<DWORD>(Index))) {
    // The device was opened: release it, so that a later start finds it free.
    BASS_RecordFree();
    throw std::runtime_error("BASS_RecordSetDevice(" + std::to_string(Index) + ") failed.");
  }
  // Records stereo at the client's rate, 16-bit when asked and float otherwise. Each captured
  // buffer reaches RecordProc with this device as its user pointer.
  Handle = BASS_RecordStart(static_cast<DWORD>(rate), 2, use16bit ? 0 : BASS_SAMPLE_FLOAT, RecordProc, this);
  if (Handle == 0) {
    std::runtime_error error = StartError("RecordStart: ");
    BASS_RecordFree();
    throw error;
  }
  // Set only after a successful start, so GetSampleRate reports the requested rate rather than
  // asking the engine.
  Rate = rate;
}

void TWDMDeviceInfo::Stop() noexcept {
  // Selects this device first, so the free acts on it even if another device's start changed the
  // current recording device.
  BASS_RecordSetDevice(static_cast<DWORD>(Index));
  BASS_StreamFree(Handle);
  BASS_RecordFree();
  Handle = 0;
}

int TWDMDeviceInfo::GetSampleRate() { return Rate; }

CaptureCounts TWDMDeviceInfo::Counts() noexcept {
  // Handle is 0 before Start succeeds and after Stop, so a stopped device reports zero counts.
  return Handle != 0 ? RecordCaptureCounts(static_cast<DWORD>(Index)) : CaptureCounts{};
}

// Runs on the capture thread; returning TRUE keeps the recording going.
BOOL TWDMDeviceInfo::RecordProc(HRECORD, const void *buffer, DWORD length, void *user) {
  static_cast<TWDMDeviceInfo *>(user)->PushData(buffer, length);
  return TRUE;
}

// ---- ASIO

TASIOSubDeviceInfo::TASIOSubDeviceInfo(TASIODeviceInfo &_card, int _index, std::string _name)
    : TDeviceInfoWithClients(_index, std::move(_name)), Card(_card) {}

// Every pair reports a panel: it opens its card's, which all the card's pairs share.
bool TASIOSubDeviceInfo::HasControlPanel() { return true; }

void TASIOSubDeviceInfo::ShowControlPanel() { Card.ShowControlPanel(); }

void TASIOSubDeviceInfo::Start(int rate, bool &use16bit, bool asio_workaround) {
  Card.StartSubDevice(*this, rate, use16bit, asio_workaround);
}

void TASIOSubDeviceInfo::Stop() noexcept { Card.StopSubDevice(*this); }

int TASIOSubDeviceInfo::GetSampleRate() {
  // The rate belongs to the card, so all its pairs report the same one. The card is selected so
  // the query reads this card and not another.
  BASS_ASIO_SetDevice(static_cast<DWORD>(Card.Index));
  return static_cast<int>(BASS_ASIO_GetRate());
}

CaptureCounts TASIOSubDeviceInfo::Counts() noexcept {
  // The pair's callback runs on its first channel, which counts for both.
  return Clients().empty() ? CaptureCounts{}
                           : AsioCaptureCounts(static_cast<DWORD>(Card.Index), 2 * static_cast<DWORD>(Index));
}

void TASIODeviceInfo::ShowControlPanel() {
  const bool idle = ActiveCount == 0;
  // With no pair running, the driver is initialised just for the panel and freed afterwards.
  // Otherwise the running initialisation is reused and the pairs keep running.
  if (idle && !BASS_ASIO_Init(Index)) throw StartError("ASIOInit: ");
  BASS_ASIO_SetDevice(static_cast<DWORD>(Index));
  BASS_ASIO_ControlPanel();
  if (idle) BASS_ASIO_Free();
}

void TASIODeviceInfo::StartSubDevice(TASIOSubDeviceInfo &pair, int rate, bool use16bit,
                                     bool asio_workaround) {
  // Pair p uses input channels 2p and 2p+1; for example, pair 1 takes channels 2 and 3.
  const DWORD first = 2 * static_cast<DWORD>(pair.Index);
  if (ActiveCount == 0) {
    if (!BASS_ASIO_Init(Index)) throw StartError("ASIOInit: ");
    BASS_ASIO_SetDevice(static_cast<DWORD>(Index));
    // A driver that refuses the rate keeps its own; GetSampleRate reports that.
    BASS_ASIO_SetRate(rate);
    if (asio_workaround) BASS_ASIO_ChannelEnable(FALSE, 0, AsioSilenceProc, nullptr);
  } else {
    BASS_ASIO_SetDevice(static_cast<DWORD>(Index));
    // The card is stopped so that the new pair's channels are added and then run together with the
    // others when it starts again below.
    BASS_ASIO_Stop();
  }
  BASS_ASIO_ChannelEnable(TRUE, first, AsioInputProc, &pair);
  BASS_ASIO_ChannelSetFormat(TRUE, first, use16bit ? BASS_ASIO_FORMAT_16BIT : BASS_ASIO_FORMAT_FLOAT);
  // The second channel is joined to the first, so AsioInputProc receives both channels through the
  // first channel's callback.
  BASS_ASIO_ChannelJoin(TRUE, first + 1, static_cast<int>(first));
  if (!BASS_ASIO_Start(0)) {
    // This pair is not counted: the card goes back to what it was, the pairs already
    // running restart without it.
    std::runtime_error error = StartError("ASIO_Start: ");
    // Disables only this pair's first channel; its joined partner follows it.
    BASS_ASIO_ChannelEnable(TRUE, first, nullptr, nullptr);
    if (ActiveCount == 0)
      BASS_ASIO_Free();
    else
      BASS_ASIO_Start(0);
    throw error;
  }
  // Counted only after a successful start, so a pair that failed never counts toward keeping the
  // driver initialised.
  ++ActiveCount;
}

void TASIODeviceInfo::StopSubDevice(TASIOSubDeviceInfo &pair) noexcept {
  BASS_ASIO_SetDevice(static_cast<DWORD>(Index));
  BASS_ASIO_Stop();
  BASS_ASIO_ChannelEnable(TRUE, 2 * static_cast<DWORD>(pair.Index), nullptr, nullptr);
  --ActiveCount;
  if (ActiveCount > 0)
    BASS_ASIO_Start(0);
  else
    BASS_ASIO_Free();
}

DWORD TASIODeviceInfo::AsioInputProc(BOOL, DWORD, void *buffer, DWORD length, void *user) {
  static_cast<TASIOSubDeviceInfo *>(user)->PushData(buffer, length);
  // Returning length reports the whole buffer as handled.
  return length;
}

DWORD TASIODeviceInfo::AsioSilenceProc(BOOL, DWORD, void *buffer, DWORD length, void *) {
  // Fills output channel 0 with silence each period while the workaround is on.
  std::memset(buffer, 0, length);
  return length;
}

// ---- WASAPI

void TWASAPIDeviceInfo::Start(int rate, bool &use16bit, bool) {
  if (!BASS_WASAPI_Init(Index, static_cast<DWORD>(rate), 2, 0, 1.0f, 0.0f, WasapiProc, this))
    throw StartError("WASAPI_Init: ");
  BASS_WASAPI_SetDevice(static_cast<DWORD>(Index));
  if (!BASS_WASAPI_Start()) {
    std::runtime_error error = StartError("WASAPI_Start: ");
    BASS_WASAPI_Free();
    throw error;
  }
  // WASAPI data is always 32-bit float.
  use16bit = false;
}

void TWASAPIDeviceInfo::Stop() noexcept {
  BASS_WASAPI_SetDevice(static_cast<DWORD>(Index));
  BASS_WASAPI_Stop(TRUE);
  BASS_WASAPI_Free();
}

int TWASAPIDeviceInfo::GetSampleRate() {
  // The rate is read from the running device and may differ from the requested one. AddClient
  // creates client streams at this rate.
  BASS_WASAPI_SetDevice(static_cast<DWORD>(Index));
  BASS_WASAPI_INFO info{};
  BASS_WASAPI_GetInfo(&info);
  return static_cast<int>(info.freq);
}

CaptureCounts TWASAPIDeviceInfo::Counts() noexcept {
  // The device runs exactly while it has clients, so an empty client list means zero counts.
  return Clients().empty() ? CaptureCounts{} : WasapiCaptureCounts(static_cast<DWORD>(Index));
}

DWORD TWASAPIDeviceInfo::WasapiProc(void *buffer, DWORD length, void *user) {
  static_cast<TWASAPIDeviceInfo *>(user)->PushData(buffer, length);
  return length;
}
