/*
 * Writes the machine's stores into one SQLite archive and puts them back from it. A backup opens a
 * read transaction on each store that exists, copies the stores one by one to a temporary file
 * with SQLite's backup API, cuts that file into chunks inside the archive and records its hash,
 * and finally renames the archive into place. A restore rebuilds the stores as temporary files in
 * the machine folder and replaces the old ones only after every listed store has passed its size,
 * hash and integrity checks. Temporary files belong to scope objects, so an exception removes
 * them.
 */
#include "win32/machine_backup.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "win32/accounts.h"
#include "win32/file_descriptor.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/sqlite_store.h"

namespace orva::win32 {
namespace {

constexpr int kApplicationId = 0x4F525642;  // "ORVB"
constexpr int kFormatVersion = 1;
constexpr const char* kFormatName = "orva-machine-backup";
// Bounds the read buffer for a store of any size, and keeps each blob far below SQLite's default
// limit of a billion bytes.
constexpr std::size_t kChunkBytes = 4 * 1024 * 1024;
constexpr int kPagesPerStep = 1024;
constexpr int kMostRestarts = 3;  // of a stepped copy, before it is made in one step
constexpr const char* kRestoringSuffix = ".restoring";

// facts describes the archive itself, stores has one row per store with the size and hash of the
// whole file, and chunks holds the bytes, which are joined again in seq order.
constexpr const char* kArchiveSchema = R"sql(
CREATE TABLE facts(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE stores(name TEXT PRIMARY KEY, size INTEGER NOT NULL, hash BLOB NOT NULL);
CREATE TABLE chunks(name TEXT NOT NULL REFERENCES stores(name), seq INTEGER NOT NULL,
                    data BLOB NOT NULL, PRIMARY KEY(name, seq));
)sql";

[[noreturn]] void Fail(const std::string& message) { throw MachineBackupError(message); }

std::string Errno(int error) { return std::strerror(error); }

// An SQLite connection of this file's own, closed with its owner.
class Connection {
 public:
  Connection(const std::string& path, int flags, const std::string& what) : what_(what) {
    // The callers here do not pass SQLITE_OPEN_CREATE, so a missing file is an error and not a new
    // empty database. With NOMUTEX, a connection must not be used by two threads at once.
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      // SQLite usually hands out a handle even when opening fails, and no destructor runs for an
      // object whose constructor throws, so the handle is closed here, after its message has been
      // copied.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      Fail(what_ + " cannot be opened: " + why);
    }
    sqlite3_busy_timeout(db_, kStoreBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  const std::string& what() const { return what_; }
  void Close() {
    // sqlite3_close_v2 accepts statements that are still alive and puts off the real closing until
    // they are finalized; BackupMachine closes the archive while its last statement still exists.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string why = error ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      Fail(what_ + ": " + why);
    }
  }
  // The first column of the first row of sql, as text; none without a row.
  std::optional<std::string> Text(const std::string& sql) {
    SqliteStatement statement(db_, sql);
    if (!statement.Step()) return std::nullopt;
    return statement.Text(0);
  }

 private:
  sqlite3* db_ = nullptr;
  std::string what_;
};

// A file this process made, removed when the scope ends unless it was kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {
    Remove();  // one a crashed run left
    // O_EXCL makes this fail if the name exists again after the removal, and mode 0600 keeps the
    // store contents to the owner. SQLite later opens the empty file as an empty database.
    FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) Fail(path_ + " cannot be created: " + Errno(errno));
  }
  ~TemporaryFile() {
    if (!kept_) Remove();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  void Remove() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
  }
  std::string path_;
  bool kept_ = false;
};

void SyncFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0)
    Fail(path + " cannot be written to disk: " + Errno(errno));
}

void SyncFolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  // "backup.db" gives ".", "/backup.db" gives "/", and "/srv/b/backup.db" gives "/srv/b".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());  // a folder that cannot be synced keeps the rename anyway
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

class Hash {
 public:
  Hash() {
    // sodium_init may be called repeatedly: it returns 1 when the library is already set up, so
    // only a negative result is a failure.
    if (sodium_init() < 0) Fail("libsodium cannot start");
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES);
  }
  void Add(const void* data, std::size_t size) {
    crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
  }
  // Ends the hash: neither Add nor Final may be called on the object afterwards.
  std::string Final() {
    std::string digest(crypto_generichash_BYTES, '\0');
    crypto_generichash_final(&state_, reinterpret_cast<unsigned char*>(digest.data()),
                             digest.size());
    return digest;
  }

 private:
  crypto_generichash_state state_;
};

// Copies the database of source (its read transaction open) into a fresh file at copy, by
// SQLite's online backup, as a database in rollback mode.
void CopyDatabase(Connection& source, const std::string& copy, std::string_view name,
                  const BackupProgress& progress) {
  Connection destination(copy, SQLITE_OPEN_READWRITE, copy);
  sqlite3_backup* backup = sqlite3_backup_init(destination.get(), "main", source.get(), "main");
  if (!backup) Fail(source.what() + " cannot be copied: " + sqlite3_errmsg(destination.get()));
  int restarts = 0;
  int remaining_before = -1;
  int rc = SQLITE_OK;
  while (true) {
    // Stepped, for progress; a copy that keeps starting over (a writer in this very process
    // would make it) is finished in one step.
    rc = sqlite3_backup_step(backup, restarts > kMostRestarts ? -1 : kPagesPerStep);
    const int total = sqlite3_backup_pagecount(backup);
    const int remaining = sqlite3_backup_remaining(backup);
    // Within one pass the remaining count does not rise, so a rise means that SQLite began again
    // because the source changed. The fourth restart switches to copying all pages in one step.
    if (remaining_before >= 0 && remaining > remaining_before) ++restarts;
    remaining_before = remaining;
    if (progress)
      progress(name, static_cast<std::uint64_t>(total - remaining),
               static_cast<std::uint64_t>(total));
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      sqlite3_sleep(10);
      continue;
    }
    if (rc != SQLITE_OK) break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) Fail(source.what() + " cannot be copied: " + sqlite3_errstr(rc));
  // The copy says it is in WAL mode when its source is: as a plain database it opens anywhere.
  destination.Exec("PRAGMA journal_mode=DELETE");
}

// Appends the file at path to the archive as the store name.
BackedUpStore ArchiveFile(Connection& archive, const std::string& path, const std::string& name) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) Fail(path + " cannot be read: " + Errno(errno));
  Hash hash;
  std::string chunk(kChunkBytes, '\0');
  std::uint64_t total = 0;
  SqliteStatement insert(archive.get(), "INSERT INTO chunks(name, seq, data) VALUES(?, ?, ?)");
  // The store's row first: the chunks refer to it.
  SqliteStatement store(archive.get(), "INSERT INTO stores(name, size, hash) VALUES(?, 0, x'')");
  // Size 0 and an empty hash hold the place until the file has been read; the UPDATE below fills
  // them in.
  store.Bind(1, name).Run();
  for (std::int64_t seq = 0;; ++seq) {
    std::size_t filled = 0;
    // read may return less than asked, so it is repeated until the chunk is full or the file ends.
    // A file of 10 MiB gives chunks 0, 1 and 2 of 4, 4 and 2 MiB; one of 8 MiB gives two, and the
    // third round reads nothing and stops.
    while (filled < chunk.size()) {
      ssize_t n = ::read(fd.get(), chunk.data() + filled, chunk.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(path + " cannot be read: " + Errno(errno));
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) break;
    hash.Add(chunk.data(), filled);
    total += filled;
    insert.Bind(1, name).Bind(2, seq).BindBlob(3, chunk.data(), filled).Run();
    if (filled < chunk.size()) break;
  }
  std::string digest = hash.Final();
  SqliteStatement finish(archive.get(), "UPDATE stores SET size = ?, hash = ? WHERE name = ?");
  finish.Bind(1, static_cast<std::int64_t>(total))
      .BindBlob(2, digest.data(), digest.size())
      .Bind(3, name)
      .Run();
  return {name, total};
}

}  // namespace

std::vector<BackedUpStore> BackupMachine(const std::string& archive,
                                         std::span<const std::string_view> stores,
                                         const BackupProgress& progress) {
  const std::string folder = MachineFolder();
  // Every store's read transaction first, so that the copies show one moment.
  std::vector<std::pair<std::string, std::unique_ptr<Connection>>> sources;
  for (std::string_view store : stores) {
    const std::string name(store);
    const std::string path = folder + "/" + name;
    // A store that does not exist is left out of the archive, and a later restore given the same
    // list removes that store from the machine.
    if (!MachineFileExists(name)) continue;
    auto connection =
        std::make_unique<Connection>(path, SQLITE_OPEN_READWRITE, "the store " + path);
    // BEGIN alone is deferred and takes no lock; the SELECT is what starts the read transaction
    // here.
    connection->Exec("BEGIN; SELECT count(*) FROM sqlite_schema;");
    sources.emplace_back(name, std::move(connection));
  }

  // Made next to the archive, so that the rename stays within one file system. It is declared
  // outside the block so that the connection inside is closed before the file is synced, renamed
  // or removed.
  TemporaryFile partial(archive + ".partial");
  std::vector<BackedUpStore> done;
  {
    Connection out(partial.path(), SQLITE_OPEN_READWRITE, "the archive " + partial.path());
    // A file of its own, renamed into place whole: a journal would only cost.
    out.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA application_id=" +
             std::to_string(kApplicationId) +
             "; PRAGMA user_version=" + std::to_string(kFormatVersion) + "; BEGIN;");
    out.Exec(kArchiveSchema);
    for (auto& [name, source] : sources) {
      // Removed at the end of each round, so at most one store's plain copy takes up disk space at
      // a time.
      TemporaryFile fresh(archive + ".partial-store");
      CopyDatabase(*source, fresh.path(), name, progress);
      done.push_back(ArchiveFile(out, fresh.path(), name));
    }
    for (auto& [name, source] : sources) source->Close();  // ends its read transaction
    SqliteStatement fact(out.get(), "INSERT INTO facts(key, value) VALUES(?, ?)");
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"format", kFormatName},
                                     {"created", UtcNow()},
                                     {"machine", folder},
                                     {"computer", ComputerName()}})
      fact.Bind(1, key).Bind(2, value).Run();
    out.Exec("COMMIT");
    out.Close();
  }
  // Synced before the rename: otherwise a crash could leave the final name on a file whose
  // contents never reached the disk, in place of an older archive.
  SyncFile(partial.path());
  if (::rename(partial.path().c_str(), archive.c_str()) != 0)
    Fail(archive + " cannot be written: " + Errno(errno));
  partial.Keep();
  SyncFolderOf(archive);
  return done;
}

// Works in two phases. Everything up to and including before_replacing leaves the existing stores
// alone, so an exception there, the callback's own included, only discards the temporary files.
// The second phase then replaces or removes the stores one by one.
RestoredStores RestoreMachine(const std::string& archive, std::span<const std::string_view> stores,
                              const std::function<void()>& before_replacing,
                              const BackupProgress& progress) {
  const std::string foreign = archive + " is not an Orva machine backup";
  const std::string damaged = archive + " is damaged";
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) Fail(archive + " cannot be read: " + Errno(errno));
  if (!S_ISREG(st.st_mode)) Fail(foreign + " (not a file)");

  RestoredStores result;
  std::vector<std::pair<std::string, std::unique_ptr<TemporaryFile>>> written;
  {
    Connection in(archive, SQLITE_OPEN_READONLY, "the archive " + archive);
    // What the file is: not a database, or another program's, is foreign; ours but broken is
    // damaged.
    std::optional<std::string> application;
    try {
      // Opening reads nothing from the file, so this first query is where a file that is no
      // database shows itself.
      application = in.Text("PRAGMA application_id");
    } catch (const SqliteError& e) {
      int code = e.sqlite_code() & 0xff;
      if (code == SQLITE_NOTADB) Fail(foreign + " (not an SQLite database)");
      Fail(damaged + ": " + e.what());
    }
    if (application != std::to_string(kApplicationId)) Fail(foreign);
    try {
      // A sound database answers with the single row "ok"; a missing row compares unequal too.
      if (in.Text("PRAGMA integrity_check") != "ok") Fail(damaged + " (SQLite's integrity check)");
      std::string version = in.Text("PRAGMA user_version").value_or("");
      if (version != std::to_string(kFormatVersion))
        Fail(archive + " is an Orva machine backup of format " + version +
             ", which this program does not read");
      if (in.Text("SELECT value FROM facts WHERE key = 'format'") != kFormatName) Fail(foreign);
      result.created = in.Text("SELECT value FROM facts WHERE key = 'created'").value_or("");
      result.source_machine = in.Text("SELECT value FROM facts WHERE key = 'machine'").value_or("");

      const std::string folder = MachineFolder();
      MachineFile(std::string(stores.empty() ? "" : stores.front()));  // makes the folder
      const std::set<std::string_view> known(stores.begin(), stores.end());
      SqliteStatement rows(in.get(), "SELECT name, size, hash FROM stores ORDER BY name");
      std::vector<std::tuple<std::string, std::uint64_t, std::string>> listed;
      while (rows.Step())
        listed.emplace_back(rows.Text(0), static_cast<std::uint64_t>(rows.Int(1)),
                            std::string(rows.Blob(2)));
      for (const auto& [name, size, digest] : listed) {
        // The name becomes part of a path in the machine folder, so it must match the caller's
        // list before a file is made.
        if (!known.count(name))
          Fail(archive + " holds a store this program does not know: \"" + name + "\"");
        auto file = std::make_unique<TemporaryFile>(folder + "/" + name + kRestoringSuffix);
        FileDescriptor fd(::open(file->path().c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd.valid()) Fail(file->path() + " cannot be written: " + Errno(errno));
        Hash hash;
        std::uint64_t total = 0;
        SqliteStatement chunks(in.get(), "SELECT data FROM chunks WHERE name = ? ORDER BY seq");
        chunks.Bind(1, name);
        if (progress) progress(name, 0, size);
        while (chunks.Step()) {
          std::string_view data = chunks.Blob(0);
          hash.Add(data.data(), data.size());
          total += data.size();
          for (std::size_t at = 0; at < data.size();) {
            ssize_t n = ::write(fd.get(), data.data() + at, data.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail(file->path() + " cannot be written: " + Errno(errno));
            at += static_cast<std::size_t>(n);
          }
          if (progress) progress(name, std::min(total, size), size);
        }
        // The size is compared first: a store listed with 10 MiB whose last chunk of 2 MiB is lost
        // adds up to 8 MiB and fails before its hash is finished.
        if (total != size || hash.Final() != digest)
          Fail(damaged + ": the store " + name + " does not match its hash");
        // Closed before SQLite opens the file, because closing any descriptor of a file drops the
        // process's POSIX locks on it, those of an open connection included.
        if (::fsync(fd.get()) != 0 || fd.Close() != 0)
          Fail(file->path() + " cannot be written to disk: " + Errno(errno));
        {
          Connection check(file->path(), SQLITE_OPEN_READWRITE, file->path());
          if (check.Text("PRAGMA integrity_check") != "ok")
            Fail(damaged + ": the store " + name + " is no whole database");
        }
        result.restored.push_back({name, size});
        // Keeps the temporary file alive past this round; a failure in a later store destroys the
        // list and so removes them all.
        written.emplace_back(name, std::move(file));
      }
    } catch (const SqliteError& e) {
      Fail(damaged + ": " + e.what());
    }
  }

  if (before_replacing) before_replacing();
  // From here on only renames and removals, which do not fail for want of room.
  const std::string folder = MachineFolder();
  // Goes through the caller's list and not the archive's, so that a store the archive lacks is
  // removed instead of staying behind beside restored ones.
  for (std::string_view store : stores) {
    const std::string path = folder + "/" + std::string(store);
    // The old file's -wal and -shm would be taken for the new one's.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
    auto it = std::find_if(written.begin(), written.end(),
                           [&](const auto& w) { return w.first == store; });
    if (it != written.end()) {
      if (::rename(it->second->path().c_str(), path.c_str()) != 0)
        Fail(path + " cannot be replaced: " + Errno(errno));
      it->second->Keep();
    } else if (::unlink(path.c_str()) == 0) {
      result.removed.emplace_back(store);
    }
  }
  // SyncFolderOf cuts off the last component, so some file name has to follow the folder; which
  // one does not matter.
  SyncFolderOf(folder + "/" + kRegistryFile);
  return result;
}

}  // namespace orva::win32
