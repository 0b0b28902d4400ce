#include "win32/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <unordered_map>

#include "win32/errno_error.h"

namespace orva::win32 {
namespace {

constexpr int kOpenRetryMs = 10;
constexpr const char* kSavepoint = "SAVEPOINT nested_change";
constexpr const char* kReleaseSavepoint = "RELEASE nested_change";
constexpr const char* kRollBackSavepoint = "ROLLBACK TO nested_change; RELEASE nested_change";
// SQLite's WAL index (the -shm file): pages of 32 KiB, the first beginning with two copies of a
// 48-byte header. A commit writes the second copy, then the first; a reader that finds both
// equal has a header that was whole. Byte 12 of it is isInit, set once a connection built it.
constexpr int kWalIndexPageSize = 32768;
constexpr std::size_t kWalIndexHeaderWords = 12;
constexpr std::size_t kWalIndexIsInitByte = 12;

// The one place that raises SqliteError, so that every refusal by a constraint comes as the
// type that says so.
[[noreturn]] void Throw(int code, const std::string& message) {
  if ((code & 0xff) == SQLITE_CONSTRAINT) throw SqliteConstraintError(code, message);
  throw SqliteError(code, message);
}

[[noreturn]] void Fail(sqlite3* db, int rc, const std::string& context) {
  std::string message = context + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  Throw(db ? sqlite3_extended_errcode(db) : rc, message);
}

// Whether this process may change the file: the kernel's verdict, and for root (who passes every
// permission check) whether anybody may write it at all, so that an administrator's chmod a-w
// makes a store read-only for everyone.
bool IsWritable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return true;  // missing: it will be created
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return access(path.c_str(), W_OK) == 0;
}

}  // namespace

DWORD Win32ErrorFromSqlite(const SqliteError& e, const StoreErrorCodes& codes) {
  switch (e.sqlite_code() & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
      return codes.cannot_open;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return codes.corrupt;
    default:
      return codes.otherwise;
  }
}

DWORD Win32ErrorOfCurrentException(const StoreErrorCodes& codes) {
  try {
    throw;
  } catch (const Win32Failure& e) {
    return e.code;
  } catch (const SqliteError& e) {
    return Win32ErrorFromSqlite(e, codes);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::system_error& e) {
    int error = e.code().value();
    return error == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(error);
  }
}

struct SqliteStore::Cache {
  std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> statements;
};

SqliteStore::SqliteStore(const std::string& path, std::string_view schema)
    : path_(path), cache_(std::make_unique<Cache>()) {
  try {
    Open();
    if (!read_only_) {
      // One transaction, so that two processes creating the schema at once wait for each other.
      SqliteTransaction transaction(*this);
      Exec(schema);
      transaction.Commit();
      MapWalIndex();  // the transaction has opened the WAL and its index
    }
  } catch (...) {
    if (db_) sqlite3_close_v2(db_);
    throw;
  }
}

SqliteStore::~SqliteStore() {
  cache_.reset();  // statements first: sqlite3_close_v2 would otherwise keep the connection alive
  sqlite3_close_v2(db_);
}

void SqliteStore::Open() {
  read_only_ = !IsWritable(path_);
  if (!read_only_) {
    // Create the file ourselves so that it is owner-only from the first byte on; SQLite gives
    // its -wal and -shm files the permissions of the database file. Only a new file is opened:
    // closing a descriptor of a file drops every POSIX lock this process holds on it, SQLite's
    // own included, and another process would then take itself for the store's last connection
    // and remove the write-ahead log under this process's other connections.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      read_only_ = true;
    }
  }
  int flags = read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  std::string uri = "file:" + path_;
  int rc = sqlite3_open_v2(uri.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) Fail(db_, rc, "cannot open " + path_);
  sqlite3_busy_timeout(db_, kStoreBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
  if (read_only_) {
    // A reader must not create the -wal and -shm files: they would take the database file's
    // read-only permissions and keep refusing its owner once the file is writable again. With
    // no WAL file no writer is open, so the file itself is the whole state: read it as immutable.
    // Where a writer is open, its files are used as they are; failing that, immutable as well.
    bool wal_open =
        access((path_ + "-wal").c_str(), F_OK) == 0 && access((path_ + "-shm").c_str(), F_OK) == 0;
    if (!wal_open || sqlite3_exec(db_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
                                  nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      uri += "?immutable=1";
      rc = sqlite3_open_v2(uri.c_str(), &db_, flags, nullptr);
      if (rc != SQLITE_OK) Fail(db_, rc, "cannot open " + path_);
      sqlite3_busy_timeout(db_, kStoreBusyTimeoutMs);
      sqlite3_extended_result_codes(db_, 1);
    }
    return;
  }
  // Switching to WAL needs the file to itself for a moment, and the busy handler does not cover
  // it: another process opening the store at the same time makes it fail with SQLITE_BUSY.
  for (int waited = 0;; waited += kOpenRetryMs) {
    try {
      Exec("PRAGMA journal_mode=WAL");
      break;
    } catch (const SqliteError& e) {
      if ((e.sqlite_code() & 0xff) != SQLITE_BUSY || waited >= kStoreBusyTimeoutMs) throw;
      sqlite3_sleep(kOpenRetryMs);
    }
  }
  Exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
}

void SqliteStore::MapWalIndex() {
  auto& mode = Prepare("PRAGMA journal_mode");
  {
    StatementScope scope(mode);
    // Outside WAL mode there is no index to map: asking for one would create a stray -shm file.
    if (!mode.Step() || mode.Text(0) != "wal") return;
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
    return;
  }
  void volatile* page = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexPageSize, 0, &page) != SQLITE_OK || !page) return;
  wal_index_ = const_cast<const std::uint32_t*>(static_cast<volatile std::uint32_t*>(page));
}

std::optional<SqliteDataVersion> SqliteStore::DataVersion() const {
  if (!wal_index_) return std::nullopt;
  SqliteDataVersion first, second;
  // In the order opposite to the writer's: the first copy, then the second. Acquire loads keep
  // that order on every processor (another process writes the memory, so no lock orders it).
  for (std::size_t i = 0; i < kWalIndexHeaderWords; ++i) {
    first.header[i] = __atomic_load_n(&wal_index_[i], __ATOMIC_ACQUIRE);
  }
  for (std::size_t i = 0; i < kWalIndexHeaderWords; ++i) {
    second.header[i] = __atomic_load_n(&wal_index_[kWalIndexHeaderWords + i], __ATOMIC_ACQUIRE);
  }
  if (first != second) return std::nullopt;  // a commit is rewriting it
  unsigned char bytes[sizeof first.header];
  std::memcpy(bytes, first.header.data(), sizeof bytes);
  if (bytes[kWalIndexIsInitByte] != 1) return std::nullopt;
  return first;
}

void SqliteStore::Exec(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    Throw(sqlite3_extended_errcode(db_), path_ + ": " + message);
  }
}

std::int64_t SqliteStore::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

int SqliteStore::Changes() const { return sqlite3_changes(db_); }

SqliteStatement& SqliteStore::Prepare(std::string_view sql) {
  auto& slot = cache_->statements[std::string(sql)];
  if (!slot) slot = std::make_unique<SqliteStatement>(db_, sql);
  return *slot;
}

SqliteTransaction::SqliteTransaction(SqliteStore& store, Level level)
    : store_(store), level_(level) {
  if (store_.read_only()) throw Win32Failure(ERROR_ACCESS_DENIED);
  store_.Exec(level_ == Level::kNested ? kSavepoint : "BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
  if (done_) return;
  // The result does not matter: where the rollback fails, SQLite has ended the transaction
  // already (a full disk, an I/O error), and a savepoint has gone with the transaction around it.
  sqlite3_exec(store_.db(), level_ == Level::kNested ? kRollBackSavepoint : "ROLLBACK", nullptr,
               nullptr, nullptr);
}

void SqliteTransaction::Commit() {
  store_.Exec(level_ == Level::kNested ? kReleaseSavepoint : "COMMIT");
  done_ = true;
}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc, "cannot prepare \"" + std::string(sql) + "\"");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
  // An empty view may have no data at all, which SQLite would bind as NULL: text stays text.
  sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::BindBlob(int index, const void* data, std::size_t size) {
  // A zero-length blob must stay a blob, not NULL: bind an empty non-null pointer.
  static const char kEmpty = 0;
  sqlite3_bind_blob(stmt_, index, size ? data : &kEmpty, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

bool SqliteStatement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string message = std::string(sqlite3_errmsg(db_)) + " in \"" + sqlite3_sql(stmt_) + "\"";
  int code = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  Throw(code, message);
}

void SqliteStatement::Run() {
  StatementScope scope(*this);
  while (Step()) {
  }
}

void SqliteStatement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

bool SqliteStatement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string SqliteStatement::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : "";
}

std::string_view SqliteStatement::Blob(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string_view();
}

}  // namespace orva::win32
