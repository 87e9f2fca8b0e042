// The index database: its file and schema, the rows of files, and the errors that must
// never stop a recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "SlotTestSupport.h"
#include "base/Sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int RATE = 44100;

// A slot that records whatever its mixer gets: an unconnected stream input records as
// soon as it may, so no audio server is needed.
class Database : public ::testing::Test {
 protected:
  TSlotInfo &Make() {
    f.Set("Source", "Stream");
    f.Set("Samplerate", std::to_string(RATE));
    return f.Make();
  }
  SlotFixture f;
};

TEST_F(Database, OpenCreatesFolderFileAndTable) {
  f.folder = f.dir / "a/b/rec";
  f.Set("Folder", f.folder);
  TSlotInfo &slot = Make();
  {
    SqliteDb db = slot.OpenDatabase();
    SqliteStatement schema(db, "SELECT sql FROM sqlite_master WHERE name='recordings'");
    ASSERT_TRUE(schema.Step());
    EXPECT_EQ(schema.ColumnText(0),
              "CREATE TABLE recordings (id INTEGER PRIMARY KEY AUTOINCREMENT, starttime TIMESTAMP NOT NULL, "
              "duration REAL DEFAULT NULL, filename VARCHAR NOT NULL)");
  }
  EXPECT_TRUE(fs::exists(f.folder + "/Tessaret.db"));
  // Opening again keeps the table and its rows.
  slot.OpenDatabase().Exec(
      "INSERT INTO recordings (starttime, filename) VALUES ('2024-01-31 14:00:00', 'x')");
  EXPECT_EQ(ReadRows(f.folder).size(), 1u);
  slot.OpenDatabase();
  EXPECT_EQ(ReadRows(f.folder).size(), 1u);
}

TEST_F(Database, AFileGetsItsRowAndThenItsDuration) {
  TSlotInfo &slot = Make();
  ToneFeeder tone(slot, RATE);
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording()) << slot.GetErrorText();
  auto rows = ReadRows(f.folder);
  ASSERT_EQ(rows.size(), 1u);
  const RecordingRow &row = rows[0];
  EXPECT_EQ(row.id, slot.CurrentRecordingId.load());
  EXPECT_TRUE(std::regex_match(row.starttime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << row.starttime;
  EXPECT_FALSE(row.duration);
  EXPECT_TRUE(
      std::regex_match(row.filename, std::regex(R"(\d{4}/\d\d/\d\d/\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.mp3)")))
      << row.filename;
  EXPECT_EQ(slot.GetCurrentFile(), f.folder + "/" + row.filename);
  EXPECT_TRUE(f.Logged("Slot 1: Encoding to file " + f.folder + "/" + row.filename));
  EXPECT_EQ(slot.GetErrorText(), "");
  // The cue sheet begins with the file.
  EXPECT_EQ(slot.CueLines,
            std::vector<std::string>{"FILE \"" + fs::path(row.filename).filename().string() + "\" MP3"});

  const uint64_t start = slot.TotalBytes.load();
  tone.Push(RATE * 3 / 2);
  ASSERT_TRUE(tone.WaitConsumed(slot, start, 5s));
  EXPECT_FLOAT_EQ(slot.GetFileSeconds(), 1.5f);
  slot.EndFile();
  EXPECT_FALSE(slot.IsRecording());
  EXPECT_EQ(slot.CurrentRecordingId.load(), 0);
  EXPECT_EQ(slot.GetFileSeconds(), 0.0f);
  EXPECT_TRUE(slot.CueLines.empty());
  EXPECT_EQ(slot.CueTrackCount, 0);
  rows = ReadRows(f.folder);
  ASSERT_TRUE(rows[0].duration);
  EXPECT_EQ(*rows[0].duration, 1.5);
}

TEST_F(Database, DamagedOrUnopenableDatabaseNeverStopsTheRecording) {
  TSlotInfo &slot = Make();
  fs::create_directories(f.folder);
  const std::string db_path = f.folder + "/Tessaret.db";
  WriteFileText(db_path, std::string(4096, 'x'));
  slot.NewFile();
  EXPECT_TRUE(slot.IsRecording());
  EXPECT_EQ(slot.CurrentRecordingId.load(), 0);
  EXPECT_TRUE(fs::exists(slot.GetCurrentFile()));
  EXPECT_TRUE(f.Logged("Slot 1: Error updating database: file is not a database (" + db_path + ")"));

  // A database path that cannot be opened at all (a folder is in its place).
  fs::remove(db_path);
  fs::create_directory(db_path);
  slot.NewFile();
  EXPECT_TRUE(slot.IsRecording());
  EXPECT_TRUE(f.Logged("Slot 1: Error updating database: unable to open database file (" + db_path + ")"));

  // Once the database can be made again, files get their rows; ids start at 1.
  fs::remove(db_path);
  slot.NewFile();
  ASSERT_TRUE(slot.IsRecording());
  EXPECT_EQ(slot.CurrentRecordingId.load(), 1);
  slot.EndFile();
  auto rows = ReadRows(f.folder);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].duration);
}

TEST_F(Database, FolderThatCannotBeCreated) {
  WriteFileText(f.dir / "plain", "");
  f.folder = f.dir / "plain/rec";
  f.Set("Folder", f.folder);
  TSlotInfo &slot = Make();
  slot.NewFile();
  EXPECT_FALSE(slot.IsRecording());
  const std::string expected = "Cannot create folder " + f.folder;
  EXPECT_EQ(slot.GetErrorText().rfind(expected, 0), 0u) << slot.GetErrorText();
  EXPECT_NE(slot.GetErrorText().find("Not a directory"), std::string::npos);
  EXPECT_TRUE(f.Logged("Slot 1: " + expected));
  EXPECT_THROW(slot.OpenDatabase(), std::exception);
  // The next attempt fails the same way, and nothing breaks.
  slot.NewFile();
  EXPECT_FALSE(slot.IsRecording());
}

TEST_F(Database, WaitsForAnotherConnectionInsteadOfFailing) {
  TSlotInfo &slot = Make();
  slot.OpenDatabase();
  SqliteDb other(f.folder + "/Tessaret.db");
  other.Exec("BEGIN EXCLUSIVE");
  std::thread release([&] {
    std::this_thread::sleep_for(700ms);
    other.Exec("COMMIT");
  });
  slot.NewFile();
  release.join();
  EXPECT_NE(slot.CurrentRecordingId.load(), 0);
  EXPECT_FALSE(f.Logged("Error updating database"));
}

// The row of an ended file stays the current recording, with its final length, until its
// duration is in the row: the web service never sees it as neither current nor ended, even
// while the duration waits for another connection.
TEST_F(Database, AnEndedFileStaysCurrentUntilItsDurationIsWritten) {
  TSlotInfo &slot = Make();
  ToneFeeder tone(slot, RATE);
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "cut");
    slot.Enabled = true;
    slot.NewFile();
    ASSERT_TRUE(slot.IsRecording());
    const int id = slot.CurrentRecordingId.load();
    const std::string first = slot.GetCurrentFile();
    const uint64_t start = slot.TotalBytes.load();
    tone.Push(RATE / 2);
    ASSERT_TRUE(WaitUntil([&] { return slot.TotalBytes.load() - start >= RATE / 2 * 8; }, 5s));
    SqliteDb other(f.folder + "/Tessaret.db");
    other.Exec("BEGIN IMMEDIATE");
    std::thread cut([&] { stop ? slot.SetEnabled(false) : slot.NewFile(); });
    // The old encoder is detached and the duration waits for the other connection.
    ASSERT_TRUE(WaitUntil([&] { return slot.GetCurrentFile() != first; }, 5s));
    int current = 0;
    float seconds = 0;
    slot.GetCurrentRecording(current, seconds);
    EXPECT_EQ(current, id);
    EXPECT_FLOAT_EQ(seconds, 0.5f);
    EXPECT_EQ(ReadRows(f.folder).back().id, id);  // no new row yet
    other.Exec("COMMIT");
    cut.join();
    auto rows = ReadRows(f.folder);
    ASSERT_TRUE(rows[static_cast<size_t>(id - 1)].duration);
    EXPECT_EQ(*rows[static_cast<size_t>(id - 1)].duration, 0.5);
    slot.GetCurrentRecording(current, seconds);
    EXPECT_EQ(current, stop ? 0 : rows.back().id);
    EXPECT_FALSE(f.Logged("Error updating database"));
  }
}

TEST_F(Database, DeletedDatabaseIsMadeAgain) {
  TSlotInfo &slot = Make();
  slot.NewFile();
  slot.NewFile();
  EXPECT_EQ(slot.CurrentRecordingId.load(), 2);
  fs::remove(f.folder + "/Tessaret.db");
  slot.NewFile();
  // The ended file's row went with the old database; the new file starts at id 1.
  EXPECT_EQ(slot.CurrentRecordingId.load(), 1);
  EXPECT_FALSE(f.Logged("Error updating database"));
}

}  // namespace
