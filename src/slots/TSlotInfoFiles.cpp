// Recording files: names, the cut from one encoder to the next, the encoders' failures and
// the byte count that gives each file its length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/AudioErrorText.h"
#include "audio/EncoderStatus.h"
#include "base/DateTime.h"
#include "base/MsClock.h"
#include "base/Paths.h"
#include "slots/CueSheet.h"
#include "slots/FileBeingWritten.h"
#include "slots/RecordingFiles.h"
#include "slots/TSlotInfo.h"

namespace {

// Names with "-2" up to this suffix are tried before a cut gives up.
constexpr int MAX_NAME_SUFFIX = 999;
// Less free space than this on the volume of a file being written counts as a full disk.
constexpr int64_t DISK_FULL_BYTES = 64 * 1024;
// How long an encoder that stopped taking its input is given before it is reported, so that
// the engine has reaped the program and can say how it ended.
constexpr uint64_t ENCODER_SETTLE_MS = 300;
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

// Chooses the name of a file started now and claims it by creating it empty and exclusively,
// so that no other file (an earlier one of the same second, or the hour that repeats when
// daylight-saving time ends) is ever overwritten: a taken name gets "-2", "-3", ...
NextFile ClaimNextFile(const std::string &folder, bool flat, TSlotFormat format) {
  NextFile next;
  const std::string base = BuildRelativeName(NowDateTime(), flat, format);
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

void TSlotInfo::ByteCountDSP(HDSP, DWORD, void *, DWORD length, void *user) {
  auto *slot = static_cast<TSlotInfo *>(user);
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

TSlotInfo::EndedFile TSlotInfo::DetachEncoder() noexcept {
  EndedFile ended;
  if (HENCODE encoder = Encoder.load()) {
    ended.bytes = TotalBytes.load() - FileStartBytes.load();
    ended.recording_id = CurrentRecordingId.load();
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

PreparedEncoder TSlotInfo::PrepareEncoder(TSlotFormat format, const std::string &full_path) const {
  if (IsWma(format))
    return PreparedEncoder::Wma(static_cast<DWORD>(ActiveSamplerate), Mode == TSlotMode::Mono ? 1 : 2,
                                BASS_SAMPLE_FLOAT, static_cast<DWORD>(Bitrate), full_path);
  return PreparedEncoder::Command(BuildEncoderCommandLine(*this, full_path),
                                  static_cast<DWORD>(ActiveSamplerate));
}

void TSlotInfo::EndFile() {
  EndedFile ended;
  {
    std::lock_guard g{Lock};
    BASS_ChannelLock(Mixer, TRUE);
    ended = DetachEncoder();
    BASS_ChannelLock(Mixer, FALSE);
  }
  FinishEndedFile(ended);
}

void TSlotInfo::NewFile() {
  const TSlotFormat format = Format;
  const bool may_record = Enabled && Source != TSlotSource::None &&
                          !(Source == TSlotSource::Soundcard && ActiveDevice.load() == nullptr);
  // Everything slow is done before the cut: the folders, the name, and the next encoder
  // with its program started, its thread waiting and a WMA file's header written.
  NextFile next;
  PreparedEncoder prepared;
  int error = BASS_OK;
  if (may_record) {
    next = ClaimNextFile(GetFolder(), FlatFilenames, format);
    if (next.error.empty()) {
      prepared = PrepareEncoder(format, next.full);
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
  {
    std::lock_guard g{Lock};
    // The mixer is not read while one encoder ends and the next starts: every block goes to
    // exactly one of the two files, and each file's byte count is exactly what it got.
    BASS_ChannelLock(Mixer, TRUE);
    ended = DetachEncoder();
    if (prepared) {
      encoder = StartEncoder(prepared, format, error);
      if (encoder) {
        CurrentFormat = format;
        FileStartTick = MsClock();
        FileStartBytes.store(TotalBytes.load(), std::memory_order_release);
        Encoder.store(encoder, std::memory_order_release);
      }
    }
    BASS_ChannelLock(Mixer, FALSE);

    if (encoder) {
      ErrorText.clear();
      DiskFullReported = false;
      StoppedEncoder = 0;
      CurrentFile = next.full;
      current_file_name = next.relative;
      // The sheet's first line comes with the file, so that a title arriving at once finds it.
      CueLines.push_back(CueFileLine(next.full));
      CueTrackCount = 0;
    } else if (may_record && next.error.empty()) {
      ErrorText = AudioErrorText(error);
    } else if (may_record) {
      ErrorText = next.error;
    }
  }

  if (may_record && next.error.empty() && !encoder) {
    // The encoder that could not start ends before the name it had claimed is given back.
    prepared = PreparedEncoder();
    ::unlink(next.full.c_str());
  }
  FinishEndedFile(ended);
  if (encoder) {
    files_started.fetch_add(1, std::memory_order_relaxed);
    Log("Encoding to file " + next.full);
    const int id = InsertRecording(next.relative);
    std::lock_guard g{Lock};
    CurrentRecordingId = id;
  } else if (may_record && !next.error.empty()) {
    Log(next.error);
  }
}

bool TSlotInfo::CheckEncoder() {
  const HENCODE encoder = Encoder.load();
  if (encoder == 0) return false;
  if (BASS_Encode_IsActive(encoder) != BASS_ACTIVE_STOPPED) {
    WatchDiskSpace();
    return false;
  }
  // A program's pipe can break a moment before its end is known; a short grace (across
  // ticks, without waiting here) lets the text name the exit code or signal.
  const uint64_t now = MsClock();
  if (StoppedEncoder != encoder) {
    StoppedEncoder = encoder;
    StoppedSeenTick = now;
  }
  if (now - StoppedSeenTick < ENCODER_SETTLE_MS) return false;
  // Read before the handle goes with the detach.
  std::string text = EncoderFailureText(encoder);
  if (text.empty()) text = "The encoder stopped taking its input";
  EndedFile ended;
  {
    std::lock_guard g{Lock};
    BASS_ChannelLock(Mixer, TRUE);
    ended = DetachEncoder();
    BASS_ChannelLock(Mixer, FALSE);
    ErrorText = text;
  }
  EncoderFailureTick = MsClock();
  Log(text);
  FinishEndedFile(ended);
  return true;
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
