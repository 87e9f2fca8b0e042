#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/PreparedEncoder.h"
#include "audio/bass.h"
#include "slots/AudioHistory.h"
#include "slots/SlotConfiguration.h"
#include "slots/SlotLock.h"
#include "slots/SlotState.h"
#include "slots/SlotWorker.h"
#include "slots/TSimpleThread.h"
#include "slots/TitleHandover.h"

class IniFile;
class SqliteDb;
class TDeviceInfoWithClients;
class TSlotInfo;

// The slot's event callback: the slot that reports and the message, already prefixed with
// the slot's name. Set by the controller to its SlotLog.
using TSlotLogEvent = std::function<void(TSlotInfo &slot, const std::string &text)>;

// Serialises the plugging-in of new internet streams across all slots (their connections
// are made in parallel, so that a dead server does not hold up the other slots). Taken by
// the stream threads only, with no slot's Lock held, and held only while a connected
// stream joins its mixer (which takes the mixer's channel lock).
extern std::mutex UrlLock;

// One recording slot: its configuration record (the base), its audio chain (a decoding
// mixer with the level and byte-count DSPs and an optional delay), its input (a shared
// capture device or an internet stream), the file being written, its index database,
// cleanup, stream titles and cue sheets, and its levels.
//
// Threads: only the main thread changes a slot (open/close input, files, enable, cleanup,
// settings, destruction). The pump thread (SlotPump, one for all slots) reads the mixer
// every 20 ms from creation to destruction; inside its reads the engine runs the DSPs, puts
// the data into the encoder's queue and fires the stream's syncs, and none of these takes a
// lock, allocates, or waits for a disk or another thread (a title is handed over to the
// stream thread). The stream thread connects the internet stream and takes its titles and
// cue sheet; a repair thread measures the recordings an abnormal end left without a length.
// Web threads read status.
//
// Locks, in the order they may be taken: a slot's Lock, UrlLock, the engine's channel lock
// (BASS_ChannelLock; a read holds it too), then the engine's own. Lock guards the input and
// file state and every text that other threads read; texts are read by other threads only as
// copies taken under Lock (the Get... calls), and single values are atomics. Lock is held
// only to read or change that state: never while waiting for another thread, a program, the
// disk, the database or the network. So every thread takes it with a plain wait, and the
// calls that join the slot's threads (CloseInput, OpenInput, destruction) must be made
// without it.
class TSlotInfo : public SlotConfiguration {
 public:
  mutable SlotLock Lock;

  std::atomic<uint64_t> FileStartTick{0};   // MsClock when the current file started
  std::atomic<uint64_t> FileStartBytes{0};  // TotalBytes when the current file started
  std::atomic<float> PeakLeft{0};           // linear peak of the last block, 1.0 = full scale
  std::atomic<float> PeakRight{0};
  std::atomic<TDeviceInfoWithClients *> ActiveDevice{nullptr};  // not owned; null without device input
  std::string ActiveDeviceKey;                                  // the Device key ActiveDevice was opened with
  TSlotFormat CurrentFormat = TSlotFormat::MP3;                 // format of the file being written
  std::string ActiveURL;                                        // StreamURL as the stream input was opened
  std::string CurrentTitle;                                     // last stream title; under Lock
  HDSP EncoderDSP = 0;                                          // the DSP feeding the WMA encoder
  HSTREAM Mixer = 0;                                            // lives from creation to destruction
  HSTREAM InputStream = 0;                                      // push stream from AddClient
  std::atomic<HENCODE> Encoder{0};                              // encoder of the current file, 0 when none
  std::string CurrentFile;                                      // full path of the file being written
  std::atomic<int> CurrentRecordingId{0};                       // row id of the current file, 0 when none
  std::string ErrorText;                                        // last input or encoder error; under Lock
  TSlotLogEvent OnLog;
  std::atomic<HSTREAM> UrlStream{0};            // the internet stream, 0 while not connected
  std::atomic<uint64_t> TotalBytes{0};          // bytes that passed the mixer's DSPs since creation
  std::unique_ptr<TSimpleThread> StreamThread;  // exists while a stream input is open
  std::string ConnectStatus;                    // state text of the internet stream; under Lock
  std::atomic<bool> ReconnectPending{false};    // set when the internet stream ended
  std::atomic<uint64_t> LastSoundTick{0};       // MsClock when a block last peaked above SilenceThreshold
  std::atomic<uint64_t> LastTitleTick{0};       // MsClock when a stream title was last read
  std::vector<std::string> CueLines;            // cue sheet of the current file; under Lock
  int CueTrackCount = 0;

  // Replaceable free-space query for cleanup by space: free bytes available on the volume
  // of a folder, -1 when the query fails. Defaults to FreeBytesAvailable (statvfs).
  std::function<int64_t(const std::string &folder)> FreeSpaceQuery;
  // Replaceable local date-time that names new files and gives their rows' start times;
  // defaults to NowDateTime. Main thread.
  std::function<double()> LocalNow;
  // MsClock of the last encoder failure noticed by CheckEncoder, 0 when none yet.
  std::atomic<uint64_t> EncoderFailureTick{0};
  // At most this many seconds of audio are kept while no encoder runs (see AwaitingFile).
  static constexpr double KEEP_SECONDS = 60;
  // Input frames lost since the slot was made: what its capture devices lost while it was
  // attached (overruns, gaps, holes) and what its own input queue dropped because the chain
  // did not keep up; in frames of the device that lost them. Updated by CheckInput and when
  // an input closes; any thread reads it.
  std::atomic<uint64_t> LostFrames{0};

  // For monitoring: counters that only grow, from creation on.
  std::atomic<uint64_t> files_started{0};      // files NewFile started
  std::atomic<uint64_t> encoder_restarts{0};   // new files tried after an encoder failed
  std::atomic<uint64_t> stream_reconnects{0};  // times an ended stream was connected anew
  std::atomic<uint64_t> encoded_bytes{0};      // mixer bytes (float stereo) that reached an encoder
  // The alarms that are on (bits of SlotAlarmBit), kept by the alarm watch on the main thread.
  std::atomic<unsigned> active_alarms{0};
  std::string current_file_name;  // CurrentFile relative to the folder; under Lock

  // Create: reads the [Slot%d] section, builds the audio chain and gives its mixer to the pump.
  // Opens no input and starts no file.
  TSlotInfo(IniFile &settings, int index);
  // Detaches from the device, ends the file, closes the input, takes the mixer out of the pump,
  // writes the section back and frees the mixer.
  ~TSlotInfo();
  TSlotInfo(const TSlotInfo &) = delete;
  TSlotInfo &operator=(const TSlotInfo &) = delete;

  // Opens the input the configuration names, replacing the open one; reports through
  // OnLog and ErrorText. The first call also logs what the creation found (a RecordDelay
  // above the delay line's limit) and starts the repair of the index (RepairIndex). Main
  // thread, without Lock (a stream thread that is being replaced is joined). Never throws.
  void OpenInput();
  // Closes whatever input is open. A stream's connection attempt in progress is cut short,
  // so this returns within moments even while a server does not answer. Main thread,
  // without Lock (the stream thread is joined).
  void CloseInput();
  // Start (true) and Stop (false); the same value again does nothing. Main thread.
  void SetEnabled(bool value);
  // Ends the current file and starts the next when the slot may record. The next encoder
  // is prepared first (program started, WMA header written); the cut then only swaps the
  // encoders, between two reads of the mixer, so every block goes to exactly one of the two
  // files; the old file is finished in the background. A new file never replaces an
  // existing one: a taken name gets "-2", "-3", ... before its extension. Failures end in
  // ErrorText and the log. When the slot was awaiting a file (AwaitingFile), the new file
  // begins with the audio kept since then: its name, row time and FileStartTick are the
  // moment that audio began, and its length counts it; audio beyond KEEP_SECONDS was lost and
  // is logged with its length. A slot that may not record drops what was kept (logged
  // likewise). An encoder found dead at the cut is ended first as CheckEncoder ends it
  // (EndDeadEncodersFile), so the new file begins where the dead one's audio ends, not at
  // the cut. Main thread; never throws.
  void NewFile();
  // Makes the next file ready for a cut expected at cut_time (a date-time: the next boundary)
  // on the slot's worker thread: its name claimed, its encoder program started and waiting
  // for data (a WMA file's header written) and its row entered. A NewFile within the same
  // second, with the same file and encoder settings and no kept audio to go first, takes it:
  // the cut then only swaps the encoders, and the ended file's length is written into its row
  // on the worker thread. Any other NewFile gives it back (program ended, file and row
  // removed, on the worker) and works without it. A slot that may not record prepares
  // nothing. Main thread; never throws.
  void PrepareNextFile(double cut_time) noexcept;
  // Ends the current file and writes its duration into its row. Main thread; takes Lock
  // only for the change of state, the database is written outside it. Never throws.
  void EndFile();
  // Seconds of audio written to the current file so far; 0 without a file. Any thread, no lock.
  float GetFileSeconds() const noexcept;
  // The current recording as the web service lists it, copied at one moment under Lock: the
  // row id of the file being written with its length so far, or, while an ended file's
  // duration is still being written into its row, that row with its final length. Any thread.
  void GetCurrentRecording(int &id, float &seconds) const;
  // Checks whether the current file's encoder has failed (the program ended, its pipe
  // broke, its queue overflowed or a WMA file could not be written); if so ends the file as
  // EndFile does, with the length of what reached the file, sets ErrorText to the engine's
  // account of the failure (program, exit code or signal) and logs it; the slot then awaits
  // a file (AwaitingFile), keeping its audio from where the file's ends. A program's file is
  // measured for that once the program has ended (SettleEndedRecording, on a worker; the
  // ticks in between return false), so the next file goes on from exactly there; a program
  // that does not end within about a second gets the estimate of what it took. Returns true
  // when it ended a file that way. While the encoder runs, a full volume is
  // reported once per file (ErrorText and the log); that file goes on. Main thread (the
  // controller's timer tick).
  bool CheckEncoder();
  // The slot should be writing a file but is not: its encoder died (CheckEncoder) or could
  // not be started at a cut. Its audio is kept from that moment (at most KEEP_SECONDS) for the
  // file that finally starts. Main thread.
  bool AwaitingFile() const noexcept { return KeepPending; }
  // Brings LostFrames up to date from the device input and logs new losses ("Input overrun:
  // %d frames lost"), at most once a minute: losses that come sooner are told, added up, in
  // the first call a minute after the last message. A device whose capture ended by itself
  // (unplugged, its server gone) is let go with a log line, and tried again every
  // DEVICE_RETRY_MS until it opens; a slot that should be recording then starts a file at
  // once. `now` is MsClock. Main thread (the controller's timer tick).
  void CheckInput(uint64_t now);

  bool IsRecording() const noexcept { return Encoder.load(std::memory_order_relaxed) != 0; }
  // The slot's status at the MsClock time now, for the window, the web status, the metrics
  // and the alarms: texts copied under Lock, numbers read once. Any thread.
  SlotSnapshot Snapshot(uint64_t now) const;

  std::string GetConnectStatus() const;
  void SetConnectStatus(const std::string &text);
  // Copies of texts, taken under Lock, for other threads.
  std::string GetName() const;
  std::string GetFolder() const;
  std::string GetStreamURL() const;
  std::string GetActiveURL() const;
  std::string GetCurrentTitle() const;
  std::string GetErrorText() const;
  std::string GetCurrentFile() const;

  // Calls OnLog with "%s: %s" (Name, text) when it is set. Main thread; on the slot's
  // worker, inside its cleanup, the line is posted (PostLog) instead.
  void Log(const std::string &text);
  // Keeps a line for the log from another thread (the stream thread), which must not wait
  // for the main thread; FlushPostedLog writes it. At most MAX_POSTED_LOG lines wait; more
  // are counted and reported as dropped. Takes no slot lock; never throws.
  void PostLog(const std::string &text) noexcept;
  // Writes the lines that PostLog kept, in order, with Log. Main thread (the controller's
  // tick, and the slot's destruction).
  void FlushPostedLog();
  static constexpr size_t MAX_POSTED_LOG = 100;

  // Index database: creates Folder, opens a new connection to Folder/Tessaret.db (with a
  // busy timeout) and makes sure the recordings table exists. Any thread. Throws on error.
  SqliteDb OpenDatabase() const;

  // Storage cleanup (main thread). A database error is logged ("Error updating database:
  // %s") and ends the cleanup. No file that a slot of this process is writing is deleted.
  // Deletes the recordings older than CleanupDays when CleanupDaysEnabled; on the slot's
  // worker thread, after the rows of its cut, once the slot prepares its cuts.
  void CleanupByAge();
  // Deletes the oldest recording that can be deleted when the volume of Folder has less
  // than CleanupSpace GiB free; true when it deleted one (or removed the row of a missing
  // file). One recording per call.
  bool CleanupBySpace();
  // True when cleanup by space is on for an absolute Folder whose volume has less than
  // CleanupSpace GiB free; free is then the free bytes (else what the query gave, -1 when it
  // failed or was not made).
  bool ShortOfSpace(int64_t &free) const;
  // Deletes the file at path, the empty folders above it up to Folder, and row id; true
  // when the row went (the file was deleted or missing). Throws on a database error.
  bool DeleteRecording(SqliteDb &connection, int64_t id, const std::string &path);

  // The mixer's DSPs (engine callbacks; never throw, never lock, never allocate).
  static void LevelDSP(HDSP handle, DWORD channel, void *buffer, DWORD length, void *user);
  static void ByteCountDSP(HDSP handle, DWORD channel, void *buffer, DWORD length, void *user);
  static void WmaWriteDSP(HDSP handle, DWORD channel, void *buffer, DWORD length, void *user);
  // 20 log10(x); exactly -200 for 0.
  static float LevelToDB(float x) noexcept;

  // Internet stream input (the stream thread and the stream's callbacks).
  static void StreamThreadProc(void *data);
  static void DownloadProc(const void *buffer, DWORD length, void *user);
  static void StreamEndSync(HSYNC handle, DWORD channel, DWORD data, void *user);
  static void MetaSync(HSYNC handle, DWORD channel, DWORD data, void *user);
  // Reads the stream's metadata now and takes its title: sets CurrentTitle and LastTitleTick
  // and, with CueSheet on and a file being written, adds a track to the cue sheet (at most
  // MAX_CUE_TRACKS per file) and writes the sheet's new lines. Takes Lock only to change the
  // state; the sheet is written outside it. Not for the pump thread (MetaSync hands the text
  // to the stream thread instead). Never throws.
  void UpdateTitle() noexcept;

 private:
  // What is left of a file once its encoder is detached: the duration for its row, in the
  // database of the folder the file was started in.
  struct EndedFile {
    int recording_id = 0;
    uint64_t bytes = 0;
    std::string folder;
  };
  // A next file made ready by PrepareNextFile (defined with the cut).
  struct PreparedFile;
  // Whether NewFile may start a file now (enabled, with an input). Main thread.
  bool MayRecord() const noexcept;
  // NextPrepared when it fits a cut at start_time (waiting for its worker to finish it);
  // otherwise it is given back and the result is null. Main thread.
  std::shared_ptr<PreparedFile> TakePreparedFile(double start_time, bool may_record) noexcept;
  // Gives a prepared file back on the worker thread (or here, when no job can be posted).
  void DiscardPreparedFile(std::shared_ptr<PreparedFile> prepared) noexcept;
  // Writes an ended file's duration into its row on the worker thread; a failure is logged
  // (posted). Without the worker it is written here.
  void FinishEndedFileLater(EndedFile ended) noexcept;
  // Writes the duration of an ended file into its row; the error text, empty on success.
  std::string WriteDuration(const EndedFile &ended) const noexcept;
  std::shared_ptr<PreparedFile> NextPrepared;  // main thread
  // CleanupByAge's work, on whichever thread runs it.
  void CleanupByAgeNow() noexcept;
  // Set on a thread whose Log lines go through PostLog (the worker's cleanup).
  static thread_local bool PostingLog;
  // Runs the slow work of prepared cuts; made by the first PrepareNextFile, ended (its jobs
  // run out) first thing in the destruction.
  std::unique_ptr<SlotWorker> Worker;
  // The folder the current file was started in; under Lock.
  std::string CurrentFileFolder;
  // False for the row of this slot's current file and for a file any slot is writing.
  bool MayDelete(int64_t id, const std::string &path) const noexcept;
  // Opens the Soundcard input (OpenInput's error trap and messages). Quiet: a failure is
  // neither logged nor put into ErrorText (the tries to get an ended device back).
  void OpenDevice(bool quiet = false);
  // The open device's capture has ended by itself: what the input queue holds goes into the
  // file, the input closes, and CheckInput tries to open it again every DEVICE_RETRY_MS.
  void LetGoOfEndedDevice(TDeviceInfoWithClients &device, uint64_t now);
  // Detaches the current file's encoder and clears the file state. The caller holds Lock
  // and the mixer's hold (BASS_ChannelLock), so the byte count matches what the encoder got.
  // The file's audio ends at stream position end_bytes (TotalBytes; earlier for an encoder
  // that died).
  EndedFile DetachEncoder(uint64_t end_bytes) noexcept;
  // The encoder of a file at full_path in format, prepared outside every lock, with room
  // for preload_frames of kept audio; none (with the engine's error code) when it cannot
  // start.
  PreparedEncoder PrepareEncoder(TSlotFormat format, const std::string &full_path,
                                 size_t preload_frames) const;
  // Makes History once the slot records; without the memory nothing is kept (logged).
  void EnsureHistory();
  // Logs audio that was kept for a file and lost.
  void ReportLostAudio(uint64_t frames);
  // Starts a prepared encoder on the mixer (and a WMA encoder's DSP); its handle, or 0 with
  // the engine's error code in error. The caller holds Lock and the mixer's hold.
  HENCODE StartEncoder(PreparedEncoder &prepared, TSlotFormat format, int &error) noexcept;
  // Writes an ended file's duration into its row, then clears CurrentRecordingId if it is
  // still that row's; logs a database error.
  void FinishEndedFile(const EndedFile &ended) noexcept;
  // Enters a new file that started at start_time (a date-time) into the database; its id, or
  // 0 after a logged error.
  int InsertRecording(const std::string &relative_name, double start_time) noexcept;
  // The row of a new file in the database of folder: its id, or 0 with the error's text.
  static int InsertRow(const std::string &folder, const std::string &relative_name, double start_time,
                       std::string &error) noexcept;
  // Removes the row of a file that never started; the error's text, empty on success.
  static std::string DeleteRow(const std::string &folder, int id) noexcept;
  // Seconds of bytes of the mixer's data (float stereo at ActiveSamplerate).
  double BytesToSeconds(uint64_t bytes) const noexcept;
  // Reports, once per file, that the volume of the file being written is full.
  void WatchDiskSpace();
  // Frames the open device input has lost since its losses were last settled (its device's
  // losses and its queue's drops); 0 without a device input. Main thread.
  uint64_t OpenInputLosses() noexcept;
  // Takes the open device input's losses into the slot's total for good and tells any not
  // told yet; called before the input closes, again without harm. Main thread.
  void SettleInputLosses() noexcept;
  // Logs the losses not told yet. Main thread.
  void TellLosses(uint64_t now) noexcept;
  // Reads what the input queue holds now into the chain (and so into the current file), for
  // the end of a file that has no successor. Main thread; the pump may read at the same time.
  void DrainInput() noexcept;
  uint64_t LostSettled = 0;           // main thread: losses of inputs settled so far
  uint64_t DeviceLostSettled = 0;     // the device's lost count when the input was last settled
  uint64_t StreamDroppedSettled = 0;  // the input queue's drops then
  uint64_t LostTold = 0;              // LostFrames as last logged
  uint64_t LostToldTick = 0;          // MsClock of that message; 0 before the first
  int LostRate = 0;                   // the rate of the frames counted (the last device's)
  // How often an ended device is tried again: a sound server that restarts is back within
  // seconds, and each try that fails costs only a failed open.
  static constexpr uint64_t DEVICE_RETRY_MS = 5000;
  // Main thread: the device input ended by itself and is being tried again
  // (LetGoOfEndedDevice); the next OpenInput ends the tries.
  bool DeviceEnded = false;
  uint64_t DeviceRetryTick = 0;  // main thread: MsClock of the loss or of the last try
  bool DiskFullReported = false;      // main thread
  std::mutex PostedLogMutex;          // guards PostedLog and PostedLogDropped only
  std::vector<std::string> PostedLog;
  size_t PostedLogDropped = 0;
  // A message of the creation for the log, given by the first OpenInput (main thread).
  std::string CreationNotice;

  // Set by CloseInput to cut the stream thread's connection attempt short; cleared before a
  // stream input opens.
  std::atomic<bool> StreamCancel{false};
  // Measures the recordings an abnormal end left without a length; started by the first
  // OpenInput, ends by itself, joined (and cut short) by the destruction.
  std::unique_ptr<TSimpleThread> RepairThread;
  static void RepairThreadProc(void *data);
  // Every row without a duration whose file no slot is writing gets the length measured
  // from its file (MeasureRecordedSeconds), with one log line per row (posted). The file is
  // only read. Repair thread.
  void RepairIndex(const TSimpleThread &thread) noexcept;

  // Stream titles from the metadata events (pump thread) to the stream thread.
  TitleHandover PendingTitles;
  // Takes the titles handed over (stream thread).
  void TakePendingTitles() noexcept;
  // Takes the title of one metadata text that came at tick (UpdateTitle's work). Throws on
  // out of memory.
  void TakeTitle(const std::string &metadata, uint64_t tick);
  struct CueSave;
  // The write that brings the sheet on disk up to CueLines; the caller holds Lock.
  CueSave PlanCueSave() const;
  // Writes it outside Lock, and records under Lock what the sheet on disk holds.
  void SaveCueSheet(CueSave save);
  // The sheet on disk as this slot last wrote it (its file, lines and bytes); under Lock.
  std::string CueSavedPath;
  size_t CueSavedLines = 0;
  uint64_t CueSavedBytes = 0;
  // The file whose sheet reached MAX_CUE_TRACKS and was said so; under Lock.
  std::string CueLimitLoggedFor;
  // The sheet whose failed write was reported, until a write of it succeeds; under Lock.
  std::string CueFailureReportedFor;
  // Set from the detach of a file with a row until its duration is in the row, with the
  // file's final length; under Lock.
  bool EndedFilePending = false;
  float EndedFileSeconds = 0;
  // The encoder CheckEncoder last found stopped, and when it first did (main thread).
  HENCODE StoppedEncoder = 0;
  uint64_t StoppedSeenTick = 0;
  // What the file of a dead encoder's program holds (SettleEndedRecording), measured on a
  // worker once the program has ended, for the encoder EndMeasureFor (main thread).
  std::future<std::optional<uint64_t>> EndMeasure;
  HENCODE EndMeasureFor = 0;
  // Starts measuring the current file of encoder, whose program has ended.
  void StartEndMeasure(HENCODE encoder) noexcept;
  // Ends the file of an encoder that has failed, as CheckEncoder does once it has settled,
  // for a cut that comes first: a program's file is measured once the program has ended
  // (waited for up to DEAD_PROGRAM_WAIT); else what the encoder took serves. Nothing while
  // the encoder works. Main thread.
  void EndDeadEncodersFile();
  // CheckEncoder's end of a failed encoder's file: ended where held (frames the file holds)
  // or, without it, what the encoder took says; the audio after is kept (KeepPending), and
  // ErrorText and the log tell the failure. Main thread, without Lock.
  void EndFailedFile(HENCODE encoder, std::optional<uint64_t> held);
  // The mixer's recent audio (fed by ByteCountDSP); made by the first NewFile that may
  // record and set or read only under the mixer's hold or inside its reads.
  std::unique_ptr<AudioHistory> History;
  // Set while the slot awaits a file (AwaitingFile), with the stream position in frames from
  // which its audio is kept; under Lock, changed by the main thread only.
  bool KeepPending = false;
  uint64_t KeepFromFrame = 0;
};

// Free bytes available to the program on the volume of folder (statvfs), -1 when the
// query fails.
int64_t FreeBytesAvailable(const std::string &folder) noexcept;
