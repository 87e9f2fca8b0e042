// The slot's internet stream input: the stream thread that connects and reconnects, the
// stream's callbacks, the titles and the cue sheet of the current file.
#include <algorithm>
#include <cassert>

#include "audio/AudioErrorText.h"
#include "audio/StreamStatus.h"
#include "base/MsClock.h"
#include "base/TVorliskRegExpr.h"
#include "slots/CueSheet.h"
#include "slots/TSlotInfo.h"

std::mutex UrlLock;

namespace {

constexpr DWORD URL_STREAM_FLAGS = BASS_SAMPLE_FLOAT | BASS_STREAM_RESTRATE | BASS_STREAM_DECODE;

// One connection attempt; returns the stream, or 0 with the engine's error code in `error`
// and, for a failure the log should explain, its reason in the report. CloseInput's cancel
// flag cuts the attempt short.
// The connection is made outside UrlLock: a server that accepts and never answers holds
// its attempt for the read timeout, and under the lock it would hold up every other slot's
// connection with it, again at each retry.
HSTREAM CreateStream(TSlotInfo &slot, const std::string &url, bool verify, const std::atomic<bool> &cancel,
                     StreamConnectReport &report, int &error) noexcept {
  try {
    HSTREAM stream = StreamCreateURLChecked(url.c_str(), URL_STREAM_FLAGS, TSlotInfo::DownloadProc, &slot,
                                            verify, report, &cancel);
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
  // This thread takes the titles that the stream's metadata events hand over.
  slot.PendingTitles.SetConsumer(thread);
  const bool verify = slot.VerifyCertificates.load();
  // The last connection fault logged: attempts fail every second, and the same reason is
  // logged once until a connection succeeds.
  std::string logged_fault;
  try {
    slot.SetConnectStatus("Connecting...");
    while (!thread->Terminated()) {
      slot.TakePendingTitles();
      if (slot.ReconnectPending.load()) {
        // The ended stream is freed (which takes it out of the mixer) rather than left
        // behind as a finished source.
        if (HSTREAM ended = slot.UrlStream.exchange(0)) {
          // Why the live stream dropped: its file has a gap from here until the next
          // connection.
          const std::string reason = StreamEndReason(ended);
          if (reason == STREAM_ENDED_BY_SERVER)
            slot.PostLog("Stream ended by the server; reconnecting");
          else if (!reason.empty())
            slot.PostLog("Stream error: " + reason + "; reconnecting");
          BASS_StreamFree(ended);
        }
        slot.stream_reconnects.fetch_add(1, std::memory_order_relaxed);
        slot.SetConnectStatus("Reconnecting...");
      }
      if (slot.UrlStream.load() == 0 && !thread->Terminated()) {
        slot.ReconnectPending = false;
        BASS_SetDevice(0);
        int error = BASS_OK;
        StreamConnectReport report;
        HSTREAM stream = CreateStream(slot, url, verify, slot.StreamCancel, report, error);
        bool plugged = false;
        if (!stream) {
          if (!thread->Terminated()) slot.SetConnectStatus(AudioErrorText(error));
          if (!report.fault.empty() && report.fault != logged_fault && !thread->Terminated()) {
            slot.PostLog("Stream error: " + report.fault);
            logged_fault = report.fault;
          }
        } else {
          // The new stream is plugged in one slot at a time.
          std::lock_guard g{UrlLock};
          slot.UrlStream = stream;
          BASS_ChannelSetSync(stream, BASS_SYNC_META, 0, MetaSync, &slot);
          BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, StreamEndSync, &slot);
          BASS_Mixer_StreamAddChannel(slot.Mixer, stream, 0);
          plugged = true;
          logged_fault.clear();
          for (const std::string &address : report.unchecked)
            slot.PostLog("Certificate not checked (VerifyCertificates=off): " + address);
        }
        // The title the stream already has, outside UrlLock (it may write the cue sheet).
        if (plugged) slot.UpdateTitle();
      }
      thread->WaitFor(1000);
    }
  } catch (const std::exception &e) {
    // Out of memory: the input stops here, and says so.
    slot.PostLog(std::string("Stream input stopped: ") + e.what());
  }
  if (HSTREAM stream = slot.UrlStream.exchange(0)) BASS_StreamFree(stream);
  // Before the thread object can go: a metadata event still in flight then wakes nobody.
  slot.PendingTitles.SetConsumer(nullptr);
}

void TSlotInfo::DownloadProc(const void *buffer, DWORD /*length*/, void *user) {
  if (!buffer) static_cast<TSlotInfo *>(user)->ReconnectPending = true;
}

void TSlotInfo::StreamEndSync(HSYNC /*handle*/, DWORD /*channel*/, DWORD /*data*/, void *user) {
  static_cast<TSlotInfo *>(user)->ReconnectPending = true;
}

void TSlotInfo::MetaSync(HSYNC /*handle*/, DWORD channel, DWORD /*data*/, void *user) {
  // On the pump thread: the text is handed over as it came, with its time. Parsing, the
  // title and the cue sheet are the stream thread's.
  if (const char *metadata = BASS_ChannelGetTags(channel, BASS_TAG_META))
    static_cast<TSlotInfo *>(user)->PendingTitles.Post(metadata, MsClock());
}

void TSlotInfo::UpdateTitle() noexcept {
  try {
    const char *metadata = BASS_ChannelGetTags(UrlStream.load(), BASS_TAG_META);
    if (metadata) TakeTitle(metadata, MsClock());
  } catch (...) {
    // A title that cannot be stored (out of memory) is dropped; the next event brings it again.
  }
}

void TSlotInfo::TakePendingTitles() noexcept {
  try {
    size_t dropped = 0;
    std::vector<TitleHandover::Event> events = PendingTitles.Take(dropped);
    if (dropped)
      PostLog(std::to_string(dropped) +
              " stream titles came faster than they could be stored and were skipped");
    for (const TitleHandover::Event &event : events) TakeTitle(event.metadata, event.tick);
  } catch (...) {
    // As in UpdateTitle.
  }
}

// What one title changes in the sheet on disk: planned under Lock, written outside it.
struct TSlotInfo::CueSave {
  std::string path;     // the sheet's file; empty when there is nothing to write
  std::string text;     // the bytes to write
  bool append = false;  // append text to a sheet of size_before bytes, else write it whole
  uint64_t size_before = 0;
  size_t lines = 0;    // lines of the sheet once written
  uint64_t bytes = 0;  // its size once written
};

void TSlotInfo::TakeTitle(const std::string &metadata, uint64_t tick) {
  TVorliskRegExpr expression;
  if (!expression.Match("StreamTitle='(.*?)';", metadata)) return;
  const std::string title = expression.Group(1);
  CueSave save;
  std::string limit_sheet;
  {
    std::lock_guard g{Lock};
    CurrentTitle = title;
    // A title read at connect time may be taken just before an earlier event's.
    tick = std::max(tick, LastTitleTick.load());
    LastTitleTick = tick;
    if (CueSheet.load() && !CurrentFile.empty()) {
      if (CueTrackCount < MAX_CUE_TRACKS) {
        const uint64_t start = FileStartTick.load();
        std::vector<std::string> track =
            CueTrackLines(CueTrackCount + 1, title, tick > start ? tick - start : 0);
        CueLines.insert(CueLines.end(), std::make_move_iterator(track.begin()),
                        std::make_move_iterator(track.end()));
        CueTrackCount++;
        save = PlanCueSave();
      } else if (CueLimitLoggedFor != CurrentFile) {
        CueLimitLoggedFor = CurrentFile;
        limit_sheet = CurrentFile + ".cue";
      }
    }
  }
  if (!limit_sheet.empty())
    PostLog("Cue sheet " + limit_sheet + " has " + std::to_string(MAX_CUE_TRACKS) +
            " tracks, the most it takes; later titles of this file are not added");
  if (!save.path.empty()) SaveCueSheet(std::move(save));
}

TSlotInfo::CueSave TSlotInfo::PlanCueSave() const {
  CueSave save;
  save.path = CurrentFile + ".cue";
  save.lines = CueLines.size();
  // What is on disk already is only added to: each title costs its own three lines, not a
  // rewrite of the whole sheet.
  size_t from = 0;
  if (CueSavedPath == save.path && CueSavedLines > 0 && CueSavedLines <= CueLines.size()) {
    save.append = true;
    save.size_before = CueSavedBytes;
    from = CueSavedLines;
  }
  for (size_t i = from; i < CueLines.size(); i++) {
    save.text += CueLines[i];
    save.text += "\r\n";
  }
  save.bytes = save.size_before + save.text.size();
  return save;
}

void TSlotInfo::SaveCueSheet(CueSave save) {
  // An append that fails (the sheet was removed or changed, a write failed) is followed at
  // once by the whole sheet; a failed whole sheet waits for the next title. The recording
  // goes on without its sheet; the failure is reported once per sheet (the log and
  // ErrorText), and again only after a write of that sheet has succeeded.
  std::string failure;
  std::string report;
  for (int attempt = 0; attempt < 2 && report.empty(); attempt++) {
    bool written = false;
    try {
      if (save.append)
        AppendCueSheetFile(save.path, save.text, save.size_before);
      else
        WriteCueSheetFile(save.path, save.text);
      written = true;
    } catch (const std::exception &e) {
      // Not written: what the slot knows of the sheet on disk is forgotten below.
      failure = e.what();
    }
    std::lock_guard g{Lock};
    if (written) {
      CueSavedPath = save.path;
      CueSavedLines = save.lines;
      CueSavedBytes = save.bytes;
      if (CueFailureReportedFor == save.path) CueFailureReportedFor.clear();
      return;
    }
    CueSavedPath.clear();
    CueSavedLines = 0;
    CueSavedBytes = 0;
    if (save.append && save.path == CurrentFile + ".cue") {
      save = PlanCueSave();
      continue;
    }
    // A sheet of a file that has ended meanwhile is no longer this slot's concern.
    if (save.path != CurrentFile + ".cue" || CueFailureReportedFor == save.path) return;
    CueFailureReportedFor = save.path;
    report = "Cannot write cue sheet " + save.path + ": " + failure;
    ErrorText = report;
  }
  if (!report.empty()) PostLog(report);
}
