#pragma once
#include <cstdint>
#include <string>

#include "base/Sqlite.h"
#include "slots/SlotState.h"

class WebSettingsHost;

// The window messages that carry remote start and stop to the main thread. WParam is the
// zero-based slot number; the main thread ignores one outside 0 .. SlotCount - 1.
constexpr unsigned WM_SLOT_START = 0x401;
constexpr unsigned WM_SLOT_STOP = 0x402;

// One slot's state as the web service reads it, copied at one moment. Texts are copies
// taken under the slot's Lock; numbers are single reads without it.
struct WebSlotStatus {
  std::string Name;
  // "" for source None; the active device's name for a sound card (or "Error" without an
  // open device); the configured StreamURL for a stream, also while not connected.
  std::string Source;
  bool Recording = false;      // IsRecording(): the slot has an encoder
  uint64_t LastSoundTick = 0;  // MsClock of the last level above the silence threshold
  uint64_t LastTitleTick = 0;  // MsClock of the last stream title (creation when none yet)
  std::string CurrentTitle;
  float PeakLeft = 0;  // linear peaks of the last block, 1.0 = full scale
  float PeakRight = 0;
  int CurrentRecordingId = 0;  // row id of the file being written, 0 when none
  float FileSeconds = 0;       // GetFileSeconds(): length of the current file so far
  std::string Folder;          // the slot's folder (its recordings and Tessaret.db)
  // The slot's format and encoder settings now, which a clip takes.
  std::string Format = "mp3";   // "mp3", "mp2", "ogg", "wma" or "wmapro"
  int Bitrate = 128;            // kbit/s (bit/s for WMA)
  int Samplerate = 44100;       // the rate the slot records at
  std::string Mode = "stereo";  // "mono", "stereo" or "jointstereo"
  std::string EncoderOptions;   // extra options of the command-line encoder
  std::string EncoderFilename;  // the slot's own encoder program, empty for the standard one
  bool CueSheet = false;        // the slot writes cue sheets

  // What an operator needs besides (the status page and /metrics).
  SlotState State = SlotState::Disabled;
  std::string InputText;          // the line under the name in the window's slot list
  bool InputError = false;        // InputText tells of a failing input
  std::string EncoderError;       // why the slot writes no file although it may; empty otherwise
  std::string FileName;           // the current file relative to Folder, empty without one
  uint64_t FileElapsed = 0;       // whole seconds since the current file started
  bool SilenceDetection = false;  // SilenceThreshold below 0
  int SilenceAlarm = 0;           // seconds; 0 or less: no alarm
  unsigned Alarms = 0;            // the alarms that are on, bits of SlotAlarmBit
  // Counters from program start.
  uint64_t FramesLost = 0;    // captured frames lost before the slot took them (TSlotInfo::LostFrames)
  uint64_t EncodedBytes = 0;  // mixer bytes (float stereo) that reached an encoder
  uint64_t FilesStarted = 0;
  uint64_t EncoderRestarts = 0;   // new files tried after an encoder failed
  uint64_t StreamReconnects = 0;  // times an ended stream was connected anew
};

// What the web server needs of the program: implemented by the slot controller (the main
// window) and by test doubles. The server calls it from its connection threads, several at a
// time, so every call must be safe from any thread; none may change a slot.
class WebHost {
 public:
  virtual ~WebHost() = default;
  // The number of slots; fixed for the run.
  virtual int SlotCount() const noexcept = 0;
  // A snapshot of slot index (0 <= index < SlotCount()). May throw.
  virtual WebSlotStatus SlotStatus(int index) const = 0;
  // Opens a new connection to the slot's index database with the semantics of the slot's
  // OpenDatabase: creates the folder, opens Folder/Tessaret.db with a busy timeout and makes
  // sure the recordings table exists. The default does exactly that from SlotStatus().Folder.
  // Throws on error.
  virtual SqliteDb OpenSlotDatabase(int index) const;
  // Posts message (WM_SLOT_START or WM_SLOT_STOP) with wparam to the main thread and returns
  // at once, never waiting for the slot.
  virtual void PostSlotMessage(unsigned message, int wparam) noexcept = 0;
  // The slots' settings for the settings page (see SettingsService.h); null (the default)
  // when the host offers none, and the settings paths are then not found.
  virtual WebSettingsHost *SettingsHost() noexcept { return nullptr; }
  // Free bytes on the volume of slot index's folder, as its cleanup sees them; -1 when not
  // known. The default knows nothing.
  virtual int64_t FolderFreeBytes(int index) const;
  // The program's version, "major.minor.release.build"; empty when not known (the default).
  virtual std::string ProgramVersion() const;
};
