#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// A failed SQLite call; the message is SQLite's own.
class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One connection to a database file; closed when the object ends. Move-only.
class SqliteDb {
 public:
  // Opens (and creates) the file, with a busy timeout so that concurrent readers and the
  // slot's writer wait for each other instead of failing. Throws on error.
  explicit SqliteDb(const std::string &path, int busy_timeout_ms = 5000);
  ~SqliteDb();
  SqliteDb(SqliteDb &&other) noexcept;
  SqliteDb &operator=(SqliteDb &&other) noexcept;
  SqliteDb(const SqliteDb &) = delete;
  SqliteDb &operator=(const SqliteDb &) = delete;

  // Runs statements without results. Throws on error.
  void Exec(const std::string &sql);
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int Changes() const noexcept;
  sqlite3 *Handle() const noexcept { return db; }

 private:
  sqlite3 *db = nullptr;
};

// One prepared statement with positional parameters (1-based); values are bound, never
// formatted into SQL. Move-only.
class SqliteStatement {
 public:
  // Throws on error.
  SqliteStatement(SqliteDb &db, const std::string &sql);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement &&other) noexcept;
  SqliteStatement(const SqliteStatement &) = delete;
  SqliteStatement &operator=(const SqliteStatement &) = delete;

  // Binders throw on error.
  void Bind(int index, int64_t value);
  void Bind(int index, double value);
  void Bind(int index, const std::string &value);
  void BindNull(int index);

  // Steps once: true with a row, false when done. Throws on error.
  bool Step();
  // Runs a statement without result rows. Throws on error.
  void Run();

  int64_t ColumnInt(int column) const noexcept;  // 0-based
  double ColumnDouble(int column) const noexcept;
  std::string ColumnText(int column) const;
  bool ColumnIsNull(int column) const noexcept;

 private:
  void Check(int rc, const char *what);
  sqlite3 *db;
  sqlite3_stmt *stmt = nullptr;
};
