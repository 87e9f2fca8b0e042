/*
 * Shared helpers for the slot tests. A fixture writes a slot's settings into an IniFile, builds a
 * TSlotInfo from them and keeps its log lines under a mutex, so the settings must be written
 * before Make. ToneFeeder plugs a float stereo push stream into the slot's mixer and feeds it a
 * sine tone, either in one go or paced from its own thread. Other helpers read the recordings
 * table, watch this process's child encoders through /proc, and run ffprobe and ffmpeg on
 * shell-quoted paths to check the files.
 */
#include "SlotTestSupport.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "SpawnedProcess.h"
#include "audio/EncoderStatus.h"
#include "base/Sqlite.h"

using namespace std::chrono_literals;

// call_once makes the call harmless from every fixture; device 0 is opened at 44100 Hz.
void InitEngineOnce() {
  static std::once_flag once;
  std::call_once(once, [] { BASS_Init(0, 44100, 0, nullptr, nullptr); });
}

bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // On timeout pred is asked once more, so a condition that came true during the last 5 ms sleep
    // still counts as met.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// folder and ini are built from dir, which works because dir is declared before them in the class.
SlotFixture::SlotFixture() : folder(dir / "rec"), ini(std::make_unique<IniFile>(dir / "Tessaret.ini")) {
  InitEngineOnce();
  // Written now so a test can override it with Set before Make.
  Set("Folder", folder);
}

SlotFixture::~SlotFixture() {
  // The slot goes first so its encoder is told to finish its file before the wait below counts
  // encoders.
  slot.reset();
  // A file stays among those being written (by its device and inode) until its encoder has
  // finished it; once the folder is gone a later test's file may get the same inode.
  WaitUntil([] { return EncodersAtWork() == 0; }, std::chrono::seconds(20));
}

void SlotFixture::Set(const std::string &key, const std::string &value) {
  ini->WriteString("Slot0", key, value);
}

TSlotInfo &SlotFixture::Make() {
  // The new slot is built before the old one is destroyed, so for a moment two slots share
  // [Slot0].
  slot = std::make_unique<TSlotInfo>(*ini, 0);
  // The lambda holds this, so the fixture must outlive the slot; the destructor resets the slot
  // before the members go.
  slot->OnLog = [this](TSlotInfo &, const std::string &text) {
    std::lock_guard g{log_mutex};
    log.push_back(text);
  };
  return *slot;
}

std::vector<std::string> SlotFixture::LogLines() const {
  // What the stream thread posted reaches the log as at the program's timer tick.
  if (slot) slot->FlushPostedLog();
  std::lock_guard g{log_mutex};
  return log;
}

bool SlotFixture::Logged(const std::string &text) const { return LoggedCount(text) > 0; }

int SlotFixture::LoggedCount(const std::string &text) const {
  int n = 0;
  // Each line counts at most once: a line holding text twice still adds 1.
  for (const std::string &line : LogLines()) n += line.find(text) != std::string::npos;
  return n;
}

// Folder and Source are written before the given settings, so the settings can override them; for
// example, index 3 writes [Slot3] with folder dir/rec3.
TSlotInfo &SlotGroup::Make(int index, const std::map<std::string, std::string> &settings) {
  const std::string section = "Slot" + std::to_string(index);
  ini.WriteString(section, "Folder", Folder(index));
  ini.WriteString(section, "Source", "Soundcard");
  for (const auto &[key, value] : settings) ini.WriteString(section, key, value);
  auto slot = std::make_unique<TSlotInfo>(ini, index);
  slot->OnLog = [this](TSlotInfo &, const std::string &text) {
    std::lock_guard g{log_mutex};
    log.push_back(text);
  };
  slots.push_back(std::move(slot));
  return *slots.back();
}

// Unlike SlotFixture::Logged, this needs an exact match and does not flush posted lines first.
bool SlotGroup::Logged(const std::string &text) {
  std::lock_guard g{log_mutex};
  return std::find(log.begin(), log.end(), text) != log.end();
}

std::vector<std::string> SlotGroup::LinesWith(const std::string &text) {
  std::lock_guard g{log_mutex};
  std::vector<std::string> found;
  for (const auto &line : log)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

size_t SlotGroup::LogCount() {
  std::lock_guard g{log_mutex};
  return log.size();
}

ToneFeeder::ToneFeeder(TSlotInfo &slot, int _rate, double _frequency) : rate(_rate), frequency(_frequency) {
  // If creation fails, stream stays 0 and is not added to the mixer.
  stream = BASS_StreamCreate(static_cast<DWORD>(rate), 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE,
                             STREAMPROC_PUSH, nullptr);
  if (stream) BASS_Mixer_StreamAddChannel(slot.Mixer, stream, 0);
}

ToneFeeder::~ToneFeeder() {
  Stop();
  if (stream) BASS_StreamFree(stream);
}

void ToneFeeder::Push(size_t frames, float amplitude) {
  std::vector<float> block(frames * 2);
  // Phase carries over between calls, so blocks join without a jump; at 44100 Hz and 440 Hz one
  // cycle is about 100.2 frames.
  const double step = 2 * M_PI * frequency / rate;
  for (size_t i = 0; i < frames; i++) {
    float v = static_cast<float>(amplitude * std::sin(phase));
    phase += step;
    block[2 * i] = v;
    block[2 * i + 1] = v;
  }
  // Wrapping keeps phase small, so sin stays precise over long runs.
  phase = std::fmod(phase, 2 * M_PI);
  // Bytes are frames × 2 channels × 4; for example, 441 frames give 3528 bytes.
  BASS_StreamPutData(stream, block.data(), static_cast<DWORD>(block.size() * sizeof(float)));
  frames_pushed += frames;
}

void ToneFeeder::StartRealTime(float amplitude) {
  stopping = false;
  feeder = std::thread([this, amplitude] {
    // One piece is 10 ms of frames by integer division: 441 at 44100 Hz, 220 at 22050 Hz.
    const size_t piece = static_cast<size_t>(rate / 100);
    auto next = std::chrono::steady_clock::now();
    while (!stopping) {
      Push(piece, amplitude);
      // next moves by a fixed 10 ms, not from now, so after a late wake sleep_until returns at
      // once and the owed pieces follow back to back.
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    // Stop stores stop_at before setting stopping, so by the time the loop ends this value is
    // already set.
    const std::chrono::steady_clock::time_point end{std::chrono::steady_clock::duration(stop_at.load())};
    // Pieces owed up to the moment of Stop are pushed at once.
    for (; next <= end; next += 10ms) Push(piece, amplitude);
  });
}

void ToneFeeder::Stop() {
  stop_at = std::chrono::steady_clock::now().time_since_epoch().count();
  stopping = true;
  // Also called from the destructor when no thread was started; joinable is then false.
  if (feeder.joinable()) feeder.join();
}

bool ToneFeeder::WaitConsumed(const TSlotInfo &slot, uint64_t start_bytes,
                              std::chrono::milliseconds timeout) const {
  // A frame is 8 bytes (two 4-byte floats); for example, 44100 frames need 352800 bytes beyond
  // start_bytes.
  return WaitUntil([&] { return slot.TotalBytes.load() - start_bytes >= Frames() * 8; }, timeout);
}

std::vector<RecordingRow> ReadRows(const std::string &folder) {
  std::vector<RecordingRow> rows;
  SqliteDb db(folder + "/Tessaret.db");
  SqliteStatement select(db, "SELECT id, starttime, duration, filename FROM recordings ORDER BY id");
  while (select.Step()) {
    RecordingRow row{select.ColumnInt(0), select.ColumnText(1), std::nullopt, select.ColumnText(3)};
    // A NULL duration stays nullopt.
    if (!select.ColumnIsNull(2)) row.duration = select.ColumnDouble(2);
    rows.push_back(row);
  }
  return rows;
}

namespace {

// The programs the slots start as encoders.
const std::set<std::string> ENCODER_NAMES = {"lame", "twolame", "oggenc", "sh", "encoder.sh"};

bool EncoderRuns() {
  DIR *tasks = opendir("/proc/self/task");
  // Without /proc this reports no encoder, so WaitForEncoders succeeds at once.
  if (!tasks) return false;
  bool found = false;
  while (dirent *t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    // Each thread's children file lists the processes that thread started, so all of the threads
    // are read.
    std::ifstream children(std::string("/proc/self/task/") + t->d_name + "/children");
    std::string pid;
    while (children >> pid) {
      std::ifstream comm_file("/proc/" + pid + "/comm");
      std::string comm;
      std::getline(comm_file, comm);
      // comm is compared exactly against the names above.
      if (ENCODER_NAMES.count(comm)) found = true;
    }
  }
  closedir(tasks);
  return found;
}

}  // namespace

bool WaitForEncoders(std::chrono::milliseconds timeout) {
  return WaitUntil([] { return !EncoderRuns(); }, timeout);
}

std::string ShellQuoted(const std::string &text) {
  std::string quoted = "'";
  // Each ' becomes '\'' (close, escaped quote, reopen); for example, it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

ProbeResult Probe(const std::string &path) {
  ProbeResult r;
  // nw=1 drops the section wrappers, so the output is key=value lines.
  std::istringstream out(
      CommandOutput("ffprobe -v error -select_streams a:0 -show_entries "
                    "stream=channels,sample_rate:format=duration -of default=nw=1 " +
                    ShellQuoted(path)));
  std::string line;
  while (std::getline(out, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    try {
      if (key == "channels") r.channels = std::stoi(value);
      if (key == "sample_rate") r.rate = std::stoi(value);
      if (key == "duration") r.duration = std::stod(value);
    } catch (...) {
    }
  }
  return r;
}

double DecodedSeconds(const std::string &path) {
  ProbeResult p = Probe(path);
  // Without a readable rate, -1 is returned and ffmpeg is not run.
  if (p.rate <= 0) return -1;
  std::string pcm = CommandOutput("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -f s16le -ac 1 -");
  // Mono s16 samples are 2 bytes; for example, 88200 bytes at 44100 Hz give 1.0 second.
  return static_cast<double>(pcm.size() / 2) / p.rate;
}

std::vector<int16_t> DecodeMono(const std::string &path) {
  std::string pcm = CommandOutput("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -f s16le -ac 1 -");
  // An odd trailing byte is dropped by the division.
  std::vector<int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  return samples;
}
