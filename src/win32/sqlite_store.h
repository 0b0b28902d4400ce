// The SQLite database file that each persistent store of the machine keeps in the machine folder.
//
// Opens the file owner-only (0600), in WAL mode with a busy time-out, so the running service, an
// install run and the admin tool can share it; a file this process may not write is opened
// read-only. Each store wraps one SqliteStore and serialises its own use of it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace orva::win32 {

// A failed SQLite call; sqlite_code() is the extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int sqlite_code() const { return code_; }

 private:
  int code_;
};

class SqliteStatement;

// The Win32 codes a store reports for the failures that mean different things in each store.
struct StoreErrorCodes {
  DWORD cannot_open;  // the file cannot be opened
  DWORD corrupt;      // the file is not a database, or damaged
  DWORD otherwise;    // any other failure
};

// The Win32 code for a failed SQLite call: rights and read-only files are ERROR_ACCESS_DENIED,
// a time-out ERROR_BUSY, a full disk ERROR_DISK_FULL, no memory ERROR_NOT_ENOUGH_MEMORY.
DWORD Win32ErrorFromSqlite(const SqliteError& e, const StoreErrorCodes& codes);

class SqliteStore {
 public:
  // Opens (creating when missing and writable) the database file at path and runs schema, a
  // script of CREATE ... IF NOT EXISTS statements, when the file is writable.
  SqliteStore(const std::string& path, std::string_view schema);
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool read_only() const { return read_only_; }
  const std::string& path() const { return path_; }
  sqlite3* db() const { return db_; }

  void Exec(std::string_view sql);
  // A cached prepared statement for sql; valid until the store is destroyed.
  SqliteStatement& Prepare(std::string_view sql);
  std::int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  int Changes() const { return sqlite3_changes(db_); }

 private:
  void Open();

  std::string path_;
  sqlite3* db_ = nullptr;
  bool read_only_ = false;
  struct Cache;
  std::unique_ptr<Cache> cache_;  // prepared statements by SQL text
};

// A prepared statement, reset after each use by its Binder/step loop.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SqliteStatement& Bind(int index, std::int64_t value);
  SqliteStatement& Bind(int index, std::string_view text);
  SqliteStatement& BindBlob(int index, const void* data, std::size_t size);
  SqliteStatement& BindNull(int index);

  // Steps once: true while a row is there. Throws SqliteError on failure.
  bool Step();
  // Steps to the end (for statements without rows) and resets.
  void Run();
  void Reset();

  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const;
  std::string_view Blob(int column) const;
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT around the statements of one change, rolled back when the scope
// is left without Commit (an exception): the one way a store makes several statements one
// change that other processes see whole or not at all.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteStore& store) : store_(store) { store_.Exec("BEGIN IMMEDIATE"); }
  ~SqliteTransaction() {
    if (done_) return;
    try {
      store_.Exec("ROLLBACK");
    } catch (const SqliteError&) {
      // Nothing more to undo: SQLite has rolled back already when ROLLBACK itself fails.
    }
  }
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  void Commit() {
    store_.Exec("COMMIT");
    done_ = true;
  }

 private:
  SqliteStore& store_;
  bool done_ = false;
};

// Resets a statement when the scope ends, however it ends.
class StatementScope {
 public:
  explicit StatementScope(SqliteStatement& s) : s_(s) {}
  ~StatementScope() { s_.Reset(); }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  SqliteStatement& s_;
};

}  // namespace orva::win32
