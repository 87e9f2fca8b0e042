// Storage cleanup: recordings deleted by age and for free space, file first, row after.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/Paths.h"
#include "base/Sqlite.h"
#include "slots/FileBeingWritten.h"
#include "slots/RecordingFiles.h"
#include "slots/TSlotInfo.h"

namespace {

constexpr const char *SELECT_BY_AGE =
    "SELECT id, filename FROM recordings WHERE julianday('now') - julianday(starttime) > ?";
constexpr const char *SELECT_OLDEST_FIRST = "SELECT id, filename FROM recordings ORDER BY id";
constexpr const char *DELETE_RECORDING = "DELETE FROM recordings WHERE id=?";

constexpr int64_t GIB = int64_t{1024} * 1024 * 1024;

struct Row {
  int64_t id;
  std::string filename;
};

// The rows are read to the end before anything is deleted, so that no row is deleted
// under a running SELECT on the same connection.
std::vector<Row> ReadRows(SqliteStatement &select) {
  std::vector<Row> rows;
  while (select.Step()) rows.push_back({select.ColumnInt(0), select.ColumnText(1)});
  return rows;
}

std::string ParentFolder(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

std::string WithoutTrailingDelimiter(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

int64_t FreeBytesAvailable(const std::string &folder) noexcept {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool TSlotInfo::MayDelete(int64_t id, const std::string &path) const noexcept {
  // Deleting a file being written would lose it and free nothing. Slots that share a folder
  // share the database, so the row may be another slot's current file: every slot's file
  // being written is asked for, not only this slot's row.
  return id != CurrentRecordingId.load() && !IsFileBeingWritten(path);
}

bool TSlotInfo::DeleteRecording(SqliteDb &connection, int64_t id, const std::string &path) {
  bool result = false;
  int err = ::unlink(path.c_str()) == 0 ? 0 : errno;
  if (err == 0) {
    Log("Deleted " + path);
    // Empty day, month and year folders go too; the walk ends at the first folder that
    // stays (normally Folder, which holds the database) and never goes above Folder.
    const std::string top = WithoutTrailingDelimiter(GetFolder());
    for (std::string folder = ParentFolder(path);
         !folder.empty() && folder != top && folder.size() > top.size(); folder = ParentFolder(folder))
      if (::rmdir(folder.c_str()) != 0) break;
    result = true;
  } else if (err == ENOENT || err == ENOTDIR) {
    Log("Warning: File was missing, deleted from database: " + path);
    result = true;
  } else {
    Log("Error deleting " + path + ": Error code " + std::to_string(err));
  }
  if (result) {
    SqliteStatement del(connection, DELETE_RECORDING);
    del.Bind(1, id);
    del.Run();
  }
  return result;
}

void TSlotInfo::CleanupByAge() {
  if (!CleanupDaysEnabled) return;
  try {
    // A slot that prepares its cuts has its worker write the ended file's row at the
    // boundary: the cleanup follows it there, after it, rather than waiting for its database
    // here. Its lines reach the log through the posted lines, after the cut's.
    if (Worker) {
      Worker->Post([this] {
        PostingLog = true;
        CleanupByAgeNow();
        PostingLog = false;
      });
      return;
    }
  } catch (...) {
    // No job could be posted: the cleanup runs here.
  }
  CleanupByAgeNow();
}

void TSlotInfo::CleanupByAgeNow() noexcept {
  try {
    SqliteDb db = OpenDatabase();
    std::vector<Row> rows;
    {
      SqliteStatement select(db, SELECT_BY_AGE);
      select.Bind(1, static_cast<int64_t>(CleanupDays));
      rows = ReadRows(select);
    }
    const std::string folder = GetFolder();
    for (const Row &row : rows) {
      const std::string path = BuildFullPath(folder, row.filename);
      if (!MayDelete(row.id, path)) continue;
      DeleteRecording(db, row.id, path);
    }
  } catch (const std::exception &e) {
    Log(std::string("Error updating database: ") + e.what());
  }
}

bool TSlotInfo::ShortOfSpace(int64_t &free) const {
  free = -1;
  if (!CleanupSpaceEnabled) return false;
  const std::string folder = GetFolder();
  // Only an absolute folder names a volume.
  if (folder.empty() || folder[0] != '/') return false;
  free = FreeSpaceQuery ? FreeSpaceQuery(folder) : FreeBytesAvailable(folder);
  return free >= 0 && free < static_cast<int64_t>(CleanupSpace) * GIB;
}

bool TSlotInfo::CleanupBySpace() {
  int64_t free = -1;
  if (!ShortOfSpace(free)) return false;
  // The age cleanups and row writes of the boundary go first, as if they had run here.
  SlotWorker::DrainAll();
  const std::string folder = GetFolder();
  try {
    SqliteDb db = OpenDatabase();
    std::vector<Row> rows;
    {
      SqliteStatement select(db, SELECT_OLDEST_FIRST);
      rows = ReadRows(select);
    }
    for (const Row &row : rows) {
      const std::string path = BuildFullPath(folder, row.filename);
      if (!MayDelete(row.id, path)) continue;
      if (DeleteRecording(db, row.id, path)) return true;
    }
  } catch (const std::exception &e) {
    Log(std::string("Error updating database: ") + e.what());
  }
  return false;
}
