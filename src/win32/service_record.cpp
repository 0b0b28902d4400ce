/*
 * Keeps the last known status of each service as a row in services.db and turns a row into an
 * answer by checking whether the process it names still lives. A start passes through the row in
 * steps: ClaimStart writes it with a one-time token, RecordStartedProcess puts in the child's
 * process id, ConnectStart lets the child trade the token for its own identity, and WriteStatus
 * then publishes each state. A start by systemd has no token and enters through
 * ConnectSystemdStart. These calls share one connection per process, while RunningServices opens
 * and closes its own. Removing a service also deletes its registry key.
 */
#include "win32/service_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/ascii_case.h"
#include "win32/errno_error.h"
#include "win32/machine.h"
#include "win32/machine_store.h"
#include "win32/process_info.h"
#include "win32/sqlite_store.h"

namespace orva::win32::service_detail {
namespace {

// NOCASE on the key makes "Spooler" and "SPOOLER" the same row, both for the conflict in Upsert
// and for every "name = ?" lookup.
constexpr std::string_view kServiceRecordsSchema = R"sql(
CREATE TABLE IF NOT EXISTS status(
  name TEXT PRIMARY KEY COLLATE NOCASE,
  type INTEGER NOT NULL,
  state INTEGER NOT NULL,
  controls INTEGER NOT NULL,
  win32_exit INTEGER NOT NULL,
  specific_exit INTEGER NOT NULL,
  check_point INTEGER NOT NULL,
  wait_hint INTEGER NOT NULL,
  pid INTEGER NOT NULL,
  started INTEGER NOT NULL,   -- the process start time: a reused process id is not taken for it
  token TEXT NOT NULL);       -- the start's one-time token until the process has connected
)sql";

// The process's connection to services.db, reopened when the machine folder changes; what a
// call raised is thrown on as a Win32Failure.
MachineStore<ThrownWin32Failures>& StatusStore() {
  // The path is worked out inside the callback, at each opening, so a reopened store follows the
  // current machine folder.
  static MachineStore<ThrownWin32Failures> store(
      [](WhenMissing) {
        return std::make_unique<SqliteStore>(MachineFile(kServiceRecordsFile),
                                             kServiceRecordsSchema);
      },
      {}, ThrownWin32Failures{kStatusStoreCodes});
  return store;
}

std::uint64_t OwnStartTime() {
  static const std::uint64_t started = ProcessStartTime(getpid());
  return started;
}

// Fills the record with the raw row, not yet checked for liveness; callers pass it through Judge.
// Without a row it returns false and leaves the record untouched. Result columns count from 0 in
// the order of the SELECT, bound parameters from 1.
bool FindRecord(SqliteStore& store, const std::string& name, StatusRecord& record) {
  auto& select = store.Prepare(
      "SELECT type, state, controls, win32_exit, specific_exit, check_point, wait_hint, pid, "
      "started, token FROM status WHERE name = ?");
  StatementScope scope(select);
  if (!select.Bind(1, name).Step()) return false;
  SERVICE_STATUS& s = record.status;
  s.dwServiceType = static_cast<DWORD>(select.Int(0));
  s.dwCurrentState = static_cast<DWORD>(select.Int(1));
  s.dwControlsAccepted = static_cast<DWORD>(select.Int(2));
  s.dwWin32ExitCode = static_cast<DWORD>(select.Int(3));
  s.dwServiceSpecificExitCode = static_cast<DWORD>(select.Int(4));
  s.dwCheckPoint = static_cast<DWORD>(select.Int(5));
  s.dwWaitHint = static_cast<DWORD>(select.Int(6));
  record.pid = static_cast<DWORD>(select.Int(7));
  record.started = static_cast<std::uint64_t>(select.Int(8));
  record.token = select.Text(9);
  return true;
}

// Applies the liveness rule to a record read from the store.
StatusRecord Judge(bool found, StatusRecord record, DWORD service_type) {
  // No row means no recorded start, so the service is stopped with exit code 0. Only here does the
  // caller's service type count; otherwise the recorded one stands.
  if (!found) {
    record = {};
    record.status.dwServiceType = service_type;
    record.status.dwCurrentState = SERVICE_STOPPED;
    return record;
  }
  // Both values must match. If the row says process 4120 started at 9000 and 4120 now belongs to a
  // process started at 9500, the service is gone. A recorded start time of 0 never counts as live.
  record.live = record.pid != 0 && record.started != 0 &&
                ProcessStartTime(static_cast<pid_t>(record.pid)) == record.started;
  // A service that reported stopped falls through even while its process is still winding down, so
  // it reads as not live and can be started again. Its own exit codes are kept.
  if (record.live && record.status.dwCurrentState != SERVICE_STOPPED) return record;
  SERVICE_STATUS& s = record.status;
  if (s.dwCurrentState != SERVICE_STOPPED) {
    // The process ended without saying so.
    s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    s.dwServiceSpecificExitCode = 0;
  }
  s.dwCurrentState = SERVICE_STOPPED;
  s.dwControlsAccepted = 0;
  s.dwCheckPoint = 0;
  s.dwWaitHint = 0;
  record.pid = 0;
  record.live = false;
  return record;
}

// Replaces every column but the name, which keeps the spelling of the first insert. An empty token
// wipes the one recorded before.
void Upsert(SqliteStore& store, const std::string& name, const SERVICE_STATUS& s, pid_t pid,
            std::uint64_t started, const std::string& token) {
  store
      .Prepare(
          "INSERT INTO status(name, type, state, controls, win32_exit, specific_exit, "
          "check_point, wait_hint, pid, started, token) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(name) DO UPDATE SET type = excluded.type, state = excluded.state, "
          "controls = excluded.controls, win32_exit = excluded.win32_exit, "
          "specific_exit = excluded.specific_exit, check_point = excluded.check_point, "
          "wait_hint = excluded.wait_hint, pid = excluded.pid, started = excluded.started, "
          "token = excluded.token")
      .Bind(1, name)
      .Bind(2, s.dwServiceType)
      .Bind(3, s.dwCurrentState)
      .Bind(4, s.dwControlsAccepted)
      .Bind(5, s.dwWin32ExitCode)
      .Bind(6, s.dwServiceSpecificExitCode)
      .Bind(7, s.dwCheckPoint)
      .Bind(8, s.dwWaitHint)
      .Bind(9, static_cast<std::int64_t>(pid))
      .Bind(10, static_cast<std::int64_t>(started))
      .Bind(11, token)
      .Run();
}

// Zeroes the exit codes and check point of the previous run; the wait hint is in milliseconds.
SERVICE_STATUS StartPending(DWORD service_type) {
  SERVICE_STATUS s{};
  s.dwServiceType = service_type;
  s.dwCurrentState = SERVICE_START_PENDING;
  s.dwWaitHint = 2000;
  return s;
}

// Deletes a key and everything below it.
LONG DeleteKeyTree(HKEY parent, const std::string& path) {
  // Child names are collected and the key closed before anything is deleted, because deleting
  // during the enumeration would shift the indexes and skip keys. Children go first, since
  // RegDeleteKey refuses a key that has subkeys.
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> children;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    rc = RegEnumKeyEx(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    children.emplace_back(name, size);
  }
  RegCloseKey(key);
  // Running out of items is the normal end of the loop; any other code means the list is
  // incomplete, so nothing is deleted.
  if (rc != ERROR_NO_MORE_ITEMS) return rc;
  for (const auto& child : children) {
    rc = DeleteKeyTree(parent, path + "\\" + child);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return RegDeleteKey(parent, path.c_str());
}

}  // namespace

DWORD CodeOfErrno(int error) { return Win32ErrorFromErrno(error); }

StatusRecord ReadStatus(const std::string& name, DWORD service_type) {
  return StatusStore().With([&](SqliteStore& store) {
    StatusRecord record;
    bool found = FindRecord(store, name, record);
    return Judge(found, record, service_type);
  });
}

// Check and write share one transaction. The row first carries the starter's own process id, which
// keeps it live until the child's id is known, so a second start meanwhile gets
// ERROR_SERVICE_ALREADY_RUNNING.
void ClaimStart(const std::string& name, DWORD service_type, const std::string& token) {
  StatusStore().With([&](SqliteStore& store) {
    SqliteTransaction transaction(store);
    StatusRecord record;
    bool found = FindRecord(store, name, record);
    if (Judge(found, record, service_type).live) throw Win32Failure{ERROR_SERVICE_ALREADY_RUNNING};
    Upsert(store, name, StartPending(service_type), getpid(), OwnStartTime(), token);
    transaction.Commit();
  });
}

// Matching on the token makes the order of parent and child harmless: if the child has connected
// already, the token is gone, no row matches and the child's own entry stands. The token must not
// be empty, as that is what connected rows hold.
void RecordStartedProcess(const std::string& name, const std::string& token, pid_t pid) {
  std::uint64_t started = ProcessStartTime(pid);
  StatusStore().With([&](SqliteStore& store) {
    store.Prepare("UPDATE status SET pid = ?, started = ? WHERE name = ? AND token = ?")
        .Bind(1, static_cast<std::int64_t>(pid))
        .Bind(2, static_cast<std::int64_t>(started))
        .Bind(3, name)
        .Bind(4, token)
        .Run();
  });
}

bool ConnectStart(const std::string& name, const std::string& token) {
  // An empty token would equal that of a row whose process has already connected.
  if (token.empty()) return false;
  return StatusStore().With([&](SqliteStore& store) {
    store
        .Prepare(
            "UPDATE status SET pid = ?, started = ?, token = '' WHERE name = ? AND token = ? "
            "AND state = ?")
        .Bind(1, static_cast<std::int64_t>(getpid()))
        .Bind(2, static_cast<std::int64_t>(OwnStartTime()))
        .Bind(3, name)
        .Bind(4, token)
        .Bind(5, SERVICE_START_PENDING)
        .Run();
    // The name is unique, so one changed row means the token was right and the start still
    // pending. The update clears the token, so a second try with it returns false.
    return store.Changes() == 1;
  });
}

void ConnectSystemdStart(const std::string& name, DWORD service_type) {
  StatusStore().With([&](SqliteStore& store) {
    SqliteTransaction transaction(store);
    StatusRecord record;
    bool found = FindRecord(store, name, record);
    StatusRecord judged = Judge(found, record, service_type);
    // A live row of this same process is no conflict and is simply written again.
    if (judged.live && judged.pid != static_cast<DWORD>(getpid())) {
      throw Win32Failure{ERROR_SERVICE_ALREADY_RUNNING};
    }
    Upsert(store, name, StartPending(service_type), getpid(), OwnStartTime(), "");
    transaction.Commit();
  });
}

// Records the calling process as the service's process, so only the service itself may call it. It
// creates the row if there is none.
void WriteStatus(const std::string& name, const SERVICE_STATUS& status) {
  StatusStore().With(
      [&](SqliteStore& store) { Upsert(store, name, status, getpid(), OwnStartTime(), ""); });
}

void RemoveStatus(const std::string& name) {
  StatusStore().With([&](SqliteStore& store) {
    store.Prepare("DELETE FROM status WHERE name = ?").Bind(1, name).Run();
  });
}

bool MarkedForDeletion(const std::string& name) {
  HKEY key = nullptr;
  std::string path = std::string(kServicesKey) + "\\" + name;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return false;
  if (rc != ERROR_SUCCESS) throw Win32Failure{static_cast<DWORD>(rc)};
  DWORD flag = 0, size = sizeof flag, type = 0;
  // A missing value, another type or a failed query all read as not marked; only failing to open
  // an existing key throws.
  rc = RegQueryValueEx(key, "DeleteFlag", nullptr, &type, reinterpret_cast<LPBYTE>(&flag), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD && flag != 0;
}

// The registry key goes first, then the status row, which lies in another store. A missing key is
// no error, so a repeated call can still remove a row left behind.
void RemoveServiceEntry(const std::string& name) {
  RegistryTransaction transaction;
  LONG rc = DeleteKeyTree(HKEY_LOCAL_MACHINE, std::string(kServicesKey) + "\\" + name);
  if (rc == ERROR_SUCCESS) rc = transaction.Commit();
  if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    throw Win32Failure{static_cast<DWORD>(rc)};
  }
  RemoveStatus(name);
}

std::string ControlSocketPath(const std::string& name) {
  return ServiceFolder() + "/" + common::AsciiLowercase(name) + ".ctl";
}

// Creates one level only; the machine folder must exist. A folder already there keeps its mode.
void MakeServiceFolder() {
  std::string folder = ServiceFolder();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw Win32Failure{CodeOfErrno(errno)};
}

}  // namespace orva::win32::service_detail

namespace orva::win32 {

std::string ServiceFolder() {
  try {
    std::string db = MachineFile(kServiceRecordsFile);
    // Puts the folder beside the database file: /m/services.db gives /m/services.
    return db.substr(0, db.rfind('/')) + "/services";
  } catch (const std::system_error&) {
    return MachineFolder() + "/services";
  }
}

std::vector<std::string> RunningServices() {
  using namespace service_detail;
  std::vector<std::string> running;
  if (!MachineFileExists(kServiceRecordsFile)) return running;
  WithWin32Failures(kStatusStoreCodes, [&] {
    SqliteStore store(MachineFile(kServiceRecordsFile), kServiceRecordsSchema);
    std::vector<std::string> names;
    {
      // The names are read to the end first, so that this query is finished before FindRecord runs
      // its own on the same connection.
      auto& select = store.Prepare("SELECT name FROM status ORDER BY name");
      StatementScope scope(select);
      while (select.Step()) names.push_back(select.Text(0));
    }
    for (const auto& name : names) {
      StatusRecord record;
      bool found = FindRecord(store, name, record);
      // A row deleted since the names were read is judged stopped and left out; paused and pending
      // services count as running.
      if (Judge(found, record, record.status.dwServiceType).status.dwCurrentState !=
          SERVICE_STOPPED)
        running.push_back(name);
    }
  });
  return running;
}

std::string ServiceLogFile(const std::string& service_name) {
  return ServiceFolder() + "/" + common::AsciiLowercase(service_name) + ".log";
}

}  // namespace orva::win32
