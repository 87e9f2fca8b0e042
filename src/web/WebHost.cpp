#include "web/WebHost.h"

#include "base/Paths.h"

SqliteDb WebHost::OpenSlotDatabase(int index) const {
  return OpenRecordingsDatabase(SlotStatus(index).Folder);
}

int64_t WebHost::FolderFreeBytes(int) const { return -1; }

std::string WebHost::ProgramVersion() const { return {}; }

SqliteDb OpenRecordingsDatabase(const std::string &folder) {
  // The folder's creation is not checked: opening the file reports what went wrong.
  ForceDirectories(folder);
  SqliteDb db(IncludeTrailingDelimiter(folder) + "Tessaret.db");
  db.Exec(
      "CREATE TABLE IF NOT EXISTS recordings (id INTEGER PRIMARY KEY AUTOINCREMENT, starttime TIMESTAMP NOT "
      "NULL, duration REAL DEFAULT NULL, filename VARCHAR NOT NULL)");
  return db;
}
