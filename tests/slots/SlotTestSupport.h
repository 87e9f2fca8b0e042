#pragma once
// What the slot tests share: a slot in a temporary folder with its settings and its log, a
// push stream that feeds the slot's mixer with a generated tone, the index database's rows,
// and the real decoders (ffprobe, ffmpeg) that check the files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "audio/bass.h"
#include "base/IniFile.h"
#include "slots/TSlotInfo.h"

// Initialises the engine once for the test program (the no-output device).
void InitEngineOnce();

// Waits at most `timeout` for pred; true when it held.
bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

// A slot in its own temporary folder. Settings are written into [Slot0] before the slot
// is made; the slot's log lines are kept.
class SlotFixture {
 public:
  SlotFixture();
  ~SlotFixture();

  // Sets a key of the slot's section before Make().
  void Set(const std::string &key, const std::string &value);
  // Creates the slot (Folder defaults to dir/"rec").
  TSlotInfo &Make();
  TSlotInfo &Slot() { return *slot; }
  // Destroys the slot (it ends its file and writes its section).
  void Destroy() { slot.reset(); }

  // The log's lines, after those the slot's stream thread posted have been written (as the
  // program's timer tick does).
  std::vector<std::string> LogLines() const;
  // True when a log line contains text.
  bool Logged(const std::string &text) const;
  // How many log lines contain text.
  int LoggedCount(const std::string &text) const;

  TempDir dir;
  std::string folder;
  std::unique_ptr<IniFile> ini;

 private:
  std::unique_ptr<TSlotInfo> slot;
  mutable std::mutex log_mutex;
  std::vector<std::string> log;
};

// Several slots in one temporary folder, each with its own section, its folder rec<index>
// and one log for all.
class SlotGroup : public ::testing::Test {
 protected:
  // The slots end first: an ending slot still logs (its last losses) into the log below.
  ~SlotGroup() override { slots.clear(); }
  // Makes slot `index` recording from a sound card into its folder, with the given settings
  // written into its section first.
  TSlotInfo &Make(int index, const std::map<std::string, std::string> &settings);
  std::string Folder(int index) const { return dir / ("rec" + std::to_string(index)); }
  // True when a log line is exactly text.
  bool Logged(const std::string &text);
  // The log lines that contain text.
  std::vector<std::string> LinesWith(const std::string &text);
  size_t LogCount();

  TempDir dir;
  IniFile ini{dir / "Tessaret.ini"};
  std::vector<std::unique_ptr<TSlotInfo>> slots;

 private:
  std::mutex log_mutex;
  std::vector<std::string> log;
};

// A float stereo push stream plugged into a slot's mixer, fed with a sine tone (440 Hz unless
// given).
class ToneFeeder {
 public:
  ToneFeeder(TSlotInfo &slot, int rate, double _frequency = 440.0);
  ~ToneFeeder();
  // Pushes `frames` frames of a tone (peak `amplitude`; 0 gives silence) at once.
  void Push(size_t frames, float amplitude = 0.5f);
  // Pushes in 10 ms pieces at the pace of the clock from another thread until Stop(). Like a
  // sound card's clock it never falls behind for good: pieces a starved thread owes are pushed
  // at once, up to the moment of Stop() as well.
  void StartRealTime(float amplitude = 0.5f);
  void Stop();
  // Frames pushed so far.
  uint64_t Frames() const { return frames_pushed.load(); }
  // Waits until the slot's mixer has taken everything pushed (TotalBytes counts it).
  bool WaitConsumed(const TSlotInfo &slot, uint64_t start_bytes, std::chrono::milliseconds timeout) const;
  HSTREAM Handle() const { return stream; }

 private:
  int rate;
  double frequency;
  HSTREAM stream = 0;
  double phase = 0;
  std::atomic<uint64_t> frames_pushed{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::chrono::steady_clock::rep> stop_at{0};  // steady clock ticks of Stop()
  std::thread feeder;
};

// One row of the recordings table.
struct RecordingRow {
  int64_t id;
  std::string starttime;
  std::optional<double> duration;
  std::string filename;
};
std::vector<RecordingRow> ReadRows(const std::string &folder);

// Waits (bounded) until no encoder program started by this process runs any more, so that
// their files are complete.
bool WaitForEncoders(std::chrono::milliseconds timeout);
// Seconds of audio that ffmpeg decodes from a file (exact to the sample for MP3 with its
// gapless header and Ogg; MP2 and WMA end on whole codec frames). -1 when it cannot decode.
double DecodedSeconds(const std::string &path);
// ffprobe's view of a file: its channel count and sample rate; channels 0 when unreadable.
struct ProbeResult {
  int channels = 0;
  int rate = 0;
  double duration = -1;
};
ProbeResult Probe(const std::string &path);
// The decoded audio of a file as mono 16-bit samples at its own rate.
std::vector<int16_t> DecodeMono(const std::string &path);
// text in single quotes for the shell, whatever it holds.
std::string ShellQuoted(const std::string &text);
