#include "win32/registry.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "win32/machine.h"
#include "win32/machine_store.h"
#include "win32/sqlite_store.h"

namespace orva::win32 {
namespace {

constexpr std::string_view kRegistrySchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,  -- never reused: open handles of deleted keys stay dead
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  written INTEGER NOT NULL DEFAULT 0,  -- last write time as a FILETIME (100 ns since 1601)
  UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS key_values(
  id INTEGER PRIMARY KEY,              -- enumeration order: the order values were first set
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, name));
-- A key's values in enumeration order (the index holds the row id after the key).
CREATE INDEX IF NOT EXISTS key_values_by_key ON key_values(key);
INSERT OR IGNORE INTO keys(id, parent, name) VALUES
  (1, NULL, 'HKEY_LOCAL_MACHINE'),
  (2, NULL, 'HKEY_CURRENT_USER');
)sql";

constexpr std::int64_t kLocalMachineId = 1;
constexpr std::int64_t kCurrentUserId = 2;
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::uintptr_t kFirstKeyHandle = 0x100;

struct OpenKeyRecord {
  std::int64_t id;
  REGSAM access;
};

// The hive's state as far as this process can tell: its own changes, and the data version
// SQLite gives for every other connection's commits.
struct ChangeStamp {
  std::uint64_t own = 0;
  std::int64_t others = 0;
  bool operator==(const ChangeStamp&) const = default;
};

// Where a handle's last enumeration call stood. The next call with the same or the next index
// seeks from there instead of counting every row from the first again, so enumerating n values
// or subkeys takes n seeks, not n squared steps. It holds only while the hive is unchanged:
// after any change the index is counted afresh, as Windows counts it.
struct EnumCursor {
  bool valid = false;
  DWORD index = 0;
  std::int64_t value_id = 0;  // RegEnumValue: the value's row at index
  std::string key_name;       // RegEnumKeyEx: the subkey's name at index
  ChangeStamp stamp;
};

struct EnumCursors {
  EnumCursor values;
  EnumCursor subkeys;
};

// A key as a call sees it: its row and the rights of the handle it came through.
struct ResolvedKey {
  std::int64_t id = 0;
  REGSAM access = 0;
};

REGSAM MapGenericRights(REGSAM sam) {
  if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) sam |= KEY_ALL_ACCESS;
  if (sam & GENERIC_READ) sam |= KEY_READ;
  if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
  return sam & KEY_ALL_ACCESS;
}

std::int64_t FileTimeNow() {
  using namespace std::chrono;
  constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;
  auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return kUnixEpochAsFileTime + since_epoch / 100;
}

FILETIME ToFileTime(std::int64_t value) {
  auto bits = static_cast<std::uint64_t>(value);
  return {static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

constexpr StoreErrorCodes kHiveCodes{ERROR_CANTOPEN, ERROR_BADDB, ERROR_REGISTRY_IO_FAILED};

// The names along a subkey path; a leading "\" or an empty name inside the path is malformed,
// one trailing "\" is ignored, as on Windows.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  if (path.front() == '\\') throw Win32Failure(ERROR_BAD_PATHNAME);
  if (path.back() == '\\') path.remove_suffix(1);
  while (!path.empty()) {
    auto slash = path.find('\\');
    std::string_view part = path.substr(0, slash);
    if (part.empty()) throw Win32Failure(ERROR_BAD_PATHNAME);
    if (part.size() > kMaxKeyNameLength) throw Win32Failure(ERROR_INVALID_PARAMETER);
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// What this process read of the hive: the subkeys found along paths, which keys exist, and the
// values queried, kept (VersionedReads) while the hive is unchanged, so that reading the same
// settings again costs no SQLite call, and a change committed by any process shows at the very
// next call. Absent keys and values are kept too: looking for a setting that is not there is the
// usual case.
class ReadCache {
 public:
  struct Value {
    bool exists = false;
    DWORD type = REG_NONE;
    std::string data;
  };

  void Clear() {
    children_.clear();
    paths_.clear();
    keys_.clear();
    values_.clear();
  }

  // Each lookup gives what is kept, or else what read() gives, which is kept from then on.

  // The subkey called name of parent: its id, 0 when there is none.
  template <typename Read>
  std::int64_t Child(std::int64_t parent, std::string_view name, Read&& read) {
    return Kept(children_, parent, name, read);
  }
  // The same for a whole path below from: one lookup instead of one per key along it.
  template <typename Read>
  std::int64_t Path(std::int64_t from, std::string_view path, Read&& read) {
    return Kept(paths_, from, path, read);
  }
  // Whether the key exists.
  template <typename Read>
  bool Key(std::int64_t id, Read&& read) {
    return Remembered(keys_, kMaxEntries, id, read);
  }
  // The value called name of key (valid until the next call on the cache).
  template <typename Read>
  const Value& FindValue(std::int64_t key, std::string_view name, Read&& read) {
    return Kept(values_, key, name, read);
  }

 private:
  // Enough for every setting a program reads many times over; a program that reads more (an
  // export of the whole hive) starts afresh rather than growing without bound.
  static constexpr std::size_t kMaxEntries = 4096;

  // The key of an entry in slot_: the row id's bytes, then the name folded as COLLATE NOCASE
  // folds it (ASCII letters only). Built in one buffer so that a lookup allocates nothing.
  const std::string& Slot(std::int64_t id, std::string_view name) {
    slot_.assign(reinterpret_cast<const char*>(&id), sizeof id);
    for (char c : name) slot_ += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return slot_;
  }

  // map's entry for (id, name), read and kept when it is not there. The slot is built again after
  // the read, which may have used the buffer for entries of its own (a path's keys).
  template <typename Map, typename Read>
  const typename Map::mapped_type& Kept(Map& map, std::int64_t id, std::string_view name,
                                        Read& read) {
    if (auto it = map.find(Slot(id, name)); it != map.end()) return it->second;
    typename Map::mapped_type value = read();
    return WithRoom(map, kMaxEntries)[Slot(id, name)] = std::move(value);
  }

  std::unordered_map<std::string, std::int64_t> children_;
  std::unordered_map<std::string, std::int64_t> paths_;
  std::unordered_map<std::int64_t, bool> keys_;
  std::unordered_map<std::string, Value> values_;
  std::string slot_;
};

// The process's view of the hive: one connection, the table of open handles, what it read, and
// the lock that guards them. The lock is recursive so that a RegistryTransaction can hold it
// across calls.
class Hive : public MachineStore<CapturedWin32Errors, ReadCache, std::recursive_mutex> {
 public:
  static Hive& Instance() {
    static Hive hive;
    return hive;
  }

  // Guarded by the store's lock, as everything below.
  bool in_transaction = false;
  // Set while a RegistryTransaction that could not begin lives: its thread's calls fail with it,
  // so none of them is stored on its own outside the transaction.
  LONG failed_transaction = ERROR_SUCCESS;

  HKEY AddHandle(std::int64_t id, REGSAM access) {
    std::uintptr_t value = next_handle_;
    next_handle_ += 4;
    handles_[value] = {id, access};
    return reinterpret_cast<HKEY>(value);
  }

  bool RemoveHandle(HKEY key) {
    cursors_.erase(reinterpret_cast<std::uintptr_t>(key));
    return handles_.erase(reinterpret_cast<std::uintptr_t>(key)) > 0;
  }

  // The enumeration cursors of a handle that Resolve accepted (the roots' too).
  EnumCursors& Cursors(HKEY key) { return cursors_[reinterpret_cast<std::uintptr_t>(key)]; }

  // Every call that writes counts, whether or not its change is kept, and empties what this
  // process read: the change is seen at once, and one rolled back never stays.
  void NoteChange() {
    ++own_changes_;
    ForgetReads();
  }

  // Starts a call: a read outside a RegistryTransaction uses and fills the read cache, anything
  // else (a change, or a read that must see the transaction's own changes) reads the hive.
  void BeginCall(bool writes) { cached_ = !writes && !in_transaction ? KeptReads() : nullptr; }

  // The read cache while the call may use it, else nullptr.
  ReadCache* Cached() { return cached_; }

  ChangeStamp Stamp(SqliteStore& store) {
    auto& version = store.Prepare("PRAGMA data_version");
    StatementScope scope(version);
    version.Step();
    return {own_changes_, version.Int(0)};
  }

  ResolvedKey Resolve(HKEY key) {
    SqliteStore& store = Db();
    if (key == HKEY_LOCAL_MACHINE) return {kLocalMachineId, KEY_ALL_ACCESS};
    if (key == HKEY_CURRENT_USER) return {kCurrentUserId, KEY_ALL_ACCESS};
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == handles_.end()) throw Win32Failure(ERROR_INVALID_HANDLE);
    if (!KeyExists(store, it->second.id)) throw Win32Failure(ERROR_KEY_DELETED);
    return {it->second.id, it->second.access};
  }

 private:
  Hive()
      : MachineStore(
            [](WhenMissing) {
              return std::make_unique<SqliteStore>(MachineFile(kRegistryFile), kRegistrySchema);
            },
            [this] {
              // Handles belong to the machine folder they were opened on.
              handles_.clear();
              cursors_.clear();
              cached_ = nullptr;
            },
            CapturedWin32Errors{kHiveCodes}) {}

  std::unordered_map<std::uintptr_t, OpenKeyRecord> handles_;
  std::unordered_map<std::uintptr_t, EnumCursors> cursors_;  // by handle, roots included
  std::uint64_t own_changes_ = 0;
  std::uintptr_t next_handle_ = kFirstKeyHandle;
  ReadCache* cached_ = nullptr;  // reads_' entries while the running call may use them

  bool KeyExists(SqliteStore& store, std::int64_t id) {
    auto read = [&] {
      auto& exists = store.Prepare("SELECT 1 FROM keys WHERE id = ?");
      StatementScope scope(exists);
      return exists.Bind(1, id).Step();
    };
    ReadCache* cache = Cached();
    return cache ? cache->Key(id, read) : read();
  }
};

void Require(const ResolvedKey& key, REGSAM right) {
  if ((key.access & right) != right) throw Win32Failure(ERROR_ACCESS_DENIED);
}

// A key's row id as the read cache keeps it, 0 for none (no row has id 0), as an answer.
std::optional<std::int64_t> FoundKey(std::int64_t id) {
  if (id == 0) return std::nullopt;
  return id;
}

std::optional<std::int64_t> FindChild(Hive& hive, SqliteStore& store, std::int64_t parent,
                                      std::string_view name) {
  auto read = [&]() -> std::int64_t {
    auto& find = store.Prepare("SELECT id FROM keys WHERE parent = ? AND name = ?");
    StatementScope scope(find);
    return find.Bind(1, parent).Bind(2, name).Step() ? find.Int(0) : 0;
  };
  ReadCache* cache = hive.Cached();
  return FoundKey(cache ? cache->Child(parent, name, read) : read());
}

// The key at path below from; nullopt when a key along it is missing (an answer, not a failure:
// programs look for settings that are not there all the time).
std::optional<std::int64_t> WalkPath(Hive& hive, SqliteStore& store, std::int64_t from,
                                     std::string_view path) {
  // Only paths that were well-formed are kept: SplitPath refuses the others before anything is.
  auto read = [&]() -> std::int64_t {
    std::optional<std::int64_t> id = from;
    for (auto name : SplitPath(path)) {
      id = FindChild(hive, store, *id, name);
      if (!id) break;
    }
    return id.value_or(0);
  };
  ReadCache* cache = hive.Cached();
  return FoundKey(cache ? cache->Path(from, path, read) : read());
}

void Touch(SqliteStore& store, std::int64_t id) {
  store.Prepare("UPDATE keys SET written = ? WHERE id = ?")
      .Bind(1, FileTimeNow())
      .Bind(2, id)
      .Run();
}

// Runs one registry call under the hive's lock, turning failures into Win32 codes. A call that
// changes the hive runs as one transaction of its own, or nested inside the caller's
// RegistryTransaction, so a failure never leaves half a change behind. A body that only reads
// may return its Win32 code instead of throwing it.
template <typename Body>
LONG RegistryCall(bool writes, Body&& body) {
  Hive& hive = Hive::Instance();
  // Held across the check and the call (the lock is recursive): nothing is opened for a thread
  // whose transaction failed.
  std::lock_guard lock(hive.mutex());
  if (hive.failed_transaction != ERROR_SUCCESS) return hive.failed_transaction;
  LONG result = ERROR_SUCCESS;
  DWORD rc = hive.With([&](SqliteStore& store) {
    hive.BeginCall(writes);
    if (!writes) {
      if constexpr (std::is_void_v<std::invoke_result_t<Body&, Hive&, SqliteStore&>>) {
        body(hive, store);
      } else {
        result = body(hive, store);
      }
      return;
    }
    using Level = SqliteTransaction::Level;
    SqliteTransaction transaction(store, hive.in_transaction ? Level::kNested : Level::kOutermost);
    hive.NoteChange();
    body(hive, store);
    transaction.Commit();
  });
  return rc != ERROR_SUCCESS ? static_cast<LONG>(rc) : result;
}

// Copies text and its NUL into a caller's buffer whose size in characters is *size; on return
// *size is the length without the NUL, as the enumeration calls report it.
void CopyName(const std::string& name, LPSTR buffer, LPDWORD size) {
  if (!size) throw Win32Failure(ERROR_INVALID_PARAMETER);
  if (!buffer || *size <= name.size()) {
    throw Win32Failure(ERROR_MORE_DATA);
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
}

// Copies data into a caller's buffer of *size bytes (none: only the size is wanted).
void CopyData(std::string_view data, LPBYTE buffer, LPDWORD size) {
  if (!size) {
    if (buffer) throw Win32Failure(ERROR_INVALID_PARAMETER);
    return;
  }
  DWORD available = *size;
  *size = static_cast<DWORD>(data.size());
  if (!buffer) return;
  if (available < data.size()) throw Win32Failure(ERROR_MORE_DATA);
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
}

}  // namespace

LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  return RegistryCall(false, [&](Hive& hive, SqliteStore& store) -> LONG {
    ResolvedKey base = hive.Resolve(hKey);
    auto id = WalkPath(hive, store, base.id, lpSubKey ? lpSubKey : "");
    if (!id) return ERROR_FILE_NOT_FOUND;
    *phkResult = hive.AddHandle(*id, MapGenericRights(samDesired));
    return ERROR_SUCCESS;
  });
}

LONG RegCreateKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                    SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  // Reading first keeps opening an existing key possible in a read-only hive.
  std::int64_t existing = 0;
  LONG rc = RegistryCall(false, [&](Hive& hive, SqliteStore& store) -> LONG {
    auto id = WalkPath(hive, store, hive.Resolve(hKey).id, lpSubKey ? lpSubKey : "");
    if (!id) return ERROR_FILE_NOT_FOUND;
    existing = *id;
    return ERROR_SUCCESS;
  });
  if (rc == ERROR_SUCCESS) {
    return RegistryCall(false, [&](Hive& hive, SqliteStore&) {
      *phkResult = hive.AddHandle(existing, MapGenericRights(samDesired));
      if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    });
  }
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  return RegistryCall(true, [&](Hive& hive, SqliteStore& store) {
    ResolvedKey base = hive.Resolve(hKey);
    Require(base, KEY_CREATE_SUB_KEY);
    std::int64_t id = base.id;
    bool created = false;
    for (auto name : SplitPath(lpSubKey ? lpSubKey : "")) {
      if (auto child = FindChild(hive, store, id, name)) {
        id = *child;
        continue;
      }
      store.Prepare("INSERT INTO keys(parent, name, written) VALUES (?, ?, ?)")
          .Bind(1, id)
          .Bind(2, name)
          .Bind(3, FileTimeNow())
          .Run();
      Touch(store, id);
      id = store.LastInsertRowid();
      created = true;
    }
    *phkResult = hive.AddHandle(id, MapGenericRights(samDesired));
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  });
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  Hive& hive = Hive::Instance();
  return hive.Locked(
      [&] { return hive.RemoveHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; });
}

LONG RegDeleteKey(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return RegistryCall(true, [&](Hive& hive, SqliteStore& store) {
    ResolvedKey base = hive.Resolve(hKey);
    if (!*lpSubKey) Require(base, DELETE);
    auto found = WalkPath(hive, store, base.id, lpSubKey);
    if (!found) throw Win32Failure(ERROR_FILE_NOT_FOUND);
    std::int64_t id = *found;
    if (id == kLocalMachineId || id == kCurrentUserId) throw Win32Failure(ERROR_ACCESS_DENIED);
    auto& children = store.Prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    {
      StatementScope scope(children);
      if (children.Bind(1, id).Step()) throw Win32Failure(ERROR_ACCESS_DENIED);
    }
    auto& parent = store.Prepare("SELECT parent FROM keys WHERE id = ?");
    std::int64_t parent_id;
    {
      StatementScope scope(parent);
      parent.Bind(1, id).Step();
      parent_id = parent.Int(0);
    }
    store.Prepare("DELETE FROM keys WHERE id = ?").Bind(1, id).Run();
    Touch(store, parent_id);
  });
}

LONG RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                     LPDWORD lpcbData) {
  return RegistryCall(false, [&](Hive& hive, SqliteStore& store) -> LONG {
    ResolvedKey key = hive.Resolve(hKey);
    Require(key, KEY_QUERY_VALUE);
    std::string_view name = lpValueName ? lpValueName : "";
    auto answer = [&](bool exists, DWORD type, std::string_view data) -> LONG {
      if (!exists) return ERROR_FILE_NOT_FOUND;
      if (lpType) *lpType = type;
      CopyData(data, lpData, lpcbData);
      return ERROR_SUCCESS;
    };
    auto read = [&] {
      auto& query = store.Prepare("SELECT type, data FROM key_values WHERE key = ? AND name = ?");
      StatementScope scope(query);
      ReadCache::Value value;
      if (query.Bind(1, key.id).Bind(2, name).Step()) {
        value = {true, static_cast<DWORD>(query.Int(0)), std::string(query.Blob(1))};
      }
      return value;
    };
    ReadCache* cache = hive.Cached();
    ReadCache::Value uncached;
    const ReadCache::Value& value =
        cache ? cache->FindValue(key.id, name, read) : (uncached = read());
    return answer(value.exists, value.type, value.data);
  });
}

LONG RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                   DWORD cbData) {
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  return RegistryCall(true, [&](Hive& hive, SqliteStore& store) {
    ResolvedKey key = hive.Resolve(hKey);
    Require(key, KEY_SET_VALUE);
    store
        .Prepare(
            "INSERT INTO key_values(key, name, type, data) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data")
        .Bind(1, key.id)
        .Bind(2, lpValueName ? lpValueName : "")
        .Bind(3, dwType)
        .BindBlob(4, lpData, cbData)
        .Run();
    Touch(store, key.id);
  });
}

LONG RegDeleteValue(HKEY hKey, LPCSTR lpValueName) {
  return RegistryCall(true, [&](Hive& hive, SqliteStore& store) {
    ResolvedKey key = hive.Resolve(hKey);
    Require(key, KEY_SET_VALUE);
    store.Prepare("DELETE FROM key_values WHERE key = ? AND name = ?")
        .Bind(1, key.id)
        .Bind(2, lpValueName ? lpValueName : "")
        .Run();
    if (store.Changes() == 0) throw Win32Failure(ERROR_FILE_NOT_FOUND);
    Touch(store, key.id);
  });
}

LONG RegEnumKeyEx(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                  LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  return RegistryCall(false, [&](Hive& hive, SqliteStore& store) {
    ResolvedKey key = hive.Resolve(hKey);
    Require(key, KEY_ENUMERATE_SUB_KEYS);
    EnumCursor& cursor = hive.Cursors(hKey).subkeys;
    ChangeStamp stamp = hive.Stamp(store);
    bool from_cursor = cursor.valid && cursor.stamp == stamp &&
                       (dwIndex == cursor.index || dwIndex == cursor.index + 1);
    auto& query =
        !from_cursor
            ? store.Prepare(
                  "SELECT name, written FROM keys WHERE parent = ? ORDER BY name LIMIT 1 OFFSET ?")
        : dwIndex == cursor.index ? store.Prepare(
                                        "SELECT name, written FROM keys WHERE parent = ? AND name "
                                        ">= ? ORDER BY name LIMIT 1")
                                  : store.Prepare(
                                        "SELECT name, written FROM keys WHERE parent = ? AND name "
                                        "> ? ORDER BY name LIMIT 1");
    StatementScope scope(query);
    query.Bind(1, key.id);
    if (from_cursor) {
      query.Bind(2, cursor.key_name);
    } else {
      query.Bind(2, dwIndex);
    }
    cursor.valid = false;
    if (!query.Step()) throw Win32Failure(ERROR_NO_MORE_ITEMS);
    cursor = {true, dwIndex, 0, query.Text(0), stamp};
    CopyName(query.Text(0), lpName, lpcchName);
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = '\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = ToFileTime(query.Int(1));
  });
}

LONG RegEnumValue(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                  LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return RegistryCall(false, [&](Hive& hive, SqliteStore& store) {
    ResolvedKey key = hive.Resolve(hKey);
    Require(key, KEY_QUERY_VALUE);
    EnumCursor& cursor = hive.Cursors(hKey).values;
    ChangeStamp stamp = hive.Stamp(store);
    bool from_cursor = cursor.valid && cursor.stamp == stamp &&
                       (dwIndex == cursor.index || dwIndex == cursor.index + 1);
    auto& query = !from_cursor ? store.Prepare(
                                     "SELECT name, type, data, id FROM key_values WHERE key = ? "
                                     "ORDER BY id LIMIT 1 OFFSET ?")
                  : dwIndex == cursor.index ? store.Prepare(
                                                  "SELECT name, type, data, id FROM key_values "
                                                  "WHERE key = ? AND id >= ? ORDER BY id LIMIT 1")
                                            : store.Prepare(
                                                  "SELECT name, type, data, id FROM key_values "
                                                  "WHERE key = ? AND id > ? ORDER BY id LIMIT 1");
    StatementScope scope(query);
    query.Bind(1, key.id).Bind(2,
                               from_cursor ? cursor.value_id : static_cast<std::int64_t>(dwIndex));
    cursor.valid = false;
    if (!query.Step()) throw Win32Failure(ERROR_NO_MORE_ITEMS);
    cursor = {true, dwIndex, query.Int(3), {}, stamp};
    CopyName(query.Text(0), lpValueName, lpcchValueName);
    if (lpType) *lpType = static_cast<DWORD>(query.Int(1));
    CopyData(query.Blob(2), lpData, lpcbData);
  });
}

LONG RegQueryInfoKey(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                     LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                     LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                     LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
  return RegistryCall(false, [&](Hive& hive, SqliteStore& store) {
    ResolvedKey key = hive.Resolve(hKey);
    Require(key, KEY_QUERY_VALUE);
    auto& subkeys = store.Prepare(
        "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys WHERE parent = ?");
    {
      StatementScope scope(subkeys);
      subkeys.Bind(1, key.id).Step();
      if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(subkeys.Int(0));
      if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(subkeys.Int(1));
    }
    auto& values = store.Prepare(
        "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
        "coalesce(max(length(data)), 0) "
        "FROM key_values WHERE key = ?");
    {
      StatementScope scope(values);
      values.Bind(1, key.id).Step();
      if (lpcValues) *lpcValues = static_cast<DWORD>(values.Int(0));
      if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(values.Int(1));
      if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(values.Int(2));
    }
    if (lpClass && lpcchClass && *lpcchClass) *lpClass = '\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) {
      auto& written = store.Prepare("SELECT written FROM keys WHERE id = ?");
      StatementScope scope(written);
      written.Bind(1, key.id).Step();
      *lpftLastWriteTime = ToFileTime(written.Int(0));
    }
  });
}

struct RegistryTransaction::State {
  std::unique_lock<std::recursive_mutex> lock;
  bool outermost = false;  // this object began (or failed to begin) the transaction
  std::optional<SqliteTransaction> transaction;  // begun and not yet committed or rolled back
};

RegistryTransaction::RegistryTransaction() : state_(std::make_unique<State>()) {
  Hive& hive = Hive::Instance();
  state_->lock = std::unique_lock(hive.mutex());
  if (hive.in_transaction || hive.failed_transaction != ERROR_SUCCESS) return;  // nested
  state_->outermost = true;
  LONG rc =
      RegistryCall(false, [&](Hive&, SqliteStore& store) { state_->transaction.emplace(store); });
  if (rc == ERROR_SUCCESS) {
    hive.in_transaction = true;
  } else {
    hive.failed_transaction = rc;
  }
}

RegistryTransaction::~RegistryTransaction() {
  if (!state_->outermost) return;
  Hive& hive = Hive::Instance();
  hive.failed_transaction = ERROR_SUCCESS;
  if (!state_->transaction) return;
  hive.in_transaction = false;
  state_->transaction.reset();  // rolls back
}

LONG RegistryTransaction::Commit() {
  Hive& hive = Hive::Instance();
  if (!state_->outermost || !state_->transaction) return hive.failed_transaction;
  hive.in_transaction = false;
  DWORD rc = CaptureWin32Error(kHiveCodes, [&] { state_->transaction->Commit(); });
  state_->transaction.reset();  // rolls back what a failed commit left open
  return static_cast<LONG>(rc);
}

}  // namespace orva::win32
