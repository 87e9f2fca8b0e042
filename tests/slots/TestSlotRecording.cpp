// Recording files with the real encoders, fed by a push stream while the slot's pump thread
// reads the mixer: cuts without loss, names that never overwrite, every format in mono and
// stereo, Stop and Start, the record delay, and encoders that fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "SlotTestSupport.h"
#include "ToneBreaks.h"
#include "audio/AudioErrorText.h"
#include "base/DateTime.h"
#include "base/MsClock.h"
#include "slots/RecordingFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int RATE = 44100;

// A row's start time as a date-time; 0 when it is not one.
double Parsed(const std::string &timestamp) {
  double dt = 0;
  return ParseTimestamp(timestamp, dt) ? dt : 0;
}

class Recording : public ::testing::Test {
 protected:
  TSlotInfo &Make() {
    f.Set("Source", "Stream");
    f.Set("Samplerate", std::to_string(RATE));
    TSlotInfo &slot = f.Make();
    tone = std::make_unique<ToneFeeder>(slot, RATE);
    return slot;
  }
  // Pushes seconds of tone in pieces the push stream's queue can hold, and waits until the
  // mixer has taken them.
  void Feed(double seconds, float amplitude = 0.5f) {
    auto frames = static_cast<size_t>(seconds * RATE);
    while (frames > 0) {
      size_t piece = std::min<size_t>(frames, RATE);
      uint64_t before = f.Slot().TotalBytes.load();
      tone->Push(piece, amplitude);
      ASSERT_TRUE(WaitUntil([&] { return f.Slot().TotalBytes.load() - before >= piece * 8; }, 5s));
      frames -= piece;
    }
  }
  // An encoder that stands in for program (lame): it writes its pid, then runs the program
  // with its arguments.
  std::string WrapperEncoder(const std::string &extra = "", const std::string &program = "lame") {
    std::string path = f.dir / "encoder.sh";
    WriteFileText(path, "#!/bin/sh\necho $$ > '" + (f.dir / "encoder.pid") + "'\n" + extra + "exec " +
                            program + " \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  pid_t EncoderPid() {
    pid_t pid = 0;
    WaitUntil(
        [&] {
          std::string text = ReadFileText(f.dir / "encoder.pid");
          pid = text.empty() ? 0 : std::stoi(text);
          return pid > 0;
        },
        5s);
    return pid;
  }
  // Waits until the real-time tone has given the slot half a second more, however slowly a
  // loaded machine delivers it (the mixer's blocks are float stereo).
  bool HalfASecondMore() {
    const uint64_t at = f.Slot().TotalBytes.load();
    return WaitUntil([&] { return f.Slot().TotalBytes.load() >= at + RATE / 2 * 8; }, 10s);
  }
  // Calls CheckEncoder as the controller's tick would, until it ends the file; the time it took.
  std::chrono::milliseconds TicksUntilNoticed(std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    WaitUntil([&] { return f.Slot().CheckEncoder(); }, limit);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  SlotFixture f;
  std::unique_ptr<ToneFeeder> tone;
};

TEST_F(Recording, CutsLoseNoAudio) {
  TSlotInfo &slot = Make();
  const uint64_t start_bytes = slot.TotalBytes.load();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  tone->StartRealTime();
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(HalfASecondMore());
    slot.NewFile();
    ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  }
  ASSERT_TRUE(HalfASecondMore());
  tone->Stop();
  ASSERT_TRUE(tone->WaitConsumed(slot, start_bytes, 5s));
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));

  auto rows = ReadRows(f.folder);
  ASSERT_EQ(rows.size(), 5u);
  double sum = 0;
  for (const RecordingRow &row : rows) {
    ASSERT_TRUE(row.duration) << row.filename;
    sum += *row.duration;
    // Each file holds exactly what its row says: no block went into two files.
    EXPECT_NEAR(DecodedSeconds(f.folder + "/" + row.filename), *row.duration, 1.0 / RATE) << row.filename;
  }
  // Together the files hold every frame that was fed: none fell between two files.
  EXPECT_NEAR(sum, static_cast<double>(tone->Frames()) / RATE, 5 * 1e-6);
}

// Cuts prepared ahead, as the controller asks shortly before a boundary: each file takes its
// boundary's name and row time, its row is there from the cut on, the ended file's row gets
// its length from the worker, and no audio falls between two files.
TEST_F(Recording, PreparedCutsTakeTheBoundarysNameAndLoseNoAudio) {
  f.Set("FlatFilenames", "on");
  TSlotInfo &slot = Make();
  double now = NowDateTime();
  slot.LocalNow = [&] { return now; };
  const uint64_t start_bytes = slot.TotalBytes.load();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  tone->StartRealTime();
  std::vector<double> boundaries;
  for (int i = 0; i < 3; i++) {
    const double boundary = std::floor(now * 86400 + 10) / 86400;
    boundaries.push_back(boundary);
    slot.PrepareNextFile(boundary);
    // Made ahead: the file is claimed and its row entered before the cut.
    const std::string prepared = f.folder + "/" + BuildRelativeName(boundary, true, TSlotFormat::MP3);
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(prepared) && ReadRows(f.folder).size() == i + 2u; }, 5s));
    ASSERT_TRUE(HalfASecondMore());
    now = boundary + 0.2 / 86400;
    slot.NewFile();
    ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
    EXPECT_EQ(slot.GetCurrentFile(), prepared);
    int id = 0;
    float seconds = 0;
    slot.GetCurrentRecording(id, seconds);
    EXPECT_NE(id, 0);
  }
  ASSERT_TRUE(HalfASecondMore());
  tone->Stop();
  ASSERT_TRUE(tone->WaitConsumed(slot, start_bytes, 5s));
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));
  const uint64_t frames = tone->Frames();
  tone.reset();
  f.Destroy();  // its worker's row writes are done once it has gone

  auto rows = ReadRows(f.folder);
  ASSERT_EQ(rows.size(), 4u);
  double sum = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    const RecordingRow &row = rows[i];
    ASSERT_TRUE(row.duration) << row.filename;
    if (i > 0) {
      EXPECT_EQ(row.starttime, FormatTimestamp(boundaries[i - 1]));
    }
    sum += *row.duration;
    EXPECT_NEAR(DecodedSeconds(f.folder + "/" + row.filename), *row.duration, 1.0 / RATE) << row.filename;
  }
  EXPECT_NEAR(sum, static_cast<double>(frames) / RATE, 5 * 1e-6);
  EXPECT_EQ(f.LoggedCount("Encoding to file"), 4);
}

// A prepared file that the cut cannot take (a cut in another second, changed settings, a slot
// stopped meanwhile) goes back with its row: every file left has its row and every row its
// file.
TEST_F(Recording, APreparedFileThatDoesNotFitIsGivenBack) {
  f.Set("FlatFilenames", "on");
  TSlotInfo &slot = Make();
  double now = NowDateTime();
  slot.LocalNow = [&] { return now; };
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  struct Case {
    const char *what;
    std::function<void(double boundary)> cut;
  };
  const std::vector<Case> cases = {
      {"cut a second late",
       [&](double boundary) {
         now = boundary + 1.2 / 86400;
         slot.NewFile();
       }},
      {"bit rate changed",
       [&](double boundary) {
         slot.Bitrate = 64;
         now = boundary + 0.2 / 86400;
         slot.NewFile();
       }},
      {"stopped and started",
       [&](double boundary) {
         now = boundary - 1.0 / 86400;
         slot.SetEnabled(false);
         now = boundary + 0.2 / 86400;
         slot.SetEnabled(true);
       }},
  };
  for (const Case &c : cases) {
    const double boundary = std::floor(now * 86400 + 10) / 86400;
    slot.PrepareNextFile(boundary);
    c.cut(boundary);
    EXPECT_TRUE(slot.IsRecording()) << c.what << ": " << slot.GetErrorText();
  }
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));
  tone.reset();
  f.Destroy();

  std::set<std::string> files, named;
  for (const auto &entry : fs::directory_iterator(f.folder))
    if (entry.path().filename() != "Tessaret.db") files.insert(entry.path().filename());
  auto rows = ReadRows(f.folder);
  for (const RecordingRow &row : rows) {
    named.insert(row.filename);
    EXPECT_TRUE(row.duration) << row.filename;
  }
  EXPECT_EQ(files, named);
  EXPECT_EQ(rows.size(), 4u);
}

// A new folder from the settings cuts the file: the ended file's length goes into the row in
// the database of the folder it was written in, not into the row of the same number in the
// new folder's.
TEST_F(Recording, TheEndedFilesRowIsInTheFolderItWasWrittenIn) {
  TSlotInfo &slot = Make();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  Feed(0.5);
  const std::string other = f.dir / "other";
  {
    std::lock_guard g{slot.Lock};
    slot.Folder = other;
  }
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  Feed(0.25);
  auto first = ReadRows(f.folder);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].duration);
  EXPECT_NEAR(*first[0].duration, 0.5, 1e-4);
  auto second = ReadRows(other);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].duration);  // still being written
  slot.EndFile();
  second = ReadRows(other);
  ASSERT_TRUE(second[0].duration);
  EXPECT_NEAR(*second[0].duration, 0.25, 1e-4);
  ASSERT_TRUE(WaitForEncoders(10s));
}

TEST_F(Recording, ATakenNameGetsASuffix) {
  f.Set("FlatFilenames", "on");
  TSlotInfo &slot = Make();
  // The names of the next seconds exist already, as after the hour that repeats when
  // daylight-saving time ends; the "-2" of each as well.
  fs::create_directories(f.folder);
  const double now = NowDateTime();
  for (int s = 0; s < 4; s++) {
    std::string name = BuildRelativeName(now + s / 86400.0, true, TSlotFormat::MP3);
    WriteFileText(f.folder + "/" + name, "keep");
    WriteFileText(f.folder + "/" + WithNameSuffix(name, 2), "keep");
  }
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  const std::string file = slot.GetCurrentFile();
  EXPECT_EQ(file.substr(file.size() - 6), "-3.mp3") << file;
  slot.NewFile();  // within the same second as a rule: "-4", never the file just begun
  const std::string second = slot.GetCurrentFile();
  EXPECT_NE(second, file);
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));
  for (const auto &entry : fs::directory_iterator(f.folder)) {
    std::string name = entry.path().filename();
    if (name.find("-3.mp3") == std::string::npos && name != fs::path(second).filename() &&
        name != "Tessaret.db") {
      EXPECT_EQ(ReadFileText(entry.path()), "keep") << name;
    }
  }
  auto rows = ReadRows(f.folder);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(f.folder + "/" + rows[0].filename, file);
  EXPECT_EQ(f.folder + "/" + rows[1].filename, second);
}

TEST_F(Recording, EveryFormatInMonoAndStereoHasTheRightLength) {
  struct Case {
    const char *format;
    const char *mode;
    const char *bitrate;
    int channels;
    double tolerance;  // the codec's last frame
  };
  const Case cases[] = {
      {"mp3", "mono", "64", 1, 1.0 / RATE},         {"mp3", "stereo", "128", 2, 1.0 / RATE},
      {"mp3", "jointstereo", "128", 2, 1.0 / RATE}, {"mp2", "mono", "64", 1, 1152.0 / RATE},
      {"mp2", "stereo", "192", 2, 1152.0 / RATE},   {"ogg", "mono", "64", 1, 2048.0 / RATE},
      {"ogg", "stereo", "128", 2, 2048.0 / RATE},   {"wma", "mono", "48000", 1, 0.1},
      {"wma", "stereo", "128000", 2, 0.1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.mode);
    f.Set("Format", c.format);
    f.Set("Mode", c.mode);
    f.Set("Bitrate", c.bitrate);
    TSlotInfo &slot = Make();
    slot.NewFile();
    ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
    const std::string file = slot.GetCurrentFile();
    Feed(2.0);
    slot.EndFile();
    tone.reset();
    f.Destroy();
    ASSERT_TRUE(WaitForEncoders(10s));
    auto rows = ReadRows(f.folder);
    ASSERT_FALSE(rows.empty());
    ASSERT_TRUE(rows.back().duration);
    EXPECT_EQ(*rows.back().duration, 2.0);
    ProbeResult probe = Probe(file);
    EXPECT_EQ(probe.channels, c.channels);
    EXPECT_EQ(probe.rate, RATE);
    // One minute of mono is one minute of file: the same length as the stereo files.
    EXPECT_NEAR(DecodedSeconds(file), 2.0, c.tolerance);
  }
}

TEST_F(Recording, Mp2FilesKeepTheirLastSamples) {
  // twolame holds back the last 481 samples in its filter bank. A file of 0.7 s (30870
  // samples, 918 past a whole frame) lost them, unless the recorder flushes the encoder.
  f.Set("Format", "mp2");
  TSlotInfo &slot = Make();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  const std::string file = slot.GetCurrentFile();
  Feed(0.7);
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));
  const size_t delay = 481, samples = 30870;
  std::vector<int16_t> pcm = DecodeMono(file);
  ASSERT_GE(pcm.size(), delay + samples);
  // The tone lasts to the file's last recorded sample.
  int peak = 0;
  for (size_t i = delay + samples - 441; i < delay + samples; i++)
    peak = std::max(peak, std::abs(int{pcm[i]}));
  EXPECT_GT(peak, 8000);
}

TEST_F(Recording, StopEndsTheFileKeepsTheInputAndStartBeginsANewOne) {
  TSlotInfo &slot = Make();
  slot.NewFile();
  tone->StartRealTime();
  std::this_thread::sleep_for(500ms);
  const std::string first = slot.GetCurrentFile();
  slot.SetEnabled(false);
  EXPECT_FALSE(slot.IsRecording());
  EXPECT_FALSE(slot.Enabled);
  auto rows = ReadRows(f.folder);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].duration);
  // The meters go on moving: the input is still open.
  slot.PeakLeft = 0;
  EXPECT_TRUE(WaitUntil([&] { return slot.PeakLeft.load() > 0.4f; }, 2s));
  // Stopped: the controller's cut starts nothing.
  slot.NewFile();
  EXPECT_FALSE(slot.IsRecording());
  slot.SetEnabled(false);
  EXPECT_EQ(ReadRows(f.folder).size(), 1u);

  slot.SetEnabled(true);
  ASSERT_TRUE(slot.IsRecording());
  const std::string second = slot.GetCurrentFile();
  EXPECT_NE(second, first);
  // Starting a running slot does not cut its file.
  slot.SetEnabled(true);
  EXPECT_EQ(slot.GetCurrentFile(), second);
  EXPECT_EQ(ReadRows(f.folder).size(), 2u);
  tone->Stop();
}

// A folder may hold quotes, backslashes, blanks and other bytes: each encoder writes the file
// that its row and its placeholder name, and nothing anywhere else.
TEST_F(Recording, AwkwardFolderNamesReachEveryEncoderWhole) {
  const std::string folder = f.dir / "Radio \"One\" it's \\ $HOME \tCaf\xc3\xa9";
  f.folder = folder;
  f.Set("Folder", folder);
  f.Set("FlatFilenames", "on");
  for (const char *format : {"mp3", "mp2", "ogg"}) {
    SCOPED_TRACE(format);
    f.Set("Format", format);
    TSlotInfo &slot = Make();
    slot.NewFile();
    ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
    Feed(1.0);
    slot.EndFile();
    tone.reset();
    f.Destroy();
    ASSERT_TRUE(WaitForEncoders(10s));
    auto rows = ReadRows(folder);
    ASSERT_FALSE(rows.empty());
    EXPECT_GT(DecodedSeconds(BuildFullPath(folder, rows.back().filename)), 0.9);
  }
  // Only the three recordings and the index: nothing written under another name or folder.
  std::set<std::string> expected{"Tessaret.db"};
  for (const RecordingRow &row : ReadRows(folder)) expected.insert(row.filename);
  EXPECT_EQ(expected.size(), 4u);
  std::set<std::string> found;
  for (const auto &entry : fs::recursive_directory_iterator(f.dir.Path()))
    if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), folder).string());
  EXPECT_EQ(found, expected);
}

TEST_F(Recording, NoFileWithoutAnInput) {
  f.Set("Source", "None");
  TSlotInfo &slot = f.Make();
  slot.ErrorText = "earlier";
  slot.NewFile();
  EXPECT_FALSE(slot.IsRecording());
  EXPECT_EQ(slot.GetErrorText(), "earlier");
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_TRUE(f.LogLines().empty());
}

TEST_F(Recording, MissingEncoderProgram) {
  f.Set("EncoderFilename", f.dir / "no such encoder");
  TSlotInfo &slot = Make();
  slot.NewFile();
  EXPECT_FALSE(slot.IsRecording());
  EXPECT_EQ(slot.GetErrorText(), AudioErrorText(BASS_ERROR_FILEOPEN));
  EXPECT_EQ(slot.GetCurrentFile(), "");
  EXPECT_EQ(slot.CurrentRecordingId.load(), 0);
  // No log line, no row, and the name it had claimed is given back.
  EXPECT_TRUE(f.LogLines().empty());
  EXPECT_FALSE(fs::exists(f.folder + "/Tessaret.db"));
  for (const auto &entry : fs::recursive_directory_iterator(f.folder))
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  // A later attempt with a working encoder succeeds and clears the error.
  slot.EncoderFilename.clear();
  slot.NewFile();
  EXPECT_TRUE(slot.IsRecording());
  EXPECT_EQ(slot.GetErrorText(), "");
}

TEST_F(Recording, SnapshotAndCountersFollowTheFiles) {
  f.Set("SilenceThreshold", "-50");
  f.Set("SilenceAlarm", "20");
  f.Set("EncoderFilename", f.dir / "no such encoder");
  TSlotInfo &slot = Make();
  // Audio without a file is measured, never counted as encoded.
  Feed(0.25);
  slot.NewFile();
  SlotSnapshot s = slot.Snapshot(MsClock());
  EXPECT_TRUE(s.may_record && !s.recording);
  EXPECT_EQ(s.encoder_error, AudioErrorText(BASS_ERROR_FILEOPEN));
  EXPECT_EQ(slot.files_started.load(), 0u);

  slot.EncoderFilename.clear();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording());
  Feed(0.5);
  s = slot.Snapshot(slot.FileStartTick.load() + 2500);
  EXPECT_TRUE(s.recording);
  EXPECT_EQ(s.encoder_error, "");
  EXPECT_EQ(s.file_path, slot.GetCurrentFile());
  EXPECT_EQ(s.file_name, ReadRows(f.folder).at(0).filename);
  EXPECT_EQ(s.file_ms, 2500u);
  EXPECT_TRUE(s.silence_detection);
  EXPECT_EQ(s.silence_alarm, 20);
  // A stream slot whose stream is not connected: its file runs, its input does not.
  EXPECT_EQ(s.state, SlotState::NoInput);
  EXPECT_TRUE(s.input_error);
  EXPECT_EQ(slot.encoded_bytes.load(), static_cast<uint64_t>(0.5 * RATE) * 8);
  slot.NewFile();
  Feed(0.25);
  slot.EndFile();
  Feed(0.25);
  EXPECT_EQ(slot.encoded_bytes.load(), static_cast<uint64_t>(0.75 * RATE) * 8);
  EXPECT_EQ(slot.files_started.load(), 2u);
  s = slot.Snapshot(MsClock());
  EXPECT_EQ(s.file_name, "");
  EXPECT_EQ(s.file_ms, 0u);
}

TEST_F(Recording, SnapshotsFromAnotherThreadWhileFilesAreCut) {
  // The web server's threads take snapshots while the main thread cuts files and the pump
  // feeds them: each snapshot is one consistent picture (a file name only with a file).
  TSlotInfo &slot = Make();
  tone->StartRealTime();
  std::atomic<bool> done{false};
  std::atomic<int> taken{0}, inconsistent{0};
  std::thread reader([&] {
    while (!done.load()) {
      SlotSnapshot s = slot.Snapshot(MsClock());
      if (s.file_name.empty() != s.file_path.empty()) inconsistent++;
      taken++;
    }
  });
  for (int i = 0; i < 20; i++) {
    slot.NewFile();
    std::this_thread::sleep_for(20ms);
  }
  slot.EndFile();
  done = true;
  reader.join();
  tone->Stop();
  EXPECT_GT(taken.load(), 20);
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(slot.files_started.load(), 20u);
}

TEST_F(Recording, EncoderKilledMidFileIsNoticedWithinASecond) {
  for (bool audio_flows : {true, false}) {
    SCOPED_TRACE(audio_flows ? "audio flowing" : "no audio");
    f.Set("EncoderFilename", WrapperEncoder());
    TSlotInfo &slot = Make();
    slot.NewFile();
    ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
    const int id = slot.CurrentRecordingId.load();
    Feed(1.0);
    if (audio_flows) tone->StartRealTime();
    pid_t pid = EncoderPid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(slot.CheckEncoder());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    auto took = TicksUntilNoticed(5s);
    EXPECT_LT(took, 1500ms);
    tone->Stop();
    EXPECT_FALSE(slot.IsRecording());
    EXPECT_EQ(slot.GetCurrentFile(), "");
    EXPECT_GT(slot.EncoderFailureTick.load(), 0u);
    const std::string text = slot.GetErrorText();
    // The death is told as the death, not as a pipe that stopped taking audio.
    EXPECT_NE(text.find("encoder.sh\" was killed by signal 9"), std::string::npos) << text;
    EXPECT_TRUE(f.Logged("Slot 1: " + text));
    auto rows = ReadRows(f.folder);
    ASSERT_EQ(rows.back().id, id);
    ASSERT_TRUE(rows.back().duration);
    // The row holds what the program took before it died; the rest waits for the next file.
    ASSERT_TRUE(WaitForEncoders(10s));
    // (A program killed before its first frame leaves an empty file, which decodes to nothing.)
    const double decoded = DecodedSeconds(f.folder + "/" + rows.back().filename);
    EXPECT_NEAR(*rows.back().duration, std::max(decoded, 0.0), 0.15);
    EXPECT_TRUE(slot.AwaitingFile());
    // Nothing more to notice.
    EXPECT_FALSE(slot.CheckEncoder());
    tone.reset();
    f.Destroy();
    fs::remove(f.dir / "encoder.pid");
  }
}

TEST_F(Recording, KilledEncoderCostsNoAudio) {
  // The next file goes on from exactly where the dead program's file ends, as a decoder gives
  // it back: the two decoded and joined are one unbroken tone. Whether the controller's tick
  // notices the death first, or a cut at a boundary comes before that tick.
  struct Case {
    const char *format;
    const char *program;
    // Samples a decoder gives at the start of a finished file that are not input: Layer II
    // has no header to say its filter banks' delay, which every such file begins with.
    size_t lead_in;
  };
  const Case cases[] = {{"mp3", "lame", 0}, {"mp2", "twolame", 481}, {"ogg", "oggenc", 0}};
  // Each format twice: the tick first, then the cut first.
  for (size_t run = 0; run < 2 * std::size(cases); run++) {
    const Case &c = cases[run / 2];
    const bool cut_first = run % 2 == 1;
    SCOPED_TRACE(std::string(c.format) + (cut_first ? ", cut before the tick" : ", tick first"));
    f.Set("Format", c.format);
    f.Set("EncoderFilename", WrapperEncoder("", c.program));
    f.Set("FlatFilenames", "on");
    TSlotInfo &slot = Make();
    const uint64_t start_bytes = slot.TotalBytes.load();
    slot.NewFile();
    ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
    tone->StartRealTime();
    std::this_thread::sleep_for(1500ms);
    pid_t pid = EncoderPid();
    ASSERT_GT(pid, 0);
    fs::remove(f.dir / "encoder.pid");
    const uint64_t killed_ms = MsClock();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    const double kill_time = NowDateTime();

    if (cut_first) {
      // The engine knows the encoder has stopped; the cut comes before any tick has looked.
      ASSERT_TRUE(WaitUntil([&] { return BASS_Encode_IsActive(slot.Encoder.load()) == BASS_ACTIVE_STOPPED; }, 5s));
      slot.NewFile();
      EXPECT_TRUE(f.Logged("was killed by signal 9"));
    } else {
      // The controller's tick that notices the death starts the next file at once.
      TicksUntilNoticed(5s);
      EXPECT_TRUE(slot.AwaitingFile());
      slot.NewFile();
    }
    ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
    EXPECT_FALSE(slot.AwaitingFile());
    // How long that took is printed below, not held to a wall-clock ceiling that a loaded
    // machine overruns; encoder_kill_soak measures it on the real program.
    const auto restart_took = std::chrono::steady_clock::now() - killed;
    // The new file's clock starts where its audio does: where the dead file's ends, at the
    // death or before it (what the program had not yet written), to a block of the source.
    EXPECT_LE(slot.FileStartTick.load(), killed_ms + 10);
    EXPECT_GT(EncoderPid(), 0);

    std::this_thread::sleep_for(1500ms);
    tone->Stop();
    ASSERT_TRUE(tone->WaitConsumed(slot, start_bytes, 5s));
    slot.EndFile();
    ASSERT_TRUE(WaitForEncoders(10s));

    // The rows of this case are the last two in the shared folder.
    auto rows = ReadRows(f.folder);
    ASSERT_EQ(rows.size(), 2 * (run + 1));
    rows.erase(rows.begin(), rows.end() - 2);
    double row_sum = 0;
    std::vector<std::vector<int16_t>> decoded;
    for (size_t i = 0; i < rows.size(); i++) {
      const RecordingRow &row = rows[i];
      ASSERT_TRUE(row.duration) << row.filename;
      row_sum += *row.duration;
      int rate = 0;
      std::vector<int16_t> samples = DecodeToneFile(f.folder + "/" + row.filename, rate);
      // A program killed before its first page or frame reached the disk left nothing.
      if (samples.empty()) {
        EXPECT_EQ(*row.duration, 0.0) << row.filename;
        continue;
      }
      ASSERT_EQ(rate, RATE) << row.filename;
      if (i > 0) samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(c.lead_in));
      decoded.push_back(std::move(samples));
    }
    // The second file is named and dated after the moment its first audio was read, which is
    // the death, before the restart.
    EXPECT_LE(Parsed(rows[1].starttime), kill_time);
    // (The same second as the first file's when that one held nothing: it takes "-2".)
    const std::string name = BuildRelativeName(Parsed(rows[1].starttime), true, slot.Format);
    EXPECT_TRUE(rows[1].filename == name || rows[1].filename == WithNameSuffix(name, 2)) << rows[1].filename;
    // Together they hold all that the clocked source gave, once: no break where they join,
    // and the tone as long as the source played it, to its block of 10 ms.
    const double fed = static_cast<double>(tone->Frames()) / RATE;
    const ToneCheck check = CheckToneJoin(decoded, RATE);
    std::printf("killed %s: new file after %.0f ms; fed %.3f s, rows %.3f s, joined tone %.4f s\n", c.program,
                std::chrono::duration<double, std::milli>(restart_took).count(), fed, row_sum,
                check.ToneSeconds());
    EXPECT_TRUE(check.breaks.empty()) << Describe(check);
    EXPECT_NEAR(check.ToneSeconds(), fed, 0.01) << Describe(check);
    EXPECT_NEAR(row_sum, fed, 1.0 / RATE);
    EXPECT_FALSE(f.Logged("Lost"));
    tone.reset();
    f.Destroy();
    fs::remove(f.dir / "encoder.pid");
  }
}

TEST_F(Recording, AudioIsKeptForTheFileThatStartsLateUpToTheBound) {
  // An encoder that never starts while 90 seconds pass: the last 60 go into the file that
  // finally starts, the 30 before are logged as lost.
  f.Set("EncoderFilename", f.dir / "no such encoder");
  f.Set("FlatFilenames", "on");
  TSlotInfo &slot = Make();
  slot.NewFile();
  ASSERT_FALSE(slot.IsRecording());
  EXPECT_TRUE(slot.AwaitingFile());
  Feed(90.0);
  slot.EncoderFilename.clear();
  const double restart_time = NowDateTime();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  EXPECT_TRUE(f.Logged("Slot 1: Lost 30.0 seconds of audio while no encoder ran"));
  EXPECT_NEAR(slot.GetFileSeconds(), 60.0, 1e-6);
  Feed(0.5);
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(20s));

  auto rows = ReadRows(f.folder);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].duration);
  EXPECT_NEAR(*rows[0].duration, 60.5, 1e-6);
  const ToneCheck check = CheckToneFile(f.folder + "/" + rows[0].filename);
  EXPECT_TRUE(check.breaks.empty()) << Describe(check);
  EXPECT_NEAR(check.ToneSeconds(), 60.5, 0.2);
  // The kept minute began a minute of audio before the restart: name and row say so.
  EXPECT_NEAR(Parsed(rows[0].starttime), restart_time - 60.0 / 86400, 1.5 / 86400);
  EXPECT_EQ(rows[0].filename, BuildRelativeName(Parsed(rows[0].starttime), true, TSlotFormat::MP3));
}

TEST_F(Recording, KeptAudioGoesIntoAFileOfAnotherFormat) {
  // Kept for an MP3 file (16-bit), the audio goes into the WMA file that finally starts
  // (float), and back: the ring changes its samples and keeps what it held.
  f.Set("EncoderFilename", f.dir / "no such encoder");
  f.Set("FlatFilenames", "on");
  TSlotInfo &slot = Make();
  slot.NewFile();
  ASSERT_TRUE(slot.AwaitingFile());
  Feed(2.0);
  slot.Format = TSlotFormat::WMA;
  slot.Bitrate = 128000;
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  EXPECT_NEAR(slot.GetFileSeconds(), 2.0, 1e-6);
  Feed(1.0);
  slot.Format = TSlotFormat::MP3;
  slot.Bitrate = 128;
  slot.EncoderFilename.clear();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  Feed(1.0);
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));
  auto rows = ReadRows(f.folder);
  ASSERT_EQ(rows.size(), 2u);
  for (const RecordingRow &row : rows) {
    const ToneCheck check = CheckToneFile(f.folder + "/" + row.filename);
    EXPECT_TRUE(check.breaks.empty()) << row.filename << ": " << Describe(check);
    ASSERT_TRUE(row.duration);
  }
  EXPECT_EQ(*rows[0].duration, 3.0);
  EXPECT_EQ(*rows[1].duration, 1.0);
  EXPECT_FALSE(f.Logged("Lost"));
}

TEST_F(Recording, StopDropsTheKeptAudioAndSaysHowMuch) {
  f.Set("EncoderFilename", f.dir / "no such encoder");
  TSlotInfo &slot = Make();
  slot.NewFile();
  Feed(2.0);
  slot.SetEnabled(false);
  EXPECT_FALSE(slot.AwaitingFile());
  EXPECT_TRUE(f.Logged("Slot 1: Lost 2.0 seconds of audio while no encoder ran"));
  // Started again with a working encoder: nothing of before the stop comes back.
  slot.EncoderFilename.clear();
  slot.SetEnabled(true);
  ASSERT_TRUE(slot.IsRecording());
  EXPECT_EQ(slot.GetFileSeconds(), 0.0f);
}

TEST_F(Recording, EncoderEndingWithAnExitCode) {
  // Reads a little of its input, then gives up as a broken encoder would.
  std::string path = f.dir / "encoder.sh";
  WriteFileText(path, "#!/bin/sh\nhead -c 100000 > /dev/null\nexit 3\n");
  fs::permissions(path, fs::perms::owner_all);
  f.Set("EncoderFilename", path);
  TSlotInfo &slot = Make();
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording());
  tone->StartRealTime();
  TicksUntilNoticed(5s);
  tone->Stop();
  EXPECT_FALSE(slot.IsRecording());
  const std::string text = slot.GetErrorText();
  EXPECT_NE(text.find("encoder.sh"), std::string::npos) << text;
  EXPECT_NE(text.find("3"), std::string::npos) << text;
}

TEST_F(Recording, FullDiskIsReportedOncePerFile) {
  TSlotInfo &slot = Make();
  int64_t free_bytes = int64_t{1} << 30;
  slot.FreeSpaceQuery = [&](const std::string &) { return free_bytes; };
  slot.NewFile();
  EXPECT_FALSE(slot.CheckEncoder());
  EXPECT_EQ(slot.GetErrorText(), "");
  free_bytes = 1000;
  const std::string file = slot.GetCurrentFile();
  EXPECT_FALSE(slot.CheckEncoder());
  EXPECT_FALSE(slot.CheckEncoder());
  // The file goes on (the encoder keeps its place until cleanup makes room).
  EXPECT_TRUE(slot.IsRecording());
  EXPECT_EQ(slot.GetErrorText(), "Disk full, cannot write " + file);
  int count = 0;
  for (const std::string &line : f.LogLines()) count += line == "Slot 1: Disk full, cannot write " + file;
  EXPECT_EQ(count, 1);
  free_bytes = int64_t{1} << 30;
  slot.NewFile();
  EXPECT_EQ(slot.GetErrorText(), "");
}

TEST_F(Recording, RecordDelayShiftsFileAndMeters) {
  f.Set("RecordDelay", "5");
  f.Set("SilenceThreshold", "-50");
  TSlotInfo &slot = Make();
  slot.NewFile();
  slot.LastSoundTick = 1;
  // Three seconds of tone: the delay line still gives silence.
  Feed(3.0);
  EXPECT_EQ(slot.PeakLeft.load(), 0.0f);
  EXPECT_EQ(slot.LastSoundTick.load(), 1u);
  // After five seconds of input the tone comes out.
  Feed(3.0);
  EXPECT_GT(slot.PeakLeft.load(), 0.4f);
  EXPECT_GT(slot.LastSoundTick.load(), 1u);
  const std::string file = slot.GetCurrentFile();
  slot.EndFile();
  ASSERT_TRUE(WaitForEncoders(10s));
  std::vector<int16_t> samples = DecodeMono(file);
  ASSERT_EQ(samples.size(), static_cast<size_t>(6 * RATE));
  auto peak = [&](double from, double to) {
    int p = 0;
    for (size_t i = static_cast<size_t>(from * RATE); i < static_cast<size_t>(to * RATE); i++)
      p = std::max(p, std::abs(static_cast<int>(samples[i])));
    return p;
  };
  EXPECT_LT(peak(0, 4.98), 100);  // the encoder's own noise at most
  EXPECT_GT(peak(5.02, 6.0), 10000);
}

// A delay above the delay line's minute records with that minute, not with none, and the
// log says so once; the setting itself is kept as the user wrote it.
TEST_F(Recording, RecordDelayAboveTheLimitRecordsWithTheLongestDelay) {
  f.Set("RecordDelay", "3600");
  f.Set("SilenceThreshold", "-50");
  TSlotInfo &slot = Make();
  slot.OpenInput();
  slot.OpenInput();
  int notes = 0;
  for (const std::string &line : f.LogLines())
    notes += line.find("Record delay limited to 60 seconds") != std::string::npos;
  EXPECT_EQ(notes, 1);
  Feed(59.5);
  EXPECT_EQ(slot.PeakLeft.load(), 0.0f);
  Feed(1.0);
  EXPECT_GT(slot.PeakLeft.load(), 0.4f);
  tone.reset();
  f.Destroy();
  EXPECT_EQ(f.ini->ReadString("Slot0", "RecordDelay", ""), "3600");
}

TEST_F(Recording, DestructionEndsTheFileAndWritesTheSection) {
  TSlotInfo &slot = Make();
  slot.NewFile();
  Feed(0.5);
  f.Destroy();
  auto rows = ReadRows(f.folder);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].duration);
  EXPECT_EQ(*rows[0].duration, 0.5);
  EXPECT_TRUE(f.ini->HasKey("Slot0", "CleanupSpace"));
  EXPECT_EQ(f.ini->ReadString("Slot0", "Source", ""), "Stream");
}

}  // namespace
