#pragma once
#include <string>

#include "base/Sqlite.h"

// The index of a slot's recordings: the file "Tessaret.db" in the slot's folder with its one
// table. The slots write it and the web service reads it, each through its own connections.

// The table, created by exactly this statement.
constexpr const char *RECORDINGS_TABLE =
    "CREATE TABLE IF NOT EXISTS recordings (id INTEGER PRIMARY KEY AUTOINCREMENT, starttime TIMESTAMP NOT "
    "NULL, duration REAL DEFAULT NULL, filename VARCHAR NOT NULL)";

// How long a statement waits for another connection's lock: long enough for the web
// server's readers to finish, short enough not to freeze the main thread when another
// program holds the file.
constexpr int RECORDINGS_BUSY_TIMEOUT_MS = 5000;

// Creates folder and its missing parents, opens a new connection to folder/Tessaret.db with
// the busy timeout and makes sure the table exists. Throws std::runtime_error ("Cannot create
// folder ...") or SqliteError (SQLite's text with the file's path).
SqliteDb OpenRecordingsDatabase(const std::string &folder);
