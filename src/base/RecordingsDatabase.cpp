#include "base/RecordingsDatabase.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/Paths.h"

SqliteDb OpenRecordingsDatabase(const std::string &folder) {
  if (!ForceDirectories(folder)) {
    int err = errno;
    throw std::runtime_error("Cannot create folder " + folder + ": " + std::strerror(err));
  }
  const std::string path = IncludeTrailingDelimiter(folder) + "Tessaret.db";
  try {
    SqliteDb db(path, RECORDINGS_BUSY_TIMEOUT_MS);
    db.Exec(RECORDINGS_TABLE);
    return db;
  } catch (const SqliteError &e) {
    // SQLite's own texts ("file is not a database") do not say which file.
    throw SqliteError(std::string(e.what()) + " (" + path + ")");
  }
}
