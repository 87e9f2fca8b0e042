// The slot's index database: one connection per operation, statements with positional
// parameters.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "audio/RecordedLength.h"
#include "base/DateTime.h"
#include "base/Paths.h"
#include "base/RecordingsDatabase.h"
#include "base/ScopeExit.h"
#include "base/Sqlite.h"
#include "slots/FileBeingWritten.h"
#include "slots/RecordingFiles.h"
#include "slots/TSlotInfo.h"

namespace {

constexpr const char *INSERT_RECORDING = "INSERT INTO recordings (starttime, filename) VALUES (?,?)";
constexpr const char *LAST_ID = "SELECT last_insert_rowid()";
constexpr const char *UPDATE_DURATION = "UPDATE recordings SET duration=? WHERE id=?";
constexpr const char *DELETE_ROW = "DELETE FROM recordings WHERE id=?";
constexpr const char *SELECT_WITHOUT_DURATION =
    "SELECT id, filename FROM recordings WHERE duration IS NULL ORDER BY id";
// Only a row that is still without a length takes the measured one: a slot that shares the
// folder may have measured it, or its own slot ended it, meanwhile.
constexpr const char *REPAIR_DURATION = "UPDATE recordings SET duration=? WHERE id=? AND duration IS NULL";

}  // namespace

SqliteDb TSlotInfo::OpenDatabase() const { return OpenRecordingsDatabase(GetFolder()); }

int TSlotInfo::InsertRow(const std::string &folder, const std::string &relative_name, double start_time,
                         std::string &error) noexcept {
  try {
    SqliteDb db = OpenRecordingsDatabase(folder);
    SqliteStatement insert(db, INSERT_RECORDING);
    insert.Bind(1, FormatTimestamp(start_time));
    insert.Bind(2, relative_name);
    insert.Run();
    SqliteStatement last(db, LAST_ID);
    return last.Step() ? static_cast<int>(last.ColumnInt(0)) : 0;
  } catch (const std::exception &e) {
    error = e.what();
  }
  return 0;
}

int TSlotInfo::InsertRecording(const std::string &relative_name, double start_time) noexcept {
  std::string error;
  const int id = InsertRow(GetFolder(), relative_name, start_time, error);
  if (!error.empty()) Log("Error updating database: " + error);
  return id;
}

std::string TSlotInfo::DeleteRow(const std::string &folder, int id) noexcept {
  try {
    SqliteDb db = OpenRecordingsDatabase(folder);
    SqliteStatement del(db, DELETE_ROW);
    del.Bind(1, static_cast<int64_t>(id));
    del.Run();
    return {};
  } catch (const std::exception &e) {
    return e.what();
  }
}

std::string TSlotInfo::WriteDuration(const EndedFile &ended) const noexcept {
  try {
    SqliteDb db = OpenRecordingsDatabase(ended.folder);
    SqliteStatement update(db, UPDATE_DURATION);
    // The duration is kept in single precision, as it always was.
    update.Bind(1, static_cast<double>(static_cast<float>(BytesToSeconds(ended.bytes))));
    update.Bind(2, static_cast<int64_t>(ended.recording_id));
    update.Run();
    return {};
  } catch (const std::exception &e) {
    return e.what();
  }
}

void TSlotInfo::FinishEndedFile(const EndedFile &ended) noexcept {
  if (ended.recording_id == 0) return;
  // Only once the duration is in the row does the row stop being the current recording.
  ScopeExit done{[&] {
    std::lock_guard g{Lock};
    if (CurrentRecordingId.load() == ended.recording_id) CurrentRecordingId = 0;
    EndedFilePending = false;
  }};
  const std::string error = WriteDuration(ended);
  if (!error.empty()) Log("Error updating database: " + error);
}

void TSlotInfo::FinishEndedFileLater(EndedFile ended) noexcept {
  if (ended.recording_id == 0) return;
  try {
    if (Worker) {
      Worker->Post([this, ended] {
        const std::string error = WriteDuration(ended);
        if (!error.empty()) PostLog("Error updating database: " + error);
      });
      return;
    }
  } catch (...) {
    // No job could be posted: written here.
  }
  const std::string error = WriteDuration(ended);
  if (!error.empty()) Log("Error updating database: " + error);
}

void TSlotInfo::RepairThreadProc(void *data) {
  static_cast<TSlotInfo *>(data)->RepairIndex(*TSimpleThread::Current());
}

void TSlotInfo::RepairIndex(const TSimpleThread &thread) noexcept {
  try {
    const std::string folder = GetFolder();
    // No index yet: nothing to repair, and nothing is created for it.
    struct stat st {};
    if (::stat((IncludeTrailingDelimiter(folder) + "Tessaret.db").c_str(), &st) != 0) return;
    struct Row {
      int64_t id;
      std::string filename;
    };
    std::vector<Row> rows;
    {
      SqliteDb db = OpenDatabase();
      SqliteStatement select(db, SELECT_WITHOUT_DURATION);
      while (select.Step()) rows.push_back({select.ColumnInt(0), select.ColumnText(1)});
    }
    for (const Row &row : rows) {
      if (thread.Terminated()) return;
      const std::string path = BuildFullPath(folder, row.filename);
      // A file being written (by this slot or one sharing the folder) gets its length when
      // it ends; a missing file's row is the cleanup's to remove.
      if (row.id == CurrentRecordingId.load() || IsFileBeingWritten(path)) continue;
      if (::stat(path.c_str(), &st) != 0) continue;
      double seconds = 0;
      // An encoder killed before it wrote anything leaves an empty file.
      if (st.st_size > 0) {
        try {
          seconds = MeasureRecordedSeconds(path, [&] { return thread.Terminated(); });
        } catch (const std::exception &e) {
          if (thread.Terminated()) return;
          PostLog(std::string("Cannot measure the length of a recording: ") + e.what());
          continue;
        }
      }
      SqliteDb db = OpenDatabase();
      SqliteStatement update(db, REPAIR_DURATION);
      // Kept in single precision, as every duration.
      update.Bind(1, static_cast<double>(static_cast<float>(seconds)));
      update.Bind(2, row.id);
      update.Run();
      if (db.Changes() != 1) continue;
      char length[32];
      std::snprintf(length, sizeof length, "%.1f", seconds);
      PostLog("Length of " + path + " measured from the file after an abnormal end: " + length + " seconds");
    }
  } catch (const std::exception &e) {
    PostLog(std::string("Error updating database: ") + e.what());
  }
}
