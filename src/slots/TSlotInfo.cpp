// The slot as a whole: creation and destruction of its audio chain, its place in the pump, its
// input, Start/Stop, its log and the copies of its texts for other threads.
#include "slots/TSlotInfo.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <stdexcept>
#include <vector>

#include "audio/AudioErrorText.h"
#include "audio/DelayEffect.h"
#include "audio/devices/DeviceCatalogue.h"
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/MsClock.h"
#include "slots/SlotPump.h"

TSlotInfo::TSlotInfo(IniFile &settings, int index) {
  ReadConfiguration(settings, index);
  FreeSpaceQuery = FreeBytesAvailable;
  LocalNow = NowDateTime;
  LastSoundTick = MsClock();
  LastTitleTick = MsClock();
  CueLines.clear();

  // No padding with silence: a read yields only what the input delivered, so the files and
  // meters follow the input's own clock.
  Mixer = BASS_Mixer_StreamCreate(static_cast<DWORD>(ActiveSamplerate), 2,
                                  BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
  if (!Mixer) ErrorText = AudioErrorText(BASS_ErrorGetCode());
  BASS_ChannelSetDSP(Mixer, LevelDSP, this, 0);
  BASS_ChannelSetDSP(Mixer, ByteCountDSP, this, 0);
  BASS_FX_GetVersion();
  if (RecordDelay > 0) {
    // The delay line holds at most a minute: a longer delay records with that minute rather
    // than with none, and the log says why (once the log is connected, see OpenInput).
    int seconds = RecordDelay;
    if (seconds > static_cast<int>(DelayEffect::MAX_DELAY_SECONDS)) {
      seconds = static_cast<int>(DelayEffect::MAX_DELAY_SECONDS);
      CreationNotice = "Record delay limited to " + std::to_string(seconds) + " seconds (RecordDelay is " +
                       std::to_string(RecordDelay) + ")";
    }
    // Dry 0, wet 1: only the delayed signal goes on to the meters and the encoder. The
    // effect's priority puts it before the DSPs.
    HFX fx = BASS_ChannelSetFX(Mixer, BASS_FX_BFX_ECHO3, 100);
    BASS_BFX_ECHO3 params{0.0f, 1.0f, static_cast<float>(seconds), BASS_BFX_CHANALL};
    if (!fx || !BASS_FXSetParameters(fx, &params))
      CreationNotice = "Record delay of " + std::to_string(seconds) +
                       " seconds not applied: " + AudioErrorText(BASS_ErrorGetCode());
  }

  // Without a mixer (its creation failed) there is nothing to read: the slot shows no
  // levels and writes nothing, and ErrorText says why.
  if (Mixer) SlotPump::Add(Mixer);
}

TSlotInfo::~TSlotInfo() {
  assert(!Lock.HeldByThisThread() && "the destruction joins the slot's threads, which take Lock");
  // A file made ready for a cut goes back, and the rows of ended files get their lengths,
  // before anything else ends: the worker's jobs use the slot.
  DiscardPreparedFile(std::move(NextPrepared));
  Worker.reset();
  if (RepairThread) RepairThread->Join();
  // No more captured data arrives from here on; what the input queue still holds goes into
  // the file.
  if (TDeviceInfoWithClients *device = ActiveDevice.load()) {
    SettleInputLosses();
    device->RemoveClient(InputStream);
  }
  DrainInput();
  EndFile();
  // Audio kept for a file that never started goes with the slot; the log says how much.
  if (KeepPending) ReportLostAudio(TotalBytes.load() / 8 - std::min(KeepFromFrame, TotalBytes.load() / 8));
  CloseInput();
  // What the stream thread said last still reaches the log.
  try {
    FlushPostedLog();
  } catch (...) {
    // A log that fails must not stop the slot from ending.
  }
  if (Mixer) SlotPump::Remove(Mixer);
  WriteConfiguration();
  CueLines.clear();
  BASS_StreamFree(Mixer);
}

void TSlotInfo::OpenInput() {
  // What the creation could not say yet: OpenInput is the first call after the owner has
  // connected OnLog.
  if (!CreationNotice.empty()) {
    Log(CreationNotice);
    CreationNotice.clear();
  }
  if (!RepairThread) {
    RepairThread =
        std::make_unique<TSimpleThread>(true, RepairThreadProc, this, "repair:" + std::to_string(Index));
    RepairThread->Resume();
  }
  // The configured input is opened now: the tries to get an ended device back are over.
  DeviceEnded = false;
  switch (Source) {
    case TSlotSource::None:
      CloseInput();
      return;
    case TSlotSource::Soundcard:
      OpenDevice();
      return;
    case TSlotSource::Stream: {
      CloseInput();
      StreamCancel = false;
      std::lock_guard g{Lock};
      CurrentTitle.clear();
      ActiveURL = StreamURL;
      StreamThread =
          std::make_unique<TSimpleThread>(true, StreamThreadProc, this, "stream:" + std::to_string(Index));
      StreamThread->Resume();
      return;
    }
  }
}

void TSlotInfo::OpenDevice(bool quiet) {
  TDeviceInfoWithClients *device = nullptr;
  std::string message;
  try {
    if (Device.empty()) throw std::runtime_error("No device selected");
    if (Device == ActiveDeviceKey) return;
    device = FindDevice(Device);
    if (!device) throw std::runtime_error("Invalid device");
    CloseInput();
    HSTREAM stream = device->AddClient(ActiveSamplerate, Use16Bit, ASIOWorkaround);
    if (!stream) throw std::runtime_error("AddClient: BASS Error " + std::to_string(BASS_ErrorGetCode()));
    BASS_Mixer_StreamAddChannel(Mixer, stream, 0);
    {
      std::lock_guard g{Lock};
      InputStream = stream;
      CurrentTitle.clear();
      ActiveDevice = device;
      ActiveDeviceKey = Device;
      ErrorText.clear();
    }
    DeviceEnded = false;
    // The device may have lost frames before this slot joined it; they are not the slot's.
    DeviceLostSettled = device->Counts().lost;
    StreamDroppedSettled = 0;
    LostRate = device->GetSampleRate();
    Log("Recording from " + device->Name);
    return;
  } catch (const std::exception &e) {
    message = e.what();
  }
  if (quiet) return;
  {
    std::lock_guard g{Lock};
    ErrorText = message;
  }
  if (device)
    Log("Error recording from \"" + device->Name + "\": " + message);
  else
    Log("Recording error: " + message);
}

void TSlotInfo::CloseInput() {
  assert(!Lock.HeldByThisThread() && "CloseInput joins the stream thread, which takes Lock");
  TDeviceInfoWithClients *device = ActiveDevice.load();
  if (device) {
    SettleInputLosses();
    device->RemoveClient(InputStream);
    BASS_StreamFree(InputStream);
    std::lock_guard g{Lock};
    InputStream = 0;
    ActiveDeviceKey.clear();
    ActiveDevice = nullptr;
  }
  if (StreamThread) {
    // Told to end first, then a connection attempt in progress is cut short: a server that
    // never answers would otherwise hold the main thread for the attempt's timeout.
    StreamThread->Terminate();
    StreamCancel = true;
    StreamThread->Join();
    std::lock_guard g{Lock};
    StreamThread.reset();
  }
  // Within the mixer's hold, so that a read still in flight cannot set the peaks again.
  BASS_ChannelLock(Mixer, TRUE);
  PeakLeft = 0;
  PeakRight = 0;
  BASS_ChannelLock(Mixer, FALSE);
}

void TSlotInfo::SetEnabled(bool value) {
  if (value == Enabled) return;
  Enabled = value;
  NewFile();
}

thread_local bool TSlotInfo::PostingLog = false;

void TSlotInfo::Log(const std::string &text) {
  if (PostingLog) {
    PostLog(text);
    return;
  }
  if (!OnLog) return;
  try {
    OnLog(*this, GetName() + ": " + text);
  } catch (...) {
    // A log that fails must not take the recording with it.
  }
}

void TSlotInfo::PostLog(const std::string &text) noexcept {
  std::lock_guard g{PostedLogMutex};
  try {
    if (PostedLog.size() < MAX_POSTED_LOG) {
      PostedLog.push_back(text);
      return;
    }
  } catch (...) {
    // Out of memory: counted as dropped below.
  }
  PostedLogDropped++;
}

void TSlotInfo::FlushPostedLog() {
  std::vector<std::string> lines;
  size_t dropped = 0;
  {
    std::lock_guard g{PostedLogMutex};
    lines.swap(PostedLog);
    dropped = PostedLogDropped;
    PostedLogDropped = 0;
  }
  for (const std::string &line : lines) Log(line);
  if (dropped) Log(std::to_string(dropped) + " more stream messages were dropped");
}

std::string TSlotInfo::GetConnectStatus() const {
  std::lock_guard g{Lock};
  return ConnectStatus;
}

void TSlotInfo::SetConnectStatus(const std::string &text) {
  std::lock_guard g{Lock};
  ConnectStatus = text;
}

std::string TSlotInfo::GetName() const {
  std::lock_guard g{Lock};
  return Name;
}

std::string TSlotInfo::GetFolder() const {
  std::lock_guard g{Lock};
  return Folder;
}

std::string TSlotInfo::GetStreamURL() const {
  std::lock_guard g{Lock};
  return StreamURL;
}

std::string TSlotInfo::GetActiveURL() const {
  std::lock_guard g{Lock};
  return ActiveURL;
}

std::string TSlotInfo::GetCurrentTitle() const {
  std::lock_guard g{Lock};
  return CurrentTitle;
}

std::string TSlotInfo::GetErrorText() const {
  std::lock_guard g{Lock};
  return ErrorText;
}

std::string TSlotInfo::GetCurrentFile() const {
  std::lock_guard g{Lock};
  return CurrentFile;
}
