/*
 * Thin owners of SQLite connections and prepared statements. SqliteDb opens the file in serialized
 * mode with a busy timeout and closes it when destroyed; SqliteStatement borrows the connection's
 * raw handle, so the SqliteDb must stay alive while its statements are used. Each failing call
 * becomes a SqliteError carrying SQLite's message.
 */
#include "base/Sqlite.h"

#include <sqlite3.h>

SqliteDb::SqliteDb(const std::string &path, int busy_timeout_ms) {
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails; that handle's message is the more
    // specific one, and the handle must still be closed.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    db = nullptr;
    throw SqliteError(msg);
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
}

// close_v2 accepts the null handle a move leaves behind, and it defers the close while statements
// remain unfinalized.
SqliteDb::~SqliteDb() { sqlite3_close_v2(db); }

SqliteDb::SqliteDb(SqliteDb &&other) noexcept : db(other.db) { other.db = nullptr; }

SqliteDb &SqliteDb::operator=(SqliteDb &&other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db);
    db = other.db;
    other.db = nullptr;
  }
  return *this;
}

void SqliteDb::Exec(const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw SqliteError(msg);
  }
}

int SqliteDb::Changes() const noexcept { return sqlite3_changes(db); }

SqliteStatement::SqliteStatement(SqliteDb &_db, const std::string &sql) : db(_db.Handle()) {
  Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), "prepare");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt); }

SqliteStatement::SqliteStatement(SqliteStatement &&other) noexcept : db(other.db), stmt(other.stmt) {
  other.stmt = nullptr;
}

void SqliteStatement::Check(int rc, const char *) {
  if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db));
}

void SqliteStatement::Bind(int index, int64_t value) {
  Check(sqlite3_bind_int64(stmt, index, value), "bind");
}
void SqliteStatement::Bind(int index, double value) {
  Check(sqlite3_bind_double(stmt, index, value), "bind");
}
void SqliteStatement::Bind(int index, const std::string &value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so value may end before Step runs.
  Check(sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT),
        "bind");
}
void SqliteStatement::BindNull(int index) { Check(sqlite3_bind_null(stmt, index), "bind"); }

bool SqliteStatement::Step() {
  int rc = sqlite3_step(stmt);
  // Only SQLITE_ROW and SQLITE_DONE count as success; SQLITE_BUSY after the timeout and every
  // other code throw.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqliteError(sqlite3_errmsg(db));
}

void SqliteStatement::Run() {
  // Any rows are drained, so a statement that returns rows is still run to completion.
  while (Step()) {
  }
}

int64_t SqliteStatement::ColumnInt(int column) const noexcept { return sqlite3_column_int64(stmt, column); }
double SqliteStatement::ColumnDouble(int column) const noexcept {
  return sqlite3_column_double(stmt, column);
}
std::string SqliteStatement::ColumnText(int column) const {
  const unsigned char *t = sqlite3_column_text(stmt, column);
  int n = sqlite3_column_bytes(stmt, column);
  // A NULL column gives a null pointer and reads as empty; the byte count keeps embedded zero
  // bytes.
  return t ? std::string(reinterpret_cast<const char *>(t), n) : std::string();
}
bool SqliteStatement::ColumnIsNull(int column) const noexcept {
  return sqlite3_column_type(stmt, column) == SQLITE_NULL;
}
