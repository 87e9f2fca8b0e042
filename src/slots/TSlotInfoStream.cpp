// The slot's internet stream input: the stream thread that connects and reconnects, the
// stream's callbacks, the titles and the cue sheet of the current file.
#include <cassert>
#include <chrono>
#include <thread>

#include "audio/AudioErrorText.h"
#include "audio/StreamStatus.h"
#include "base/MsClock.h"
#include "base/TVorliskRegExpr.h"
#include "slots/CueSheet.h"
#include "slots/TSlotInfo.h"

std::mutex UrlLock;

namespace {

using namespace std::chrono_literals;

constexpr DWORD URL_STREAM_FLAGS = BASS_SAMPLE_FLOAT | BASS_STREAM_RESTRATE | BASS_STREAM_DECODE;
constexpr auto LOCK_POLL = 5ms;

// Takes a lock for the stream thread unless the thread is told to end first: whoever stops
// this thread may hold the slot's Lock while it waits for the end, and a plain wait would
// then deadlock; polling the terminated flag lets the thread give up and end instead.
template <typename Mutex>
bool LockUnlessTerminated(Mutex &mutex, const TSimpleThread &thread) {
  while (!mutex.try_lock()) {
    if (thread.Terminated()) return false;
    std::this_thread::sleep_for(LOCK_POLL);
  }
  return true;
}

void SetStatusFromStreamThread(TSlotInfo &slot, const TSimpleThread &thread, const std::string &text) {
  if (!LockUnlessTerminated(slot.Lock, thread)) return;
  std::lock_guard g{slot.Lock, std::adopt_lock};
  slot.SetConnectStatus(text);
}

// One connection attempt; returns the stream, or 0 with the engine's error code in `error`
// and, for a failure the log should explain, its reason in the report.
// The connection is made outside UrlLock: a server that accepts and never answers holds
// its attempt for the read timeout, and under the lock it would hold up every other slot's
// connection with it, again at each retry.
HSTREAM CreateStream(TSlotInfo &slot, const std::string &url, bool verify, StreamConnectReport &report,
                     int &error) noexcept {
  try {
    HSTREAM stream =
        StreamCreateURLChecked(url.c_str(), URL_STREAM_FLAGS, TSlotInfo::DownloadProc, &slot, verify, report);
    error = stream ? BASS_OK : BASS_ErrorGetCode();
    return stream;
  } catch (...) {
    error = BASS_ERROR_UNKNOWN;
    return 0;
  }
}

}  // namespace

void TSlotInfo::StreamThreadProc(void *data) {
  auto &slot = *static_cast<TSlotInfo *>(data);
  TSimpleThread *thread = TSimpleThread::Current();
  assert(thread);
  // ActiveURL is set before the thread starts and changed again only after it has ended.
  const std::string url = slot.ActiveURL;
  const bool verify = slot.VerifyCertificates.load();
  // The last connection fault logged: attempts fail every second, and the same reason is
  // logged once until a connection succeeds.
  std::string logged_fault;
  try {
    SetStatusFromStreamThread(slot, *thread, "Connecting...");
    while (!thread->Terminated()) {
      if (slot.ReconnectPending.load()) {
        // The ended stream is freed (which takes it out of the mixer) rather than left
        // behind as a finished source.
        if (HSTREAM ended = slot.UrlStream.exchange(0)) {
          std::string fault = StreamEndFault(ended);
          if (!fault.empty()) slot.PostLog("Stream error: " + fault + "; reconnecting");
          BASS_StreamFree(ended);
        }
        SetStatusFromStreamThread(slot, *thread, "Reconnecting...");
      }
      if (slot.UrlStream.load() == 0 && !thread->Terminated()) {
        slot.ReconnectPending = false;
        BASS_SetDevice(0);
        int error = BASS_OK;
        StreamConnectReport report;
        HSTREAM stream = CreateStream(slot, url, verify, report, error);
        if (!stream) {
          if (!thread->Terminated()) SetStatusFromStreamThread(slot, *thread, AudioErrorText(error));
          if (!report.fault.empty() && report.fault != logged_fault && !thread->Terminated()) {
            slot.PostLog("Stream error: " + report.fault);
            logged_fault = report.fault;
          }
        } else if (!LockUnlessTerminated(UrlLock, *thread)) {
          BASS_StreamFree(stream);
        } else {
          // The new stream is plugged in one slot at a time.
          std::lock_guard g{UrlLock, std::adopt_lock};
          slot.UrlStream = stream;
          BASS_ChannelSetSync(stream, BASS_SYNC_META, 0, MetaSync, &slot);
          BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, StreamEndSync, &slot);
          BASS_Mixer_StreamAddChannel(slot.Mixer, stream, 0);
          logged_fault.clear();
          for (const std::string &address : report.unchecked)
            slot.PostLog("Certificate not checked (VerifyCertificates=off): " + address);
          if (LockUnlessTerminated(slot.Lock, *thread)) {
            std::lock_guard slot_guard{slot.Lock, std::adopt_lock};
            slot.UpdateTitle();
          }
        }
      }
      thread->WaitFor(1000);
    }
  } catch (...) {
    // Nothing to report beyond ConnectStatus; the stream is freed below in any case.
  }
  if (HSTREAM stream = slot.UrlStream.exchange(0)) BASS_StreamFree(stream);
}

void TSlotInfo::DownloadProc(const void *buffer, DWORD /*length*/, void *user) {
  if (!buffer) static_cast<TSlotInfo *>(user)->ReconnectPending = true;
}

void TSlotInfo::StreamEndSync(HSYNC /*handle*/, DWORD /*channel*/, DWORD /*data*/, void *user) {
  static_cast<TSlotInfo *>(user)->ReconnectPending = true;
}

void TSlotInfo::MetaSync(HSYNC /*handle*/, DWORD /*channel*/, DWORD /*data*/, void *user) {
  try {
    static_cast<TSlotInfo *>(user)->UpdateTitle();
  } catch (...) {
    // A title that cannot be stored (out of memory) is dropped; the next block brings it again.
  }
}

void TSlotInfo::UpdateTitle() {
  std::lock_guard g{Lock};
  const char *tags = BASS_ChannelGetTags(UrlStream.load(), BASS_TAG_META);
  if (!tags) return;
  TVorliskRegExpr expression;
  if (!expression.Match("StreamTitle='(.*?)';", tags)) return;
  CurrentTitle = expression.Group(1);
  LastTitleTick = MsClock();
  if (CueSheet.load() && !CurrentFile.empty()) {
    try {
      CueTrackCount++;
      uint64_t start = FileStartTick.load();
      uint64_t tick = LastTitleTick.load();
      for (std::string &line : CueTrackLines(CueTrackCount, CurrentTitle, tick > start ? tick - start : 0))
        CueLines.push_back(std::move(line));
      SaveCueSheet();
    } catch (...) {
      // A cue sheet that cannot be written does not stop the recording; the next title
      // rewrites the whole sheet.
    }
  }
}

void TSlotInfo::SaveCueSheet() { WriteCueSheetFile(CurrentFile + ".cue", CueSheetText(CueLines)); }
