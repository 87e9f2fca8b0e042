// Storage cleanup by age and by space, on a real index database and real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "SlotTestSupport.h"
#include "audio/EncoderStatus.h"
#include "base/DateTime.h"
#include "base/Sqlite.h"
#include "slots/FileBeingWritten.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t GIB = int64_t{1024} * 1024 * 1024;

class Cleanup : public ::testing::Test {
 protected:
  TSlotInfo &Make() {
    TSlotInfo &slot = f.Make();
    slot.FreeSpaceQuery = [this](const std::string &folder) {
      queried = folder;
      return free_bytes;
    };
    return slot;
  }
  // Enters a recording started `days_ago` days ago; creates its file unless told not to.
  int64_t Add(const std::string &filename, double days_ago, bool create_file = true) {
    SqliteDb db = f.Slot().OpenDatabase();
    SqliteStatement insert(db, "INSERT INTO recordings (starttime, duration, filename) VALUES (?,?,?)");
    insert.Bind(1, FormatTimestamp(NowDateTime() - days_ago));
    insert.Bind(2, 3600.0);
    insert.Bind(3, filename);
    insert.Run();
    if (create_file) {
      fs::create_directories(fs::path(Path(filename)).parent_path());
      WriteFileText(Path(filename), "audio");
    }
    SqliteStatement last(db, "SELECT last_insert_rowid()");
    last.Step();
    return last.ColumnInt(0);
  }
  std::string Path(const std::string &filename) const { return f.folder + "/" + filename; }
  std::vector<std::string> Rows() const {
    std::vector<std::string> names;
    for (const RecordingRow &row : ReadRows(f.folder)) names.push_back(row.filename);
    return names;
  }

  SlotFixture f;
  int64_t free_bytes = 0;
  std::string queried;
};

using Names = std::vector<std::string>;

TEST_F(Cleanup, ByAgeRemovesOldFilesAndTheirEmptyFolders) {
  f.Set("CleanupDays", "365");
  Make();
  Add("2020/01/31/2020-01-31-14-00-00.mp3", 400);
  Add("2020/02/01/2020-02-01-10-00-00.mp3", 399);
  Add("2020/02/02/2020-02-02-10-00-00.mp3", 398, false);  // deleted by hand
  Add("2021/06/01/2021-06-01-10-00-00.mp3", 10);          // young: stays
  f.Slot().CleanupByAge();

  EXPECT_EQ(Rows(), Names{"2021/06/01/2021-06-01-10-00-00.mp3"});
  // The days, then the months, then the year went; Folder stays with its database.
  EXPECT_FALSE(fs::exists(f.folder + "/2020"));
  EXPECT_TRUE(fs::exists(f.folder + "/Tessaret.db"));
  EXPECT_TRUE(fs::exists(Path("2021/06/01/2021-06-01-10-00-00.mp3")));
  EXPECT_TRUE(f.Logged("Slot 1: Deleted " + Path("2020/01/31/2020-01-31-14-00-00.mp3")));
  EXPECT_TRUE(f.Logged("Slot 1: Deleted " + Path("2020/02/01/2020-02-01-10-00-00.mp3")));
  EXPECT_TRUE(f.Logged("Slot 1: Warning: File was missing, deleted from database: " +
                       Path("2020/02/02/2020-02-02-10-00-00.mp3")));
}

TEST_F(Cleanup, ByAgeKeepsFoldersThatStillHoldFiles) {
  f.Set("CleanupDays", "30");
  Make();
  Add("2020/01/30/2020-01-30-14-00-00.mp3", 40);
  Add("2020/01/31/2020-01-31-14-00-00.mp3", 20);
  f.Slot().CleanupByAge();
  EXPECT_FALSE(fs::exists(f.folder + "/2020/01/30"));
  EXPECT_TRUE(fs::exists(Path("2020/01/31/2020-01-31-14-00-00.mp3")));
}

TEST_F(Cleanup, ByAgeTriesEveryRowAndKeepsTheUndeletable) {
  f.Set("CleanupDays", "1");
  f.Set("FlatFilenames", "on");
  Make();
  Add("a.mp3", 5);
  // A non-empty folder where the file should be: unlink fails with EISDIR (also as root).
  Add("stuck.mp3", 4, false);
  fs::create_directories(Path("stuck.mp3"));
  WriteFileText(Path("stuck.mp3") + "/x", "");
  Add("b.mp3", 3);
  f.Slot().CleanupByAge();
  EXPECT_EQ(Rows(), Names{"stuck.mp3"});
  EXPECT_TRUE(
      f.Logged("Slot 1: Error deleting " + Path("stuck.mp3") + ": Error code " + std::to_string(EISDIR)));
}

TEST_F(Cleanup, ByAgeOffOrYoung) {
  f.Set("CleanupDaysEnabled", "off");
  f.Set("CleanupDays", "1");
  Make();
  Add("a.mp3", 5);
  f.Slot().CleanupByAge();
  EXPECT_EQ(Rows().size(), 1u);
  f.Slot().CleanupDaysEnabled = true;
  f.Slot().CleanupDays = 10;
  f.Slot().CleanupByAge();
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(f.LogLines().empty());
}

TEST_F(Cleanup, BySpaceDeletesOneRecordingPerCallOldestFirst) {
  f.Set("CleanupSpace", "5");
  Make();
  Add("2020/01/02/b.mp3", 9);
  Add("2020/01/01/a.mp3", 10);  // younger id: order is by id, not by time
  Add("2020/01/03/c.mp3", 8);
  free_bytes = 5 * GIB - 100 * 1024 * 1024;  // 4.9 GiB

  EXPECT_TRUE(f.Slot().CleanupBySpace());
  EXPECT_EQ(queried, f.folder);
  EXPECT_EQ(Rows(), (Names{"2020/01/01/a.mp3", "2020/01/03/c.mp3"}));
  EXPECT_FALSE(fs::exists(f.folder + "/2020/01/02"));
  EXPECT_TRUE(f.Slot().CleanupBySpace());
  EXPECT_EQ(Rows(), Names{"2020/01/03/c.mp3"});

  // Enough space: nothing more.
  free_bytes = 5 * GIB;
  EXPECT_FALSE(f.Slot().CleanupBySpace());
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(Cleanup, BySpaceMissingFileCountsAndUndeletableIsSkipped) {
  f.Set("FlatFilenames", "on");
  Make();
  free_bytes = 0;
  Add("gone.mp3", 3, false);
  Add("stuck.mp3", 2, false);
  fs::create_directories(Path("stuck.mp3") + "/x");
  Add("c.mp3", 1);

  // The missing file's row goes; that counts as a deletion although no space was freed.
  EXPECT_TRUE(f.Slot().CleanupBySpace());
  EXPECT_EQ(Rows(), (Names{"stuck.mp3", "c.mp3"}));
  EXPECT_TRUE(f.Logged("Warning: File was missing, deleted from database: " + Path("gone.mp3")));
  // The undeletable one is skipped in the same call; the next-oldest goes.
  EXPECT_TRUE(f.Slot().CleanupBySpace());
  EXPECT_EQ(Rows(), Names{"stuck.mp3"});
  EXPECT_TRUE(f.Logged("Error deleting " + Path("stuck.mp3") + ": Error code " + std::to_string(EISDIR)));
  // Nothing left that can go.
  EXPECT_FALSE(f.Slot().CleanupBySpace());
}

TEST_F(Cleanup, BySpaceNeedsAnAbsoluteFolderAWorkingQueryAndTheSwitch) {
  Make();
  Add("a.mp3", 1);
  free_bytes = -1;  // the query failed
  EXPECT_FALSE(f.Slot().CleanupBySpace());
  free_bytes = 0;
  f.Slot().CleanupSpaceEnabled = false;
  EXPECT_FALSE(f.Slot().CleanupBySpace());
  f.Slot().CleanupSpaceEnabled = true;
  f.Slot().Folder = "relative/rec";
  queried.clear();
  EXPECT_FALSE(f.Slot().CleanupBySpace());
  EXPECT_TRUE(queried.empty());
  f.Slot().Folder = f.folder;
  EXPECT_TRUE(f.Slot().CleanupBySpace());
}

TEST_F(Cleanup, NeverTheFileBeingWritten) {
  f.Set("CleanupDays", "0");
  f.Set("FlatFilenames", "on");
  Make();
  int64_t id = Add("current.mp3", 1);
  f.Slot().CurrentRecordingId = static_cast<int>(id);
  f.Slot().CleanupByAge();
  free_bytes = 0;
  EXPECT_FALSE(f.Slot().CleanupBySpace());
  EXPECT_EQ(Rows(), Names{"current.mp3"});
  EXPECT_TRUE(fs::exists(Path("current.mp3")));
  f.Slot().CurrentRecordingId = 0;
}

// Slots that share a folder share its database: a cleanup of one never deletes the file
// another slot is writing, whichever spelling of the folder (or link to it) that slot uses.
// A listed file deleted before its encoder opened it (its folder removed, say) keeps its
// identity: a file made later is never taken for it, so the cleanup still deletes that one.
TEST(FilesBeingWritten, ADeletedFileLendsItsIdentityToNoOtherFile) {
  TempDir dir;
  for (int i = 0; i < 50; i++) {
    const std::string listed = dir / ("listed" + std::to_string(i));
    WriteFileText(listed, "");
    FileBeingWritten entry(listed);
    ASSERT_TRUE(entry.Entered());
    ASSERT_TRUE(IsFileBeingWritten(listed));
    fs::remove(listed);
    const std::string later = dir / ("later" + std::to_string(i));
    WriteFileText(later, "audio");
    EXPECT_FALSE(IsFileBeingWritten(later)) << i;
    fs::remove(later);
  }
}

TEST_F(Cleanup, NeverAFileAnotherSlotIsWriting) {
  f.Set("CleanupDays", "0");
  f.Set("FlatFilenames", "on");
  Make();
  fs::create_directories(f.folder);
  fs::create_directory_symlink(f.folder, f.dir / "link");
  for (const std::string &other_folder : {f.folder, f.folder + "/", f.dir / "link"}) {
    SCOPED_TRACE(other_folder);
    f.ini->WriteString("Slot1", "Folder", other_folder);
    f.ini->WriteString("Slot1", "Source", "Stream");
    f.ini->WriteString("Slot1", "FlatFilenames", "on");
    f.ini->WriteString("Slot1", "CleanupDaysEnabled", "off");
    auto other = std::make_unique<TSlotInfo>(*f.ini, 1);
    other->NewFile();
    ASSERT_TRUE(other->IsRecording()) << other->GetErrorText();
    const std::string file = other->GetCurrentFile();
    const int id = other->CurrentRecordingId.load();
    {
      // Old enough for the age limit, and the oldest row for the space cleanup.
      SqliteDb db = f.Slot().OpenDatabase();
      SqliteStatement age(db, "UPDATE recordings SET starttime=? WHERE id=?");
      age.Bind(1, FormatTimestamp(NowDateTime() - 2));
      age.Bind(2, static_cast<int64_t>(id));
      age.Run();
    }
    Add("older.mp3", 3);
    f.Slot().CleanupByAge();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(Path("older.mp3")));  // the cleanup ran
    free_bytes = 0;
    Add("older.mp3", 3);
    EXPECT_TRUE(f.Slot().CleanupBySpace());
    EXPECT_FALSE(fs::exists(Path("older.mp3")));
    EXPECT_FALSE(f.Slot().CleanupBySpace());
    EXPECT_TRUE(fs::exists(file));
    auto rows = ReadRows(f.folder);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().filename, fs::path(file).filename().string());
    // Once that slot has ended its file and its encoder has finished it (in the background,
    // protected until then), it is an old recording like any other.
    other->EndFile();
    ASSERT_TRUE(WaitUntil([] { return EncodersAtWork() == 0; }, std::chrono::seconds(20)));
    f.Slot().CleanupByAge();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(ReadRows(f.folder).empty());
    other.reset();
  }
}

TEST_F(Cleanup, DatabaseErrorsEndTheCleanupWithALogLine) {
  f.Set("CleanupDays", "0");
  Make();
  fs::create_directories(f.folder);
  WriteFileText(f.folder + "/Tessaret.db", std::string(4096, 'x'));
  free_bytes = 0;
  f.Slot().CleanupByAge();
  EXPECT_FALSE(f.Slot().CleanupBySpace());
  EXPECT_TRUE(
      f.Logged("Slot 1: Error updating database: file is not a database (" + f.folder + "/Tessaret.db)"));
}

TEST(FreeBytesAvailable, RealVolume) {
  TempDir dir;
  EXPECT_GT(FreeBytesAvailable(dir.Path()), 0);
  EXPECT_EQ(FreeBytesAvailable(dir / "missing"), -1);
}

}  // namespace
