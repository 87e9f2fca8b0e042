// Recording files: names, the cut from one encoder to the next, the encoders' failures and
// the byte count that gives each file its length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <tuple>

#include "audio/AudioErrorText.h"
#include "audio/EncoderStatus.h"
#include "base/DateTime.h"
#include "base/MsClock.h"
#include "base/Paths.h"
#include "slots/CueSheet.h"
#include "slots/EndedRecording.h"
#include "slots/FileBeingWritten.h"
#include "slots/RecordingFiles.h"
#include "slots/TSlotInfo.h"

namespace {

// Names with "-2" up to this suffix are tried before a cut gives up.
constexpr int MAX_NAME_SUFFIX = 999;
// Less free space than this on the volume of a file being written counts as a full disk.
constexpr int64_t DISK_FULL_BYTES = 64 * 1024;
// How long after the engine knows its reason a dead program's file is waited for (its end and its measuring)
// before the estimate of what it took is used instead, so that the next file still starts within a second or
// so.
constexpr uint64_t ENCODER_END_WAIT_MS = 700;
// How long a tick waits for that measuring (a few milliseconds for an hour of MP3 in the page
// cache) before it looks again at the next tick.
constexpr auto MEASURE_WAIT_IN_TICK = std::chrono::milliseconds(20);
// How long a cut waits for the end of a program whose pipe has broken, so that its file can
// be measured: a program that died is reaped within moments.
constexpr auto DEAD_PROGRAM_WAIT = std::chrono::milliseconds(100);
constexpr double SECONDS_PER_DAY = 86400;
// twolame holds back the last 481 samples in its filter bank and drops them when its input
// ends; this much silence after them brings them out, so that a cut loses nothing. The file
// ends with it (the row's duration counts the audio only).
constexpr size_t MP2_FLUSH_FRAMES = 481;

bool IsWma(TSlotFormat format) noexcept {
  return format == TSlotFormat::WMA || format == TSlotFormat::WMAPro;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// The file's folder, "" for a name without one.
std::string FolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The next file of a slot, chosen and claimed before the cut.
struct NextFile {
  std::string relative;  // as the database stores it
  std::string full;
  std::string error;  // why there is none
};

// Chooses the name of a file that starts at start_time and claims it by creating it empty and exclusively,
// so that no other file (an earlier one of the same second, or the hour that repeats when
// daylight-saving time ends) is ever overwritten: a taken name gets "-2", "-3", ...
NextFile ClaimNextFile(const std::string &folder, bool flat, TSlotFormat format, double start_time) {
  NextFile next;
  const std::string base = BuildRelativeName(start_time, flat, format);
  const std::string dir = FolderOf(BuildFullPath(folder, base));
  if (!ForceDirectories(dir)) {
    // ForceDirectories keeps no error code; one more attempt gives the reason.
    ::mkdir(dir.c_str(), 0755);
    int err = errno;
    next.error = "Cannot create folder " + dir + ": " + ErrnoText(err);
    return next;
  }
  for (int n = 1; n <= MAX_NAME_SUFFIX; n++) {
    next.relative = WithNameSuffix(base, n);
    next.full = BuildFullPath(folder, next.relative);
    int fd = ::open(next.full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return next;
    }
    if (errno != EEXIST) {
      int err = errno;
      next.error = "Cannot create file " + next.full + ": " + ErrnoText(err);
      return next;
    }
  }
  next.error = "Cannot create file " + BuildFullPath(folder, base) + ": every name is taken";
  return next;
}

// The encoder of a file at full_path in format with settings' rate, mode, bit rate and
// program; none (with the engine's error code) when it cannot start. Any thread.
PreparedEncoder PrepareEncoderFor(const SlotConfiguration &settings, TSlotFormat format,
                                  const std::string &full_path, size_t preload_frames) {
  if (IsWma(format))
    return PreparedEncoder::Wma(static_cast<DWORD>(settings.ActiveSamplerate),
                                settings.Mode == TSlotMode::Mono ? 1 : 2, BASS_SAMPLE_FLOAT,
                                static_cast<DWORD>(settings.Bitrate), full_path, preload_frames);
  return PreparedEncoder::Command(BuildEncoderCommandLine(settings, full_path),
                                  static_cast<DWORD>(settings.ActiveSamplerate), preload_frames);
}

// What names a file and makes its encoder: one list, so that copying and comparing agree.
template <class Configuration>
auto FileSettingsOf(Configuration &c) {
  return std::tie(c.Folder, c.FlatFilenames, c.Format, c.ActiveSamplerate, c.Bitrate, c.Mode,
                  c.EncoderOptions, c.EncoderFilename);
}

// Copied for a worker thread.
void CopyFileSettings(const SlotConfiguration &from, SlotConfiguration &to) {
  FileSettingsOf(to) = FileSettingsOf(from);
}

bool SameFileSettings(const SlotConfiguration &a, const SlotConfiguration &b) noexcept {
  return FileSettingsOf(a) == FileSettingsOf(b);
}

}  // namespace

double TSlotInfo::BytesToSeconds(uint64_t bytes) const noexcept {
  // The mixer's data: 2 channels of 32-bit floats.
  return ActiveSamplerate > 0 ? static_cast<double>(bytes) / (8.0 * ActiveSamplerate) : 0.0;
}

void TSlotInfo::GetCurrentRecording(int &id, float &seconds) const {
  std::lock_guard g{Lock};
  id = CurrentRecordingId.load();
  seconds = EndedFilePending ? EndedFileSeconds : GetFileSeconds();
}

float TSlotInfo::GetFileSeconds() const noexcept {
  if (Encoder.load(std::memory_order_acquire) == 0) return 0;
  // FileStartBytes first: TotalBytes only grows, so the difference never goes below 0.
  uint64_t start = FileStartBytes.load(std::memory_order_acquire);
  uint64_t total = TotalBytes.load(std::memory_order_acquire);
  return static_cast<float>(BytesToSeconds(total > start ? total - start : 0));
}

void TSlotInfo::ByteCountDSP(HDSP, DWORD, void *buffer, DWORD length, void *user) {
  auto *slot = static_cast<TSlotInfo *>(user);
  // The history's positions are the byte count's, in frames: both move in the same read.
  if (AudioHistory *history = slot->History.get())
    history->Append(static_cast<const float *>(buffer), length / 8);
  slot->TotalBytes.fetch_add(length, std::memory_order_acq_rel);
  // The encoder changes only while the mixer is held, never during a read: this block goes
  // to the encoder read here.
  if (slot->Encoder.load(std::memory_order_relaxed) != 0)
    slot->encoded_bytes.fetch_add(length, std::memory_order_relaxed);
}

void TSlotInfo::WmaWriteDSP(HDSP, DWORD, void *buffer, DWORD length, void *user) {
  // Only queues the block for the encoder's writer thread; a failure (a full queue, a write
  // that failed) shows in BASS_Encode_IsActive, which CheckEncoder asks.
  BASS_WMA_EncodeWrite(static_cast<HENCODE>(reinterpret_cast<uintptr_t>(user)), buffer, length);
}

TSlotInfo::EndedFile TSlotInfo::DetachEncoder(uint64_t end_bytes) noexcept {
  EndedFile ended;
  if (HENCODE encoder = Encoder.load()) {
    const uint64_t start = FileStartBytes.load();
    ended.bytes = end_bytes > start ? end_bytes - start : 0;
    ended.recording_id = CurrentRecordingId.load();
    ended.folder = CurrentFileFolder;
    // Both only take the encoder out of the chain and tell it to finish: its writer thread
    // writes out what it holds and ends the file in the background.
    if (IsWma(CurrentFormat)) {
      // The DSP goes first, so that no block is written to a closed encoder.
      BASS_ChannelRemoveDSP(Mixer, EncoderDSP);
      EncoderDSP = 0;
      BASS_WMA_EncodeClose(encoder);
    } else {
      if (CurrentFormat == TSlotFormat::MP2) {
        static const float silence[2 * MP2_FLUSH_FRAMES] = {};
        BASS_Encode_Write(encoder, silence, sizeof silence);
      }
      BASS_Encode_Stop(encoder);
    }
    Encoder.store(0, std::memory_order_release);
    CurrentFile.clear();
    current_file_name.clear();
    CueLines.clear();
    CueTrackCount = 0;
    // The row stays the current recording, with its final length, until FinishEndedFile has
    // written that length into it: readers never see it as neither current nor ended.
    EndedFileSeconds = static_cast<float>(BytesToSeconds(ended.bytes));
    EndedFilePending = ended.recording_id != 0;
    if (!EndedFilePending) CurrentRecordingId = 0;
  } else {
    CurrentRecordingId = 0;
  }
  return ended;
}

HENCODE TSlotInfo::StartEncoder(PreparedEncoder &prepared, TSlotFormat format, int &error) noexcept {
  const HENCODE encoder = prepared.Start(Mixer);
  if (!encoder) {
    error = BASS_ErrorGetCode();
    return 0;
  }
  if (!IsWma(format)) return encoder;
  // The WMA encoder is fed by a DSP at the end of the chain; without it the file would stay
  // empty.
  EncoderDSP = BASS_ChannelSetDSP(Mixer, WmaWriteDSP, reinterpret_cast<void *>(uintptr_t{encoder}), 0);
  if (EncoderDSP) return encoder;
  error = BASS_ErrorGetCode();
  BASS_WMA_EncodeClose(encoder);
  return 0;
}

PreparedEncoder TSlotInfo::PrepareEncoder(TSlotFormat format, const std::string &full_path,
                                          size_t preload_frames) const {
  return PrepareEncoderFor(*this, format, full_path, preload_frames);
}

// ---- cuts prepared ahead

struct TSlotInfo::PreparedFile {
  // Given by the main thread before the job is posted.
  double start_time = 0;
  SlotConfiguration settings;  // CopyFileSettings's fields
  // Made by the worker; the main thread reads them once done is set.
  std::mutex mutex;
  std::condition_variable made;
  bool done = false;
  NextFile next;
  PreparedEncoder encoder;
  int row_id = 0;
  std::string row_error;

  // Claims the name, starts the encoder and enters the row. Worker thread.
  void Make() noexcept {
    next = ClaimNextFile(settings.Folder, settings.FlatFilenames, settings.Format, start_time);
    if (next.error.empty()) {
      encoder = PrepareEncoderFor(settings, settings.Format, next.full, 0);
      if (encoder) {
        try {
          encoder.KeepUntilFinished(std::make_shared<FileBeingWritten>(next.full));
          row_id = InsertRow(settings.Folder, next.relative, start_time, row_error);
        } catch (...) {
          // Out of memory for the file's entry: not used (a cut prepares anew).
          encoder = PreparedEncoder();
        }
      }
    }
    std::lock_guard g{mutex};
    done = true;
    made.notify_all();
  }

  void WaitMade() noexcept {
    std::unique_lock l{mutex};
    made.wait(l, [this] { return done; });
  }

  // Gives back what Make made: the program is ended, the file it claimed and its row are
  // removed. The error's text of the row's removal, empty when it went. Worker thread, or
  // once Make has run.
  std::string Undo() noexcept {
    const bool claimed = next.error.empty() && !next.full.empty();
    encoder = PreparedEncoder();
    if (claimed) ::unlink(next.full.c_str());
    return row_id ? DeleteRow(settings.Folder, row_id) : std::string();
  }
};

void TSlotInfo::PrepareNextFile(double cut_time) noexcept {
  try {
    if (NextPrepared && NextPrepared->start_time == cut_time) return;
    if (NextPrepared) DiscardPreparedFile(std::move(NextPrepared));
    // Kept audio goes first into the next file, whose start it moves: that cut is made whole
    // at its moment.
    if (!MayRecord() || KeepPending || ActiveSamplerate <= 0) return;
    auto prepared = std::make_shared<PreparedFile>();
    prepared->start_time = cut_time;
    {
      std::lock_guard g{Lock};
      CopyFileSettings(*this, prepared->settings);
    }
    if (!Worker) Worker = std::make_unique<SlotWorker>("cut:" + std::to_string(Index));
    Worker->Post([prepared] { prepared->Make(); });
    NextPrepared = std::move(prepared);
  } catch (...) {
    // Without the memory or a thread, the cut does the work itself.
  }
}

std::shared_ptr<TSlotInfo::PreparedFile> TSlotInfo::TakePreparedFile(double start_time,
                                                                     bool may_record) noexcept {
  std::shared_ptr<PreparedFile> prepared = std::move(NextPrepared);
  if (!prepared) return nullptr;
  bool fits = may_record && !KeepPending;
  if (fits) {
    // The worker has had the time before the boundary; should it still be at work, the
    // wait is shorter than doing the same work again here.
    prepared->WaitMade();
    std::lock_guard g{Lock};
    fits = prepared->encoder && FormatTimestamp(prepared->start_time) == FormatTimestamp(start_time) &&
           SameFileSettings(prepared->settings, *this);
  }
  if (fits) return prepared;
  DiscardPreparedFile(std::move(prepared));
  return nullptr;
}

void TSlotInfo::DiscardPreparedFile(std::shared_ptr<PreparedFile> prepared) noexcept {
  if (!prepared) return;
  try {
    if (Worker) {
      Worker->Post([this, prepared] {
        const std::string error = prepared->Undo();
        if (!error.empty()) PostLog("Error updating database: " + error);
      });
      return;
    }
  } catch (...) {
    // No job could be posted: given back here, once the worker is done with it.
  }
  if (Worker) Worker->Drain();
  const std::string error = prepared->Undo();
  if (!error.empty()) Log("Error updating database: " + error);
}

bool TSlotInfo::MayRecord() const noexcept {
  return Enabled && Source != TSlotSource::None &&
         !(Source == TSlotSource::Soundcard && ActiveDevice.load() == nullptr);
}

void TSlotInfo::EnsureHistory() {
  if (ActiveSamplerate <= 0) return;
  // Held as the next file's encoder takes its input.
  const auto kind = IsWma(Format) ? AudioHistory::Samples::Float : AudioHistory::Samples::Int16;
  if (History && History->Kind() == kind) return;
  std::unique_ptr<AudioHistory> made;
  try {
    made = std::make_unique<AudioHistory>(static_cast<size_t>(KEEP_SECONDS * ActiveSamplerate), kind);
  } catch (const std::bad_alloc &) {
    Log("Not enough memory to keep audio while no encoder runs");
    return;
  }
  BASS_ChannelLock(Mixer, TRUE);
  // A change of format keeps what the ring held (audio kept for the next file among it).
  if (History)
    made->TakeOver(*History);
  else
    made->StartAt(TotalBytes.load() / 8);
  History.swap(made);
  BASS_ChannelLock(Mixer, FALSE);
  // The old ring is freed outside the hold.
}

void TSlotInfo::ReportLostAudio(uint64_t frames) {
  if (frames == 0 || ActiveSamplerate <= 0) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(frames) / ActiveSamplerate);
  Log(std::string("Lost ") + seconds + " seconds of audio while no encoder ran");
}

void TSlotInfo::EndFile() {
  EndedFile ended;
  {
    std::lock_guard g{Lock};
    BASS_ChannelLock(Mixer, TRUE);
    ended = DetachEncoder(TotalBytes.load());
    BASS_ChannelLock(Mixer, FALSE);
  }
  FinishEndedFile(ended);
}

void TSlotInfo::NewFile() {
  // An encoder that died since the last tick would otherwise be cut as if it had taken
  // everything up to now: its file ends where its audio does, and the rest is kept for the
  // new file, so that a death just before a boundary costs no audio either.
  EndDeadEncodersFile();
  const TSlotFormat format = Format;
  const bool may_record = MayRecord();
  // Everything slow is done before the cut: the folders, the name, and the next encoder
  // with its program started, its thread waiting and a WMA file's header written. A cut at
  // a boundary finds all that (and the row) made ahead on the worker.
  NextFile next;
  PreparedEncoder prepared;
  int error = BASS_OK;
  double start_time = may_record ? (LocalNow ? LocalNow() : NowDateTime()) : 0;
  std::shared_ptr<PreparedFile> ready = TakePreparedFile(start_time, may_record);
  std::string folder;
  if (ready) {
    EnsureHistory();
    start_time = ready->start_time;
    next = ready->next;
    prepared = std::move(ready->encoder);
    folder = ready->settings.Folder;
  } else if (may_record) {
    EnsureHistory();
    folder = GetFolder();
    size_t preload_room = 0;
    if (KeepPending && History) {
      // The file begins where the kept audio begins (what the ring still holds).
      const uint64_t now_frame = TotalBytes.load() / 8;
      const uint64_t kept =
          std::min<uint64_t>(now_frame - std::min(KeepFromFrame, now_frame), History->Capacity());
      start_time -= static_cast<double>(kept) / ActiveSamplerate / SECONDS_PER_DAY;
      preload_room = History->Capacity();
    }
    next = ClaimNextFile(folder, FlatFilenames, format, start_time);
    if (next.error.empty()) {
      prepared = PrepareEncoder(format, next.full, preload_room);
      if (prepared)
        // The file is one of those being written from its first moment until its encoder has
        // finished it, however long that takes after the cut: no cleanup takes it meanwhile.
        prepared.KeepUntilFinished(std::make_shared<FileBeingWritten>(next.full));
      else
        error = BASS_ErrorGetCode();
    }
  }
  // A file that ends without a successor (a stop, or a next encoder that could not be made)
  // takes what the input queue holds now; at a cut that audio goes into the next file anyway.
  if (!prepared && IsRecording()) DrainInput();

  EndedFile ended;
  HENCODE encoder = 0;
  uint64_t lost_frames = 0;
  {
    std::lock_guard g{Lock};
    // The mixer is not read while one encoder ends and the next starts: every block goes to
    // exactly one of the two files, and each file's byte count is exactly what it got.
    BASS_ChannelLock(Mixer, TRUE);
    const uint64_t now_bytes = TotalBytes.load();
    const uint64_t now_frame = now_bytes / 8;
    ended = DetachEncoder(now_bytes);
    if (prepared) {
      uint64_t first_frame = now_frame;
      if (KeepPending) {
        // The kept audio goes in first; the reads go on from where it ends.
        first_frame = std::max(std::min(KeepFromFrame, now_frame), History ? History->Oldest() : now_frame);
        if (History)
          History->Read(first_frame, [&](const AudioHistory::Run &run) {
            // A preload that does not fit fails the encoder, which CheckEncoder then reports
            // like any other failure; what its file holds is known there.
            if (run.int16)
              prepared.Preload(run.int16, run.frames);
            else
              prepared.Preload(run.floats, run.frames);
          });
      }
      encoder = StartEncoder(prepared, format, error);
      if (encoder) {
        if (KeepPending) lost_frames = first_frame - std::min(KeepFromFrame, first_frame);
        KeepPending = false;
        CurrentFormat = format;
        const uint64_t kept_ms = (now_frame - first_frame) * 1000 / static_cast<uint64_t>(ActiveSamplerate);
        const uint64_t now_ms = MsClock();
        FileStartTick = now_ms - std::min(kept_ms, now_ms);
        FileStartBytes.store(first_frame * 8, std::memory_order_release);
        Encoder.store(encoder, std::memory_order_release);
      }
    }
    BASS_ChannelLock(Mixer, FALSE);

    if (encoder) {
      CurrentFileFolder = folder;
      if (ready) {
        // The row was entered ahead: the new file is the current recording from its first
        // moment, and the ended one's length follows on the worker.
        CurrentRecordingId = ready->row_id;
        EndedFilePending = false;
      }
      ErrorText.clear();
      DiskFullReported = false;
      CurrentFile = next.full;
      current_file_name = next.relative;
      // The sheet's first line comes with the file, so that a title arriving at once finds it.
      CueLines.push_back(CueFileLine(next.full));
      CueTrackCount = 0;
    } else if (may_record) {
      ErrorText = next.error.empty() ? AudioErrorText(error) : next.error;
      // No file takes the audio from here on: it is kept for the one that finally starts.
      if (!KeepPending) {
        KeepPending = true;
        KeepFromFrame = now_frame;
      }
    } else if (KeepPending) {
      // A slot that stops recording has no file for what was kept.
      lost_frames = now_frame - std::min(KeepFromFrame, now_frame);
      KeepPending = false;
    }
  }

  if (ready && !encoder) {
    // The mixer refused the prepared encoder: it goes back with its file and row.
    ready->encoder = std::move(prepared);
    DiscardPreparedFile(std::move(ready));
  } else if (may_record && next.error.empty() && !encoder) {
    // The encoder that could not start ends before the name it had claimed is given back.
    prepared = PreparedEncoder();
    ::unlink(next.full.c_str());
  }
  if (ready && encoder) {
    FinishEndedFileLater(std::move(ended));
    files_started.fetch_add(1, std::memory_order_relaxed);
    Log("Encoding to file " + next.full);
    if (!ready->row_error.empty()) Log("Error updating database: " + ready->row_error);
    return;
  }
  FinishEndedFile(ended);
  if (encoder) {
    files_started.fetch_add(1, std::memory_order_relaxed);
    Log("Encoding to file " + next.full);
    ReportLostAudio(lost_frames);
    std::string row_error;
    const int id = InsertRow(folder, next.relative, start_time, row_error);
    if (!row_error.empty()) Log("Error updating database: " + row_error);
    std::lock_guard g{Lock};
    CurrentRecordingId = id;
  } else {
    if (may_record && !next.error.empty()) Log(next.error);
    ReportLostAudio(lost_frames);
  }
}

void TSlotInfo::StartEndMeasure(HENCODE encoder) noexcept {
  EndMeasureFor = encoder;
  try {
    EndMeasure =
        std::async(std::launch::async, [path = CurrentFile, format = CurrentFormat, rate = ActiveSamplerate] {
          return SettleEndedRecording(path, format, rate);
        });
  } catch (const std::exception &) {
    // No thread for it: what the encoder took serves as the file's end.
    EndMeasure = {};
  }
}

bool TSlotInfo::CheckEncoder() {
  const HENCODE encoder = Encoder.load();
  if (encoder == 0) return false;
  if (BASS_Encode_IsActive(encoder) != BASS_ACTIVE_STOPPED) {
    WatchDiskSpace();
    return false;
  }
  const uint64_t now = MsClock();
  if (StoppedEncoder != encoder) {
    StoppedEncoder = encoder;
    StoppedSeenTick = now;
  }
  // Once the program has ended its file changes no more: what it really holds is measured on
  // a worker (the file may be hours long), and the next file goes on from exactly there. A
  // program reaped has its exit known, so no grace is needed then.
  const bool program = !IsWma(CurrentFormat);
  if (program && EndMeasureFor != encoder && PreparedEncoder::Finished(encoder)) StartEndMeasure(encoder);
  std::optional<uint64_t> held;
  if (program && EndMeasureFor == encoder && EndMeasure.valid() &&
      EndMeasure.wait_for(MEASURE_WAIT_IN_TICK) == std::future_status::ready) {
    held = EndMeasure.get();
  } else if (!EncoderFailureSettled(encoder)) {
    // A program's pipe can break a moment before its end is known: the failure is taken once
    // the engine knows how the program ended, so that the text names the exit code or signal
    // (looked at again at the next tick, without waiting here).
    return false;
  } else if (program && (EndMeasureFor != encoder || EndMeasure.valid())) {
    // A program that does not end, or a measuring that takes long, is not waited for beyond
    // this: what the program took from its pipe, less what it may have held, serves.
    if (now - StoppedSeenTick < ENCODER_END_WAIT_MS) return false;
  }
  EndFailedFile(encoder, held);
  return true;
}

void TSlotInfo::EndDeadEncodersFile() {
  const HENCODE encoder = Encoder.load();
  if (encoder == 0 || BASS_Encode_IsActive(encoder) != BASS_ACTIVE_STOPPED) return;
  // A cut cannot wait ticks for the measure: it waits a moment for the program's end and then
  // for the measure (milliseconds for an hour of audio in the page cache). A program that
  // lives on leaves the estimate of what it took.
  std::optional<uint64_t> held;
  if (!IsWma(CurrentFormat)) {
    const auto deadline = std::chrono::steady_clock::now() + DEAD_PROGRAM_WAIT;
    while (!PreparedEncoder::Finished(encoder) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (EndMeasureFor != encoder && PreparedEncoder::Finished(encoder)) StartEndMeasure(encoder);
    if (EndMeasureFor == encoder && EndMeasure.valid()) held = EndMeasure.get();
  }
  EndFailedFile(encoder, held);
}

void TSlotInfo::EndFailedFile(HENCODE encoder, std::optional<uint64_t> held) {
  // Read before the handle goes with the detach.
  std::string text = EncoderFailureText(encoder);
  if (text.empty()) text = "The encoder stopped taking its input";
  // What the file holds ends where the encoder stopped taking audio; the rest is kept for
  // the next file from there.
  const uint64_t taken = held ? *held : PreparedEncoder::FramesTaken(encoder);
  EndedFile ended;
  {
    std::lock_guard g{Lock};
    BASS_ChannelLock(Mixer, TRUE);
    const uint64_t now_frame = TotalBytes.load() / 8;
    const uint64_t file_end = std::min(FileStartBytes.load() / 8 + taken, now_frame);
    ended = DetachEncoder(file_end * 8);
    BASS_ChannelLock(Mixer, FALSE);
    ErrorText = text;
    KeepPending = true;
    KeepFromFrame = file_end;
  }
  EncoderFailureTick = MsClock();
  Log(text);
  FinishEndedFile(ended);
}

void TSlotInfo::WatchDiskSpace() {
  // The encoders go on running on a full disk (lame and oggenc only lose what they cannot
  // write), so the file is kept: it goes on once the cleanup has made room. The user is told
  // once per file.
  if (DiskFullReported) return;
  const std::string folder = GetFolder();
  int64_t free = FreeSpaceQuery ? FreeSpaceQuery(folder) : FreeBytesAvailable(folder);
  if (free < 0 || free >= DISK_FULL_BYTES) return;
  std::string text;
  {
    std::lock_guard g{Lock};
    text = "Disk full, cannot write " + CurrentFile;
    ErrorText = text;
  }
  DiskFullReported = true;
  Log(text);
}
