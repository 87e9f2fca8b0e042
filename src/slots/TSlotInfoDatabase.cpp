// The slot's index database: one connection per operation, statements with positional
// parameters.
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/DateTime.h"
#include "base/Paths.h"
#include "base/ScopeExit.h"
#include "base/Sqlite.h"
#include "slots/TSlotInfo.h"

namespace {

constexpr const char *CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS recordings (id INTEGER PRIMARY KEY AUTOINCREMENT, starttime TIMESTAMP NOT "
    "NULL, "
    "duration REAL DEFAULT NULL, filename VARCHAR NOT NULL)";
constexpr const char *INSERT_RECORDING = "INSERT INTO recordings (starttime, filename) VALUES (?,?)";
constexpr const char *LAST_ID = "SELECT last_insert_rowid()";
constexpr const char *UPDATE_DURATION = "UPDATE recordings SET duration=? WHERE id=?";

// Long enough for the web server's readers to finish; short enough not to freeze the
// main thread when another program holds the file.
constexpr int BUSY_TIMEOUT_MS = 5000;

}  // namespace

SqliteDb TSlotInfo::OpenDatabase() const {
  std::string folder = GetFolder();
  if (!ForceDirectories(folder)) {
    int err = errno;
    throw std::runtime_error("Cannot create folder " + folder + ": " + std::strerror(err));
  }
  std::string path = IncludeTrailingDelimiter(folder) + "Tessaret.db";
  try {
    SqliteDb db(path, BUSY_TIMEOUT_MS);
    db.Exec(CREATE_TABLE);
    return db;
  } catch (const SqliteError &e) {
    // SQLite's own texts ("file is not a database") do not say which file.
    throw SqliteError(std::string(e.what()) + " (" + path + ")");
  }
}

int TSlotInfo::InsertRecording(const std::string &relative_name) noexcept {
  try {
    SqliteDb db = OpenDatabase();
    SqliteStatement insert(db, INSERT_RECORDING);
    insert.Bind(1, FormatTimestamp(NowDateTime()));
    insert.Bind(2, relative_name);
    insert.Run();
    SqliteStatement last(db, LAST_ID);
    return last.Step() ? static_cast<int>(last.ColumnInt(0)) : 0;
  } catch (const std::exception &e) {
    Log(std::string("Error updating database: ") + e.what());
  }
  return 0;
}

void TSlotInfo::FinishEndedFile(const EndedFile &ended) noexcept {
  if (ended.recording_id == 0) return;
  // Only once the duration is in the row does the row stop being the current recording.
  ScopeExit done{[&] {
    std::lock_guard g{Lock};
    if (CurrentRecordingId.load() == ended.recording_id) CurrentRecordingId = 0;
    EndedFilePending = false;
  }};
  try {
    SqliteDb db = OpenDatabase();
    SqliteStatement update(db, UPDATE_DURATION);
    // The duration is kept in single precision, as it always was.
    update.Bind(1, static_cast<double>(static_cast<float>(BytesToSeconds(ended.bytes))));
    update.Bind(2, static_cast<int64_t>(ended.recording_id));
    update.Run();
  } catch (const std::exception &e) {
    Log(std::string("Error updating database: ") + e.what());
  }
}
