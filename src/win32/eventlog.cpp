#include "win32/eventlog.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "common/ascii_case.h"
#include "win32/event_message_file.h"
#include "win32/eventlog_syslog.h"
#include "win32/machine.h"
#include "win32/machine_store.h"
#include "win32/registry.h"
#include "win32/sqlite_store.h"

namespace orva::win32 {
namespace {

constexpr std::string_view kEventLogSchema = R"sql(
CREATE TABLE IF NOT EXISTS events(
  record INTEGER PRIMARY KEY AUTOINCREMENT,  -- the record number: never reused
  generated INTEGER NOT NULL,                -- UTC seconds since 1970
  written INTEGER NOT NULL,
  source TEXT NOT NULL COLLATE NOCASE,
  computer TEXT NOT NULL,
  type INTEGER NOT NULL,
  category INTEGER NOT NULL,
  event_id INTEGER NOT NULL,
  string_count INTEGER NOT NULL,
  strings BLOB NOT NULL,                     -- each insertion string followed by its NUL
  user_sid BLOB NOT NULL,
  data BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_source ON events(source, record);
CREATE TABLE IF NOT EXISTS overwrites(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  count INTEGER NOT NULL,  -- events overwritten since the log was made
  last INTEGER NOT NULL);  -- UTC seconds since 1970 of the last overwrite
)sql";

// An event's room beyond its texts: the row's header and numbers, and its entry in the index.
constexpr std::size_t kRecordOverhead = 64;
// Pages a write may take besides the event's own: a new leaf of the table and of the index, and
// an interior page when one of them splits.
constexpr std::int64_t kSparePages = 3;
// The oldest events are overwritten this many at a time, so that a full log does not delete
// before every write.
constexpr std::int64_t kOverwriteBatch = 32;
// A checkpoint every 64 pages, and the write-ahead file cut back to 256 KB after it.
constexpr const char* kWalLimits =
    "PRAGMA wal_autocheckpoint = 64; PRAGMA journal_size_limit = 262144";

// Far from the registry's and the synchronisation objects' handles, so a handle passed to the
// wrong family of calls is refused rather than taken for another object.
constexpr std::uintptr_t kFirstEventLogHandle = 0x7E000000;

constexpr WORD kEventTypes[] = {EVENTLOG_SUCCESS,       EVENTLOG_ERROR_TYPE,
                                EVENTLOG_WARNING_TYPE,  EVENTLOG_INFORMATION_TYPE,
                                EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE};

struct EventTypeName {
  WORD type;
  const char* name;
};
constexpr EventTypeName kEventTypeNames[] = {
    {EVENTLOG_SUCCESS, "Success"},
    {EVENTLOG_ERROR_TYPE, "Error"},
    {EVENTLOG_WARNING_TYPE, "Warning"},
    {EVENTLOG_INFORMATION_TYPE, "Information"},
    {EVENTLOG_AUDIT_SUCCESS, "Audit Success"},
    {EVENTLOG_AUDIT_FAILURE, "Audit Failure"},
};

// A binary SID: revision 1, the sub-authority count, six bytes of identifier authority, then
// that many 32-bit sub-authorities.
constexpr std::size_t kSidHeaderSize = 8;
constexpr BYTE kSidRevision = 1;
constexpr BYTE kSidMaxSubAuthorities = 15;

constexpr StoreErrorCodes kLogCodes{ERROR_ACCESS_DENIED, ERROR_EVENTLOG_FILE_CORRUPT,
                                    ERROR_WRITE_FAULT};

// The short host name, which stands for the NetBIOS computer name.
std::string ShortHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string host(name);
  return host.substr(0, host.find('.'));
}

bool IsThisMachine(LPCSTR server, const std::string& computer) {
  if (!server || !*server) return true;
  std::string_view name(server);
  if (name.starts_with("\\\\")) name.remove_prefix(2);
  return name == "." || common::SameNoCase(name, "localhost") || common::SameNoCase(name, computer);
}

// The same rule as the registry's: what the kernel allows, and for root (who passes every check)
// whether anybody may write the file at all.
bool MayWrite(const std::string& path, const struct stat& st) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return access(path.c_str(), W_OK) == 0;
}

std::string JoinStrings(const std::vector<std::string>& strings) {
  std::string joined;
  for (const auto& s : strings) {
    joined += s;
    joined += '\0';
  }
  return joined;
}

std::vector<std::string> SplitStrings(std::string_view joined, std::int64_t count) {
  std::vector<std::string> strings;
  for (std::int64_t i = 0; i < count && !joined.empty(); ++i) {
    auto end = joined.find('\0');
    strings.emplace_back(joined.substr(0, end));
    joined.remove_prefix(end == std::string_view::npos ? joined.size() : end + 1);
  }
  return strings;
}

struct EventSource {
  std::string name;
  std::string computer;
};

// The log's limits as the registry gives them (the defaults where it does not), read at every
// write so that a change takes effect at once, in every process. Reading never creates the hive.
EventLogLimits ReadLimits() {
  EventLogLimits limits;
  std::string hive = MachineFolder() + "/" + kRegistryFile;
  struct stat st {};
  if (stat(hive.c_str(), &st) != 0) return limits;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kEventSourcesKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return limits;
  auto dword = [&](const char* name, DWORD& value) {
    DWORD type = 0, data = 0, size = sizeof data;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof data) {
      value = data;
    }
  };
  DWORD max_size = static_cast<DWORD>(limits.max_size);
  dword(kMaxSizeValue, max_size);
  dword(kRetentionValue, limits.retention);
  RegCloseKey(key);
  // As on Windows: whole 64 KB blocks, at least one.
  std::uint64_t blocks = (std::uint64_t{max_size} + kEventLogSizeUnit - 1) / kEventLogSizeUnit;
  limits.max_size = std::max<std::uint64_t>(blocks, 1) * kEventLogSizeUnit;
  return limits;
}

std::int64_t Pragma(SqliteStore& store, const char* sql) {
  auto& pragma = store.Prepare(sql);
  StatementScope scope(pragma);
  pragma.Step();
  return pragma.Int(0);
}

std::size_t RecordBytes(const EventRecord& r, std::size_t strings) {
  return kRecordOverhead + 2 * r.source.size() + r.computer.size() + strings + r.user_sid.size() +
         r.data.size();
}

std::string LogPath() { return MachineFolder() + "/" + kEventLogFile; }

// The log's connection, for a file that exists or may be made. Records which file it has open,
// so that a replaced file is told apart.
std::unique_ptr<SqliteStore> OpenLog(WhenMissing missing, dev_t& device, ino_t& inode) {
  std::string path = LogPath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && missing == WhenMissing::kRefuse) {
    throw Win32Failure(ERROR_FILE_NOT_FOUND);
  }
  MachineFile(kEventLogFile);  // makes the machine folder when it is missing
  auto store = std::make_unique<SqliteStore>(path, kEventLogSchema);
  if (!store->read_only()) {
    // A flood of events would grow the write-ahead file to SQLite's 4 MB before each
    // checkpoint, and leave it so; kept small, it adds little to the log's MaxSize.
    store->Exec(kWalLimits);
  }
  if (stat(path.c_str(), &st) == 0) {
    device = st.st_dev;
    inode = st.st_ino;
  }
  return store;
}

// The process's view of the log: one connection, the open event source handles, and the lock
// that guards both (MachineStore). The connection is opened again when the file was replaced or
// removed, and when a read-only file became writable; the handles stay, since they belong to the
// machine folder, not to the file.
class EventLog : public MachineStore<TranslatedByCallers> {
 public:
  static EventLog& Instance() {
    static EventLog log;
    return log;
  }

  HANDLE Register(const std::string& source, const std::string& computer) {
    return Following([&] {
      std::uintptr_t value = next_handle_;
      next_handle_ += 4;
      sources_[value] = {source, computer};
      return reinterpret_cast<HANDLE>(value);
    });
  }

  bool Deregister(HANDLE handle) {
    return Following([&] { return sources_.erase(reinterpret_cast<std::uintptr_t>(handle)) > 0; });
  }

  EventSource Source(HANDLE handle) {
    return Following([&] {
      auto it = sources_.find(reinterpret_cast<std::uintptr_t>(handle));
      if (it == sources_.end()) throw Win32Failure(ERROR_INVALID_HANDLE);
      return it->second;
    });
  }

  void Write(const EventRecord& r) {
    std::string strings = JoinStrings(r.strings);
    EventLogLimits limits = ReadLimits();  // before our lock: the registry has its own
    With([&](SqliteStore& store) { Insert(store, r, strings, limits); });
  }

  EventLogInformation Information() {
    EventLogInformation info;
    info.limits = ReadLimits();  // before our lock, as in Write
    return Following([&] {
      std::optional<std::uint64_t> size = LogFileSize();
      if (!size) return info;
      info.file_size = *size;
      SqliteStore& store = Db(WhenMissing::kRefuse);
      auto& table =
          store.Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'overwrites'");
      {
        StatementScope scope(table);
        if (!table.Step()) return info;  // a log no writer of this kind has set up yet
      }
      auto& query = store.Prepare("SELECT count, last FROM overwrites WHERE id = 1");
      StatementScope scope(query);
      if (query.Step()) {
        info.overwritten = query.Int(0);
        info.last_overwrite = query.Int(1);
      }
      return info;
    });
  }

  std::vector<EventRecord> Read(const EventLogQuery& q) {
    return Following([&] { return Select(q); });
  }

 private:
  EventLog()
      : MachineStore([this](WhenMissing missing) { return OpenLog(missing, device_, inode_); },
                     [this] {
                       // Handles belong to the machine folder they were opened on.
                       sources_.clear();
                     },
                     TranslatedByCallers{},
                     [this](SqliteStore& store) { return StillTheOpenFile(store); }) {}

  // Whether the open connection still stands for the log: the same file, and not held read-only
  // when the file may now be written.
  bool StillTheOpenFile(SqliteStore& store) {
    std::string path = LogPath();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if (st.st_dev != device_ || st.st_ino != inode_) return false;
    return !(store.read_only() && MayWrite(path, st));
  }

  // The log file's size, nullopt when there is none: reading never creates the log (nor the
  // machine folder).
  static std::optional<std::uint64_t> LogFileSize() {
    struct stat st {};
    if (stat(LogPath().c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw std::system_error(errno, std::generic_category());
    }
    return static_cast<std::uint64_t>(st.st_size);
  }

  void Insert(SqliteStore& store, const EventRecord& r, const std::string& strings,
              const EventLogLimits& limits) {
    // Checked at every write, so that an administrator's chmod takes effect at once.
    std::string path = LogPath();
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !MayWrite(path, st)) {
      throw Win32Failure(ERROR_ACCESS_DENIED);
    }
    // One transaction makes room and writes, so writers in several processes keep the limit
    // between them.
    SqliteTransaction transaction(store);
    MakeRoom(store, limits, RecordBytes(r, strings.size()), r.time_generated);
    store
        .Prepare(
            "INSERT INTO events(generated, written, source, computer, type, category, event_id, "
            "string_count, strings, user_sid, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .Bind(1, r.time_generated)
        .Bind(2, static_cast<std::int64_t>(std::time(nullptr)))
        .Bind(3, r.source)
        .Bind(4, r.computer)
        .Bind(5, r.type)
        .Bind(6, r.category)
        .Bind(7, r.event_id)
        .Bind(8, static_cast<std::int64_t>(r.strings.size()))
        .BindBlob(9, strings.data(), strings.size())
        .BindBlob(10, r.user_sid.data(), r.user_sid.size())
        .BindBlob(11, r.data.data(), r.data.size())
        .Run();
    transaction.Commit();
  }

  std::vector<EventRecord> Select(const EventLogQuery& q) {
    std::vector<EventRecord> records;
    if (!LogFileSize()) return records;
    SqliteStore& store = Db(WhenMissing::kRefuse);
    {
      auto& table =
          store.Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'events'");
      StatementScope scope(table);
      if (!table.Step()) return records;  // an empty file that no writer has set up yet
    }
    std::string sql =
        "SELECT record, generated, written, source, computer, type, category, event_id, "
        "string_count, strings, user_sid, data FROM events WHERE 1";
    if (q.source) sql += " AND source = ?";
    if (q.event_id) sql += " AND event_id = ?";
    if (q.type) sql += " AND type = ?";
    if (q.since) sql += " AND generated >= ?";
    sql += " ORDER BY record DESC";
    if (q.limit) sql += " LIMIT ?";
    auto& select = store.Prepare(sql);
    StatementScope scope(select);
    int index = 0;
    if (q.source) select.Bind(++index, *q.source);
    if (q.event_id) select.Bind(++index, static_cast<std::int64_t>(*q.event_id));
    if (q.type) select.Bind(++index, static_cast<std::int64_t>(*q.type));
    if (q.since) select.Bind(++index, *q.since);
    if (q.limit) select.Bind(++index, static_cast<std::int64_t>(*q.limit));
    while (select.Step()) {
      EventRecord& r = records.emplace_back();
      r.record_number = select.Int(0);
      r.time_generated = select.Int(1);
      r.time_written = select.Int(2);
      r.source = select.Text(3);
      r.computer = select.Text(4);
      r.type = static_cast<WORD>(select.Int(5));
      r.category = static_cast<WORD>(select.Int(6));
      r.event_id = static_cast<DWORD>(select.Int(7));
      r.strings = SplitStrings(select.Blob(9), select.Int(8));
      r.user_sid = std::string(select.Blob(10));
      r.data = std::string(select.Blob(11));
    }
    return records;
  }

 private:
  // Overwrites the oldest events until an event of about `bytes` fits in the log's pages within
  // limits.max_size: free pages are used first, the file grows only while it stays within the
  // limit. Refuses with ERROR_LOG_FILE_FULL where the retention keeps the oldest event, or where
  // the event does not fit even into an empty log. Runs inside the write's transaction.
  void MakeRoom(SqliteStore& store, const EventLogLimits& limits, std::size_t bytes,
                std::int64_t now) {
    const std::int64_t page_size = Pragma(store, "PRAGMA page_size");
    const std::int64_t needed =
        static_cast<std::int64_t>(bytes) / (page_size / 2) + 1 + kSparePages;
    const auto limit_pages = static_cast<std::int64_t>(limits.max_size) / page_size;
    std::int64_t overwritten = 0;
    for (;;) {
      // The event takes free pages first and grows the file only by the rest, so the pages in
      // use after it bound the file as well (a file that grew under a larger limit keeps its
      // size, but not its events).
      std::int64_t used =
          Pragma(store, "PRAGMA page_count") - Pragma(store, "PRAGMA freelist_count");
      if (used + needed <= limit_pages) break;
      auto& oldest = store.Prepare("SELECT written FROM events ORDER BY record LIMIT 1");
      std::int64_t written;
      {
        StatementScope scope(oldest);
        if (!oldest.Step()) throw Win32Failure(ERROR_LOG_FILE_FULL);
        written = oldest.Int(0);
      }
      if (limits.retention == kEventLogNeverOverwrite ||
          (limits.retention > 0 && now - written < static_cast<std::int64_t>(limits.retention))) {
        throw Win32Failure(ERROR_LOG_FILE_FULL);
      }
      const std::int64_t kept_since = limits.retention == 0
                                          ? std::numeric_limits<std::int64_t>::max()
                                          : now - static_cast<std::int64_t>(limits.retention);
      store
          .Prepare(
              "DELETE FROM events WHERE record IN (SELECT record FROM events WHERE written <= ? "
              "ORDER BY record LIMIT ?)")
          .Bind(1, kept_since)
          .Bind(2, kOverwriteBatch)
          .Run();
      overwritten += store.Changes();
    }
    if (overwritten == 0) return;
    store
        .Prepare(
            "INSERT INTO overwrites(id, count, last) VALUES (1, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET count = count + excluded.count, last = excluded.last")
        .Bind(1, overwritten)
        .Bind(2, now)
        .Run();
  }

  dev_t device_ = 0;  // the file the connection has open
  ino_t inode_ = 0;
  std::unordered_map<std::uintptr_t, EventSource> sources_;
  std::uintptr_t next_handle_ = kFirstEventLogHandle;
};

// Runs body and gives the Win32 code of what it raised, ERROR_SUCCESS when nothing.
template <typename Body>
DWORD Capture(Body&& body) {
  return CaptureWin32Error(kLogCodes, std::forward<Body>(body));
}

std::string SidBytes(const void* sid) {
  if (!sid) return {};
  const auto* bytes = static_cast<const BYTE*>(sid);
  if (bytes[0] != kSidRevision || bytes[1] > kSidMaxSubAuthorities) {
    throw Win32Failure(ERROR_INVALID_PARAMETER);
  }
  return std::string(static_cast<const char*>(sid), kSidHeaderSize + 4u * bytes[1]);
}

EventRecord MakeRecord(const EventSource& source, WORD type, WORD category, DWORD event_id,
                       const void* sid, WORD count, DWORD data_size, const char** strings,
                       const void* data) {
  if (std::find(std::begin(kEventTypes), std::end(kEventTypes), type) == std::end(kEventTypes) ||
      (count > 0 && !strings) || (data_size > 0 && !data)) {
    throw Win32Failure(ERROR_INVALID_PARAMETER);
  }
  EventRecord r;
  r.time_generated = std::time(nullptr);
  r.source = source.name;
  r.computer = source.computer;
  r.type = type;
  r.category = category;
  r.event_id = event_id;
  for (WORD i = 0; i < count; ++i) {
    if (!strings[i]) throw Win32Failure(ERROR_INVALID_PARAMETER);
    std::size_t length = strnlen(strings[i], kMaxEventStringLength + 1);
    if (length > kMaxEventStringLength) throw Win32Failure(ERROR_INVALID_PARAMETER);
    r.strings.emplace_back(strings[i], length);
  }
  r.user_sid = SidBytes(sid);
  if (data_size > 0) r.data.assign(static_cast<const char*>(data), data_size);
  return r;
}

// Runs a read of the log, turning its failures into EventLogError. A file that went away
// between looking and opening (Win32Failure) reads as no log: nothing to report, no records.
template <typename Read>
auto Reading(Read&& read) -> decltype(read()) {
  auto failure = [](const char* reason) {
    return EventLogError("cannot read the event log " + MachineFolder() + "/" + kEventLogFile +
                         ": " + reason);
  };
  try {
    return read();
  } catch (const SqliteError& e) {
    throw failure(sqlite3_errstr(e.sqlite_code()));
  } catch (const std::system_error& e) {
    throw failure(e.code().message().c_str());
  } catch (const Win32Failure&) {
    return {};
  }
}

void CopyToSyslog(const EventRecord& r) {
  if (!eventlog_detail::SyslogAvailable()) return;
  eventlog_detail::SyslogEvent event{r.source, r.type, r.event_id, r.strings,
                                     eventlog_detail::RegisteredMessageFiles(r.source)};
  eventlog_detail::SendToSyslog(std::move(event));
}

}  // namespace

HANDLE RegisterEventSource(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  if (!lpSourceName || !*lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string computer = ShortHostName();
  if (!IsThisMachine(lpUNCServerName, computer)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  HANDLE handle = nullptr;
  DWORD error = Capture([&] { handle = EventLog::Instance().Register(lpSourceName, computer); });
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  return handle;
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  bool known = false;
  DWORD error = Capture([&] { known = EventLog::Instance().Deregister(hEventLog); });
  if (error == ERROR_SUCCESS && !known) error = ERROR_INVALID_HANDLE;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL ReportEvent(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, void* lpUserSid,
                 WORD wNumStrings, DWORD dwDataSize, const char** lpStrings, void* lpRawData) {
  EventRecord record;
  DWORD error = Capture([&] {
    record = MakeRecord(EventLog::Instance().Source(hEventLog), wType, wCategory, dwEventID,
                        lpUserSid, wNumStrings, dwDataSize, lpStrings, lpRawData);
  });
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  error = Capture([&] { EventLog::Instance().Write(record); });
  // An event the log cannot take is all the more worth a line in syslog.
  Capture([&] { CopyToSyslog(record); });
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

EventLogInformation ReadEventLogInformation() {
  return Reading([] { return EventLog::Instance().Information(); });
}

std::vector<EventRecord> ReadEventLog(const EventLogQuery& query) {
  return Reading([&] { return EventLog::Instance().Read(query); });
}

EventMessage FormatEventMessage(const std::string& source, DWORD event_id,
                                const std::vector<std::string>& strings) {
  auto files = eventlog_detail::RegisteredMessageFiles(source);
  if (!files) return {};
  return eventlog_detail::FormatFromMessageFiles(*files, event_id, strings);
}

const char* EventTypeName(WORD type) {
  for (const auto& entry : kEventTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "";
}

}  // namespace orva::win32
