/*
 * Implements the controlling side of the service calls: opening, creating, deleting, starting,
 * controlling and querying services. Configuration is kept in registry keys under kServicesKey,
 * the running state in the status records of service_detail, and a process-wide table maps handles
 * to the rights granted when they were opened. The API functions do their work inside Call, and
 * the helpers report errors by throwing Win32Failure. A start claims the status record with a
 * fresh token, launches the program and polls the record until the service runs or fails. A
 * control travels over the service's Unix socket, and the answer read back decides the call's
 * result.
 */
#include "win32/service_manager.h"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/ascii_case.h"
#include "win32/accounts.h"
#include "win32/errno_error.h"
#include "win32/eventlog.h"
#include "win32/file_descriptor.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/service_launch.h"
#include "win32/service_record.h"

namespace orva::win32 {
namespace {

using service_detail::Call;
using service_detail::StatusRecord;
using Clock = std::chrono::steady_clock;

// Far from the other families' handles, so a handle passed to the wrong calls is refused.
constexpr std::uintptr_t kFirstServiceHandle = 0x7D000000;
// Counted without the terminating zero. CreateService applies the same limit to display names.
constexpr std::size_t kMaxServiceName = 256;
// How long a started process may take to call StartServiceCtrlDispatcher.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// The shortest time a pending start is given to advance its check point.
constexpr DWORD kMinimumWaitHint = 1000;
constexpr auto kStatusPollInterval = std::chrono::milliseconds(20);

enum class HandleKind { kManager, kService };

// What a handle stands for. It holds the service's name and not its entry, so it can outlive the
// service; Start and DeleteService read the entry again and refuse when it is gone.
struct OpenHandle {
  HandleKind kind;
  // The rights after MapServiceAccess or MapManagerAccess. They are fixed at opening, and Require
  // tests against them.
  DWORD access;
  std::string name;  // the service's name as the database spells it
  // The service type at opening, passed on to ReadStatus; 0 for a manager handle.
  DWORD type = 0;
  // Set by Add, whatever the caller put here. Get refuses the handle once MachineGeneration
  // returns something else.
  std::uint64_t generation = 0;
};

class ServiceHandleTable {
 public:
  static ServiceHandleTable& Instance() {
    static ServiceHandleTable table;
    return table;
  }

  SC_HANDLE Add(OpenHandle handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    handle.generation = MachineGeneration();
    std::uintptr_t value = next_;
    // Values count up and a closed one is not handed out again, so a stale handle is refused
    // instead of reaching another service: 0x7D000000, then 0x7D000004, and so on.
    next_ += 4;
    handles_[value] = std::move(handle);
    return reinterpret_cast<SC_HANDLE>(value);
  }

  // A copy of the handle's record; Win32Failure ERROR_INVALID_HANDLE for unknown ones and those of
  // another kind or another machine folder.
  OpenHandle Get(SC_HANDLE handle, HandleKind kind) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end() || it->second.kind != kind ||
        it->second.generation != MachineGeneration()) {
      throw Win32Failure{ERROR_INVALID_HANDLE};
    }
    // Being a copy, the record stays usable after the lock is released, even if another thread
    // closes the handle meanwhile.
    return it->second;
  }

  // Unlike Get this checks neither kind nor generation, so a handle from an earlier machine folder
  // can still be closed. It returns false for an unknown value, as on a second close of the same
  // handle.
  bool Remove(SC_HANDLE handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    return handles_.erase(reinterpret_cast<std::uintptr_t>(handle)) > 0;
  }

 private:
  std::mutex mutex_;  // guards handles_ and next_
  std::unordered_map<std::uintptr_t, OpenHandle> handles_;
  std::uintptr_t next_ = kFirstServiceHandle;
};

// All the bits in rights must have been granted; a part of them is not enough.
void Require(const OpenHandle& handle, DWORD rights) {
  if ((handle.access & rights) != rights) throw Win32Failure{ERROR_ACCESS_DENIED};
}

// A null or empty name means the local machine. Up to two leading backslashes are part of the
// prefix, so \\LOCALHOST and localhost both match, while a name of another machine makes
// OpenSCManager fail.
bool IsThisMachine(LPCSTR machine) {
  if (!machine || !*machine) return true;
  std::string_view name(machine);
  if (name.starts_with("\\\\")) name.remove_prefix(2);
  return name == "." || common::SameNoCase(name, "localhost") ||
         common::SameNoCase(name, ComputerName());
}

// Adds the specific rights that the generic bits stand for, since the checks here ask for specific
// ones. GENERIC_WRITE, for example, adds SERVICE_CHANGE_CONFIG but not SERVICE_START, so Start
// refuses a handle opened with it alone.
DWORD MapServiceAccess(DWORD access) {
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= SERVICE_ALL_ACCESS;
  if (access & GENERIC_READ) {
    access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  }
  if (access & GENERIC_WRITE) access |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE) {
    access |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
              SERVICE_USER_DEFINED_CONTROL;
  }
  return access;
}

DWORD MapManagerAccess(DWORD access) {
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= SC_MANAGER_ALL_ACCESS;
  if (access & GENERIC_READ)
    access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
              SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & GENERIC_WRITE)
    access |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) access |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  // The connect right is granted without being asked for, so even an access of 0 gives a usable
  // manager handle, good enough for OpenService.
  return access | SC_MANAGER_CONNECT;
}

// The name becomes one component of the path that KeyPath builds, where a backslash would lead
// into a deeper key. A name of 256 characters passes, one of 257 is refused.
void CheckName(LPCSTR name) {
  if (!name || !*name) throw Win32Failure{ERROR_INVALID_NAME};
  std::string_view text(name);
  if (text.size() > kMaxServiceName || text.find_first_of("/\\") != std::string_view::npos) {
    throw Win32Failure{ERROR_INVALID_NAME};
  }
}

std::string KeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

using Key = KeyHandle;

// Turns a registry return code into the exception that Call's body uses for errors, so a failed
// write ends the operation before its later steps.
void Check(LONG rc) {
  if (rc != ERROR_SUCCESS) throw Win32Failure{static_cast<DWORD>(rc)};
}

// A missing value, one of another type and one too long for a DWORD all read as nullopt; the
// caller supplies the default.
std::optional<DWORD> QueryDword(HKEY key, const char* value) {
  DWORD data = 0, size = sizeof data, type = 0;
  if (RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return data;
}

std::optional<std::string> QueryText(HKEY key, const char* value) {
  DWORD size = 0, type = 0;
  if (RegQueryValueEx(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  std::string data(size, '\0');
  // The value may have changed since its size was asked for. If it has outgrown the buffer, this
  // call fails and the value counts as absent.
  if (RegQueryValueEx(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The second call's size is the one that holds, as the value may have shrunk. The stored size
  // usually includes the terminator: "abc" is read as 4 bytes and returned as 3.
  data.resize(size);
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

void SetDword(HKEY key, const char* value, DWORD data) {
  Check(RegSetValueEx(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data));
}

// The size includes the terminating zero, as registry strings are stored with it; QueryText takes
// it off again.
void SetText(HKEY key, const char* value, DWORD type, const std::string& data) {
  Check(RegSetValueEx(key, value, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>(data.size() + 1)));
}

// What the database holds of one service.
struct ServiceEntry {
  std::string name;  // as the key spells it
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  std::string image_path;
  std::string display_name;
  // The service was deleted while it ran. The entry blocks a new service of the same name until
  // the stop, after which it is removed.
  bool marked = false;
};

// Returns nullopt when the key does not exist; other failures to open it throw, so an unreadable
// entry is not mistaken for a free name.
std::optional<ServiceEntry> ReadEntry(const std::string& name) {
  Key key;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_READ, key.Out());
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return std::nullopt;
  Check(rc);
  ServiceEntry entry;
  // The key's own spelling, from its parent's list.
  entry.name = name;
  Key parent;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, parent.Out()) == ERROR_SUCCESS) {
    // Key names ignore case, so "myservice" may have opened "MyService". The status record, socket
    // and log file are looked up by the entry's name, so callers need the one stored spelling. If
    // the list cannot be read, the name as given is kept.
    for (DWORD i = 0;; ++i) {
      char child[kMaxServiceName + 2];
      DWORD size = sizeof child;
      if (RegEnumKeyEx(parent.get(), i, child, &size, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      if (common::SameNoCase(std::string_view(child, size), name)) {
        entry.name.assign(child, size);
        break;
      }
    }
  }
  // A missing or mistyped value gets a default instead of failing the read. An empty image path is
  // left for Start to refuse.
  entry.type = QueryDword(key.get(), "Type").value_or(SERVICE_WIN32_OWN_PROCESS);
  entry.start = QueryDword(key.get(), "Start").value_or(SERVICE_DEMAND_START);
  entry.image_path = QueryText(key.get(), "ImagePath").value_or("");
  entry.display_name = QueryText(key.get(), "DisplayName").value_or(entry.name);
  entry.marked = QueryDword(key.get(), "DeleteFlag").value_or(0) != 0;
  return entry;
}

bool Running(const std::string& name, DWORD type) {
  return service_detail::ReadStatus(name, type).live;
}

// The entry of a service, after removing one that was deleted while it ran and has stopped since.
std::optional<ServiceEntry> CurrentEntry(const std::string& name) {
  auto entry = ReadEntry(name);
  if (entry && entry->marked && !Running(entry->name, entry->type)) {
    service_detail::RemoveServiceEntry(entry->name);
    return std::nullopt;
  }
  // A marked entry whose service still runs is returned as well: CreateService answers it with
  // ERROR_SERVICE_MARKED_FOR_DELETE, while OpenService opens it.
  return entry;
}

// Refuses a name or display name that another service has as its name or display name.
void CheckNamesFree(const std::string& name, const std::string& display_name) {
  Key parent;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, parent.Out());
  // Without a services key there are no other services to collide with.
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return;
  Check(rc);
  for (DWORD i = 0;; ++i) {
    char child[kMaxServiceName + 2];
    DWORD size = sizeof child;
    rc = RegEnumKeyEx(parent.get(), i, child, &size, nullptr, nullptr, nullptr, nullptr);
    // Just this code is the proper end of the list. Another error must throw, or a duplicate
    // further on could be missed.
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return;
    Check(rc);
    std::string other(child, size);
    // The same name is left to the caller, which answers it with ERROR_SERVICE_EXISTS.
    if (common::SameNoCase(other, name)) continue;
    Key key;
    if (RegOpenKeyEx(parent.get(), other.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS)
      continue;
    std::string other_display = QueryText(key.get(), "DisplayName").value_or("");
    // Names and display names share one space, compared without case. A new service "Spool" shown
    // as "Printing" is refused if another is named "printing", or is shown as "spool" or
    // "printing".
    if (common::SameNoCase(other, display_name) ||
        (!other_display.empty() && (common::SameNoCase(other_display, name) ||
                                    common::SameNoCase(other_display, display_name)))) {
      throw Win32Failure{ERROR_DUPLICATE_SERVICE_NAME};
    }
  }
}

void FillStatus(const StatusRecord& record, SERVICE_STATUS* out) {
  // ControlService allows a null status pointer; QueryServiceStatus has refused it before it gets
  // here.
  if (out) *out = record.status;
}

std::string NewToken() {
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  // Two hex digits for each of 16 random bytes and a terminating zero: 33 characters.
  char text[sizeof random * 2 + 1];
  sodium_bin2hex(text, sizeof text, random, sizeof random);
  return text;
}

std::string AbsoluteMachineFolder() {
  std::string folder = MachineFolder();
  char resolved[PATH_MAX];
  // A detached service runs with / as its working directory, where a relative folder would mean
  // another place. If the path cannot be resolved, it is passed on as configured.
  if (realpath(folder.c_str(), resolved)) return resolved;
  return folder;
}

// Waits until a start has ended: the service runs (true), or it stopped, died or hung
// (Win32Failure).
void WaitForStart(const std::string& name, DWORD type, const std::string& token) {
  // Two limits apply in turn: a fixed one until the process connects, then one that moves on with
  // each new check point.
  auto connect_deadline = Clock::now() + kConnectTimeout;
  std::optional<Clock::time_point> progress_deadline;
  DWORD last_check_point = 0;
  for (;;) {
    StatusRecord record = service_detail::ReadStatus(name, type);
    const SERVICE_STATUS& s = record.status;
    // The pause and continue states count as started too, because a service can move past running
    // between two polls.
    if (s.dwCurrentState == SERVICE_RUNNING || s.dwCurrentState == SERVICE_PAUSED ||
        s.dwCurrentState == SERVICE_PAUSE_PENDING || s.dwCurrentState == SERVICE_CONTINUE_PENDING) {
      return;
    }
    // A stop during the start is a failure even with exit code 0, so a nonzero error is put in its
    // place.
    if (s.dwCurrentState == SERVICE_STOPPED) {
      throw Win32Failure{s.dwWin32ExitCode != ERROR_SUCCESS ? s.dwWin32ExitCode
                                                            : ERROR_SERVICE_SPECIFIC_ERROR};
    }
    auto now = Clock::now();
    // ClaimStart was given this token, and a record that no longer carries it shows that the
    // service has connected.
    bool connected = record.token != token;
    if (!connected) {
      if (now > connect_deadline) throw Win32Failure{ERROR_SERVICE_REQUEST_TIMEOUT};
    } else {
      auto hint = std::chrono::milliseconds(std::max(s.dwWaitHint, kMinimumWaitHint));
      // A new check point buys another wait hint; a new hint alone does not. With a hint of 5000
      // ms, a check point that changes 4 s after the first look moves the limit from 5 s to 9 s. A
      // hint of 200 is raised to 1000.
      if (!progress_deadline || s.dwCheckPoint != last_check_point) {
        progress_deadline = now + hint;
        last_check_point = s.dwCheckPoint;
      } else if (now > *progress_deadline) {
        throw Win32Failure{ERROR_SERVICE_REQUEST_TIMEOUT};
      }
    }
    std::this_thread::sleep_for(kStatusPollInterval);
  }
}

// Starts a service's process and waits for the start to end; *pid gets the process (attached).
void Start(SC_HANDLE hService, bool attached, pid_t* pid) {
  OpenHandle handle = ServiceHandleTable::Instance().Get(hService, HandleKind::kService);
  Require(handle, SERVICE_START);
  auto entry = ReadEntry(handle.name);
  // The handle was valid when opened, so a missing entry means that the service has been deleted
  // since.
  if (!entry) throw Win32Failure{ERROR_SERVICE_MARKED_FOR_DELETE};
  if (entry->marked) throw Win32Failure{ERROR_SERVICE_MARKED_FOR_DELETE};
  if (entry->start == SERVICE_DISABLED) throw Win32Failure{ERROR_SERVICE_DISABLED};
  // CreateService also accepts driver types, but these have no process that could be started here.
  if (!(entry->type & SERVICE_WIN32)) throw Win32Failure{ERROR_NOT_SUPPORTED};
  if (entry->image_path.empty()) throw Win32Failure{ERROR_FILE_NOT_FOUND};
  service_detail::MakeServiceFolder();

  service_detail::Launch launch;
  launch.argv = service_detail::ImagePathArguments(entry->image_path);
  launch.service_name = entry->name;
  launch.token = NewToken();
  launch.machine_folder = AbsoluteMachineFolder();
  launch.log_file = ServiceLogFile(entry->name);
  launch.attached = attached;
  // The claim must come before the launch: the new process presents the same token to ConnectStart
  // as soon as its dispatcher runs.
  service_detail::ClaimStart(entry->name, entry->type, launch.token);
  DWORD error = ERROR_SUCCESS;
  pid_t started = service_detail::LaunchServiceProcess(launch, &error);
  // Set before the error check, because an attached child whose exec failed still has an id that
  // the caller must reap.
  if (pid) *pid = started;
  if (error != ERROR_SUCCESS) {
    // Leave a stopped record behind, with the reason.
    SERVICE_STATUS stopped{};
    stopped.dwServiceType = entry->type;
    stopped.dwCurrentState = SERVICE_STOPPED;
    stopped.dwWin32ExitCode = error;
    service_detail::WriteStatus(entry->name, stopped);
    throw Win32Failure{error};
  }
  // A failed wait below does not end the process: a start that times out throws and leaves it
  // running.
  service_detail::RecordStartedProcess(entry->name, launch.token, started);
  WaitForStart(entry->name, entry->type, launch.token);
}

// The process id of a socket's peer.
pid_t PeerProcess(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return 0;
  return cred.pid;
}

// Sends one control to the running service and returns its answer.
DWORD SendControl(const std::string& name, DWORD type, DWORD control) {
  std::string path = service_detail::ControlSocketPath(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating zero, so the path must be shorter than sun_path: with
  // its 108 bytes on Linux, 107 characters fit and 108 do not.
  if (path.size() >= sizeof address.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return service_detail::CodeOfErrno(errno);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int e = errno;
    if (e == EACCES || e == EPERM) return ERROR_ACCESS_DENIED;
    // Not listening yet (start pending) or any more (stopping).
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  // The socket must be the service process's own, not a leftover taken over by another.
  StatusRecord record = service_detail::ReadStatus(name, type);
  // SO_PEERCRED names the process on the other end as the kernel knows it, and it has to be the
  // one in the live record before a control is sent.
  if (!record.live || PeerProcess(fd.get()) != static_cast<pid_t>(record.pid)) {
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  if (send(fd.get(), &control, sizeof control, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof control)) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  pollfd p{fd.get(), POLLIN, 0};
  int ready;
  // A signal that interrupts the wait starts it again with the full timeout.
  while ((ready = poll(&p, 1, service_detail::kControlReplyMilliseconds)) < 0 && errno == EINTR) {
  }
  // The control has been sent by now, so after a timeout the service may still carry it out.
  if (ready == 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
  DWORD answer = 0;
  ssize_t n = recv(fd.get(), &answer, sizeof answer, MSG_WAITALL);
  if (n != static_cast<ssize_t>(sizeof answer)) return ERROR_SERVICE_NOT_ACTIVE;  // it ended
  return answer;
}

// Also limits which controls can be sent at all: SERVICE_CONTROL_SHUTDOWN, for example, falls to
// the default branch and is refused as an invalid parameter, and so is 127, while 128 to 255 are
// the service's own codes.
DWORD RightForControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      if (control >= 128 && control <= 255) return SERVICE_USER_DEFINED_CONTROL;
      throw Win32Failure{ERROR_INVALID_PARAMETER};
  }
}

}  // namespace

SC_HANDLE OpenSCManager(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  SC_HANDLE result = nullptr;
  // Call's result is not needed here: after a failure result is still null, and that is what tells
  // the caller.
  Call([&] {
    if (!IsThisMachine(lpMachineName)) throw Win32Failure{RPC_S_SERVER_UNAVAILABLE};
    if (lpDatabaseName && *lpDatabaseName &&
        !common::SameNoCase(lpDatabaseName, SERVICES_ACTIVE_DATABASE)) {
      throw Win32Failure{ERROR_DATABASE_DOES_NOT_EXIST};
    }
    result = ServiceHandleTable::Instance().Add(
        {HandleKind::kManager, MapManagerAccess(dwDesiredAccess), "", 0, 0});
  });
  return result;
}

SC_HANDLE CreateService(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                        DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                        DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                        LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                        LPCSTR /*lpPassword: a Linux service needs none; never stored*/) {
  SC_HANDLE result = nullptr;
  Call([&] {
    OpenHandle manager = ServiceHandleTable::Instance().Get(hSCManager, HandleKind::kManager);
    Require(manager, SC_MANAGER_CREATE_SERVICE);
    CheckName(lpServiceName);
    std::string name(lpServiceName);
    std::string display = lpDisplayName && *lpDisplayName ? lpDisplayName : name;
    // The interactive flag is set aside for the comparison but stored with the type. An
    // own-process service may carry it: 0x110 becomes 0x10 and passes. A driver may not, since its
    // base type then differs from the type given.
    DWORD base_type = dwServiceType & ~SERVICE_INTERACTIVE_PROCESS;
    bool win32_type =
        base_type == SERVICE_WIN32_OWN_PROCESS || base_type == SERVICE_WIN32_SHARE_PROCESS;
    bool driver_type =
        base_type == SERVICE_KERNEL_DRIVER || base_type == SERVICE_FILE_SYSTEM_DRIVER;
    // Load order groups, tags and dependencies are refused rather than ignored, so a caller does
    // not rely on an order that nothing here provides.
    if ((!win32_type && !driver_type) || (driver_type && base_type != dwServiceType) ||
        dwStartType > SERVICE_DISABLED || dwErrorControl > SERVICE_ERROR_CRITICAL ||
        !lpBinaryPathName || !*lpBinaryPathName || display.size() > kMaxServiceName ||
        (lpLoadOrderGroup && *lpLoadOrderGroup) || lpdwTagId ||
        (lpDependencies && *lpDependencies)) {
      throw Win32Failure{ERROR_INVALID_PARAMETER};
    }
    std::string account =
        lpServiceStartName && *lpServiceStartName ? lpServiceStartName : "LocalSystem";

    // This also clears away a deleted service that has stopped since, which frees its name for the
    // new one.
    if (auto existing = CurrentEntry(name)) {
      throw Win32Failure{existing->marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS};
    }
    RegistryTransaction transaction;
    CheckNamesFree(name, display);
    Key key;
    DWORD disposition = 0;
    Check(RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, nullptr,
                         REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.Out(),
                         &disposition));
    // RegCreateKeyEx opens a key that already exists, so without this check a service created
    // since the lookup above would have its settings overwritten.
    if (disposition != REG_CREATED_NEW_KEY) throw Win32Failure{ERROR_SERVICE_EXISTS};
    SetDword(key.get(), "Type", dwServiceType);
    SetDword(key.get(), "Start", dwStartType);
    SetDword(key.get(), "ErrorControl", dwErrorControl);
    SetText(key.get(), "ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
    SetText(key.get(), "DisplayName", REG_SZ, display);
    if (win32_type) SetText(key.get(), "ObjectName", REG_SZ, account);
    Check(transaction.Commit());
    // A stopped record of an earlier service of the same name would carry its exit codes.
    service_detail::RemoveStatus(name);
    result = ServiceHandleTable::Instance().Add(
        {HandleKind::kService, MapServiceAccess(dwDesiredAccess), name, dwServiceType, 0});
  });
  return result;
}

SC_HANDLE OpenService(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  SC_HANDLE result = nullptr;
  Call([&] {
    // Called for its check alone: the handle must be a current manager handle. No right is tested,
    // as MapManagerAccess gives the connect right to each of them.
    ServiceHandleTable::Instance().Get(hSCManager, HandleKind::kManager);
    CheckName(lpServiceName);
    auto entry = CurrentEntry(lpServiceName);
    if (!entry) throw Win32Failure{ERROR_SERVICE_DOES_NOT_EXIST};
    // Uses the entry's spelling, not the caller's, so handles opened as "svc" and "SVC" lead to
    // the same record and socket.
    result = ServiceHandleTable::Instance().Add(
        {HandleKind::kService, MapServiceAccess(dwDesiredAccess), entry->name, entry->type, 0});
  });
  return result;
}

BOOL DeleteService(SC_HANDLE hService) {
  return Call([&] {
    OpenHandle handle = ServiceHandleTable::Instance().Get(hService, HandleKind::kService);
    Require(handle, DELETE);
    auto entry = ReadEntry(handle.name);
    if (!entry || entry->marked) throw Win32Failure{ERROR_SERVICE_MARKED_FOR_DELETE};
    // With no process left to report a stop, the entry can go at once.
    if (!Running(entry->name, entry->type)) {
      service_detail::RemoveServiceEntry(entry->name);
      return;
    }
    Key key;
    Check(RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyPath(entry->name).c_str(), 0, KEY_SET_VALUE,
                       key.Out()));
    // From here on SetServiceStatus in the service process removes the entry when it reports the
    // stop. For a process that died without reporting, CurrentEntry does so at the next open or
    // create.
    SetDword(key.get(), "DeleteFlag", 1);
    // The service may have stopped meanwhile, when nobody would remove the entry any more.
    if (!Running(entry->name, entry->type)) service_detail::RemoveServiceEntry(entry->name);
  })
             ? TRUE
             : FALSE;
}

BOOL StartService(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* /*lpServiceArgVectors*/) {
  return Call([&] {
    // Arguments are refused, not dropped, because the launch has no way to hand them to the
    // service's main function.
    if (dwNumServiceArgs != 0) throw Win32Failure{ERROR_NOT_SUPPORTED};
    Start(hService, false, nullptr);
  })
             ? TRUE
             : FALSE;
}

BOOL StartServiceAttached(SC_HANDLE hService, DWORD* lpProcessId) {
  pid_t pid = 0;
  bool ok = Call([&] { Start(hService, true, &pid); });
  // Written after a failure as well: 0 if no process was created, otherwise the id of a child that
  // the caller still has to reap, as after a start that timed out.
  if (lpProcessId) *lpProcessId = static_cast<DWORD>(pid);
  return ok ? TRUE : FALSE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus) {
  return Call([&] {
    OpenHandle handle = ServiceHandleTable::Instance().Get(hService, HandleKind::kService);
    Require(handle, RightForControl(dwControl));
    StatusRecord record = service_detail::ReadStatus(handle.name, handle.type);
    // Filled before the check below, so a caller whose service is not running still gets its last
    // status along with the error.
    FillStatus(record, lpServiceStatus);
    if (!record.live) throw Win32Failure{ERROR_SERVICE_NOT_ACTIVE};
    DWORD answer = SendControl(handle.name, handle.type, dwControl);
    // Read again because the handler may have changed the state. The caller gets this newer status
    // even when the control was refused.
    record = service_detail::ReadStatus(handle.name, handle.type);
    FillStatus(record, lpServiceStatus);
    if (answer != ERROR_SUCCESS) throw Win32Failure{answer};
  })
             ? TRUE
             : FALSE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus) {
  return Call([&] {
    if (!lpServiceStatus) throw Win32Failure{ERROR_INVALID_PARAMETER};
    OpenHandle handle = ServiceHandleTable::Instance().Get(hService, HandleKind::kService);
    Require(handle, SERVICE_QUERY_STATUS);
    // Comes from the record without asking the service, so the query also succeeds for a stopped
    // one.
    FillStatus(service_detail::ReadStatus(handle.name, handle.type), lpServiceStatus);
  })
             ? TRUE
             : FALSE;
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
  return Call([&] {
    if (InfoLevel != SC_STATUS_PROCESS_INFO) throw Win32Failure{ERROR_INVALID_PARAMETER};
    OpenHandle handle = ServiceHandleTable::Instance().Get(hService, HandleKind::kService);
    Require(handle, SERVICE_QUERY_STATUS);
    // Set before the buffer is checked, so a first call with a null buffer fails but learns the
    // size to allocate.
    if (pcbBytesNeeded) *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS))
      throw Win32Failure{ERROR_INSUFFICIENT_BUFFER};
    StatusRecord record = service_detail::ReadStatus(handle.name, handle.type);
    SERVICE_STATUS_PROCESS out{};
    // SERVICE_STATUS_PROCESS begins with the same seven DWORDs as SERVICE_STATUS, so one copy
    // fills them; the service flags after the process id stay 0.
    std::memcpy(&out, &record.status, sizeof record.status);
    out.dwProcessId = record.live ? record.pid : 0;
    // Copying bytes puts no alignment demand on the caller's buffer.
    std::memcpy(lpBuffer, &out, sizeof out);
  })
             ? TRUE
             : FALSE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  return Call([&] {
    // Manager and service handles close alike, and closing one does not affect the service or
    // other handles.
    if (!ServiceHandleTable::Instance().Remove(hSCObject)) throw Win32Failure{ERROR_INVALID_HANDLE};
  })
             ? TRUE
             : FALSE;
}

}  // namespace orva::win32
