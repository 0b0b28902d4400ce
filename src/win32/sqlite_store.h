// The SQLite database file that each persistent store of the machine keeps in the machine folder.
//
// Opens the file owner-only (0600), in WAL mode with a busy time-out, so the running service, an
// install run and the admin tool can share it; a file this process may not write is opened
// read-only. Each store wraps one SqliteStore and serialises its own use of it.
//
// Beside it, the one way every store runs a call: its lock, then CaptureWin32Error around a body
// that opens the store and, for a change, holds a SqliteTransaction; the body refuses with
// Win32Failure, and the runner turns whatever the body raised into the call's Win32 code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/ascii_case.h"
#include "win32/types.h"

// SQLite's own handles, declared as sqlite3.h declares them: callers of this layer hold them
// through the classes below and never call SQLite themselves.
struct sqlite3;
struct sqlite3_stmt;

namespace orva::win32 {

// How long a connection to a store waits for another process's lock before it reports the store
// busy: SqliteStore's and the machine backup's own.
inline constexpr int kStoreBusyTimeoutMs = 10000;

// A call refused or failed with a Win32 code: what a store's body throws for a failure of its
// own (an unknown key, a bad parameter), turned into the call's result by CaptureWin32Error.
struct Win32Failure {
  explicit Win32Failure(DWORD code) : code(code) {}
  DWORD code;
};

// A failed SQLite call; sqlite_code() is the extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int sqlite_code() const { return code_; }

 private:
  int code_;
};

// A change that a constraint of the schema refused (UNIQUE, PRIMARY KEY, NOT NULL, CHECK, a
// foreign key): the data's fault, not the file's, so a store may tell its caller which data.
// Every SqliteError of this kind that this layer raises is one of these.
class SqliteConstraintError : public SqliteError {
 public:
  using SqliteError::SqliteError;
};

class SqliteStatement;

// The state of a database file as every connection to it sees it. Equal versions taken at two
// moments mean that no connection, in this process or another, committed a change in between;
// unequal ones mean that one may have. See SqliteStore::DataVersion.
struct SqliteDataVersion {
  std::array<std::uint32_t, 12> header{};  // the WAL index header that every commit rewrites
  bool operator==(const SqliteDataVersion&) const = default;
};

// What a store read of its file, kept in memory while the file's data version stays the one
// taken before the reads (SqliteStore::DataVersion): the one way every store caches. Entries is
// the store's own maps, with a Clear(). Used under the store's lock, as the store itself.
template <typename Entries>
class VersionedReads {
 public:
  // Begins a call that reads the file at version: the entries to use and fill (emptied first
  // when the file has changed since they were read), or nullptr when the version is unknown and
  // nothing may be kept.
  Entries* Begin(const std::optional<SqliteDataVersion>& version) {
    if (!version) {
      Clear();
      return nullptr;
    }
    if (version_ != version) {
      Clear();
      version_ = version;
    }
    return &entries_;
  }

  // Forgets everything: before a change of this process, so that it shows at once and one
  // rolled back never stays.
  void Clear() {
    version_.reset();
    entries_.Clear();
  }

 private:
  std::optional<SqliteDataVersion> version_;  // the file's version when entries_ were read
  Entries entries_;
};

// Text as SQLite's COLLATE NOCASE compares it, whatever the process's locale: ASCII letters
// folded. The key under which a cache keeps what a NOCASE column found.
inline std::string NocaseKey(std::string_view text) { return common::AsciiLowercase(text); }

// A cache's map about to take one more entry: emptied when it holds most, so that reads of ever
// new names (a guesser's, an export's) cannot grow it without bound.
template <typename Map>
Map& WithRoom(Map& map, std::size_t most) {
  if (map.size() >= most) map.clear();
  return map;
}

// map's entry for key, read and kept (within most entries) when it is not there yet.
template <typename Map, typename Key, typename Read>
typename Map::mapped_type Remembered(Map& map, std::size_t most, Key&& key, Read&& read) {
  auto it = map.find(key);
  if (it == map.end()) {
    typename Map::mapped_type value = read();
    it = WithRoom(map, most).emplace(std::forward<Key>(key), std::move(value)).first;
  }
  return it->second;
}

// The Win32 codes a store reports for the failures that mean different things in each store.
struct StoreErrorCodes {
  DWORD cannot_open;  // the file cannot be opened
  DWORD corrupt;      // the file is not a database, or damaged
  DWORD otherwise;    // any other failure
};

// The Win32 code for a failed SQLite call: rights and read-only files are ERROR_ACCESS_DENIED,
// a time-out ERROR_BUSY, a full disk ERROR_DISK_FULL, no memory ERROR_NOT_ENOUGH_MEMORY.
DWORD Win32ErrorFromSqlite(const SqliteError& e, const StoreErrorCodes& codes);

// The Win32 code of the exception being handled; call it only inside a catch block. A
// Win32Failure gives its own code, a SqliteError the one Win32ErrorFromSqlite gives with codes,
// std::bad_alloc ERROR_NOT_ENOUGH_MEMORY, and a std::system_error (the machine folder could not
// be created) its errno's code, with a missing parent ERROR_PATH_NOT_FOUND as CreateDirectory
// reports it: never ERROR_FILE_NOT_FOUND, which a registry caller would take for a missing key.
// Any other exception is thrown on.
DWORD Win32ErrorOfCurrentException(const StoreErrorCodes& codes);

// Runs body; ERROR_SUCCESS, or the Win32 code of what it raised.
template <typename Body>
DWORD CaptureWin32Error(const StoreErrorCodes& codes, Body&& body) {
  try {
    std::forward<Body>(body)();
    return ERROR_SUCCESS;
  } catch (...) {
    return Win32ErrorOfCurrentException(codes);
  }
}

// Runs body for its result; what it raised is thrown on as a Win32Failure with its code.
template <typename Body>
decltype(auto) WithWin32Failures(const StoreErrorCodes& codes, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    throw Win32Failure(Win32ErrorOfCurrentException(codes));
  }
}

// Runs body for a store whose callers expect an exception type of its own: a SqliteError that
// body raises is thrown on as translate(error, its Win32 code by codes) makes it.
template <typename Translate, typename Body>
decltype(auto) TranslateSqliteErrors(const StoreErrorCodes& codes, Translate&& translate,
                                     Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const SqliteError& e) {
    throw translate(e, Win32ErrorFromSqlite(e, codes));
  }
}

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
  std::int64_t LastInsertRowid() const;
  int Changes() const;

  // The file's data version, read without a system call or a lock from the WAL index that SQLite
  // shares between the processes using the file (mapped memory whose header every commit of any
  // connection rewrites before its COMMIT returns). What is read from the file after taking a
  // version is at least as new as that version, so a cache of reads tagged with the version taken
  // before them may be used while DataVersion() still returns an equal one: a change committed by
  // anyone shows at once. nullopt when the store cannot tell (a read-only store, which may read
  // the file as immutable; a file not in WAL mode; a commit being published at this very moment):
  // read the file then, and keep nothing.
  std::optional<SqliteDataVersion> DataVersion() const;

 private:
  void Open();
  void MapWalIndex();

  std::string path_;
  sqlite3* db_ = nullptr;
  bool read_only_ = false;
  const std::uint32_t* wal_index_ = nullptr;  // SQLite's mapping, while db_ is open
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

  std::int64_t Int(int column) const;
  std::string Text(int column) const;
  std::string_view Blob(int column) const;
  bool IsNull(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT around the statements of one change, rolled back when the scope
// is left without Commit (an exception): the one way a store makes several statements one
// change that other processes see whole or not at all. A read-only store is refused with
// Win32Failure(ERROR_ACCESS_DENIED) before anything begins.
//
// kNested, inside a transaction the connection has open, is a SAVEPOINT instead: a failed step
// is undone alone, and what it kept commits or rolls back with the transaction around it.
class SqliteTransaction {
 public:
  enum class Level { kOutermost, kNested };

  explicit SqliteTransaction(SqliteStore& store, Level level = Level::kOutermost);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  void Commit();

 private:
  SqliteStore& store_;
  Level level_;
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
