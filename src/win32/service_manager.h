// The service control manager: the service database, starting and controlling services, and
// the calls a service process makes to run under the manager.
//
// The database is the registry, as on Windows: HKLM\SYSTEM\CurrentControlSet\Services\NAME with
// Type, Start, ErrorControl, ImagePath, DisplayName and ObjectName, and DeleteFlag (1) while a
// deleted service still runs. A password given to CreateService is never stored: a Linux
// service needs none.
//
// A running service publishes its status (state, accepted controls, exit codes, check point,
// wait hint, process id) in the machine folder's services.db, so QueryServiceStatus in any
// process sees it. A record whose process has gone (its id is gone, or now belongs to a process
// that started at another time) reads as stopped, with ERROR_PROCESS_ABORTED as the exit code
// when the service had not reported stopped itself.
//
// Controls travel over a Unix stream socket that the service process listens on,
// MACHINE/services/NAME.ctl (NAME in lower case), owner-only. The service process checks the
// caller's credentials (SO_PEERCRED): only root and the owner of the machine folder may control
// it (ERROR_ACCESS_DENIED otherwise); the caller checks that the socket belongs to the process
// of the status record. One control is one connection: the control code goes in, the handler
// runs on the dispatcher's thread, and its result comes back (ERROR_SERVICE_REQUEST_TIMEOUT
// after 30 seconds).
//
// Starting: StartService runs ImagePath detached: its own session, the working folder "/",
// standard input /dev/null, standard output and error to MACHINE/services/NAME.log (emptied at
// each start), and ORVA_MACHINE set to this machine folder, ORVA_SERVICE_NAME and
// ORVA_SERVICE_START (a one-time token recorded with the start) naming the start.
// StartServiceCtrlDispatcher checks the token: a process started any other way gets
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as a program started from a console does on Windows.
//
// systemd: a process that systemd started (NOTIFY_SOCKET set, a unit of Type=notify, see
// service_systemd.h) also passes StartServiceCtrlDispatcher. It listens for controls the same
// way, tells systemd READY=1, STOPPING=1 and STATUS=..., and takes signals as controls: SIGTERM
// stop, SIGUSR1 pause, SIGUSR2 continue. Under our manager the same signals work too.
//
// What differs from Windows, and why:
// - There is no remote service manager: a machine name other than null, "", ".", "localhost" or
//   this computer's name (also with a leading "\\") fails with RPC_S_SERVER_UNAVAILABLE.
// - Every service runs in a process of its own, also one of SERVICE_WIN32_SHARE_PROCESS;
//   CreateService accepts the driver types, StartService refuses them with ERROR_NOT_SUPPORTED,
//   and so it does start arguments (there is no way to hand them to the service main function).
// - StartService returns when the start has ended: TRUE when the service reports running, FALSE
//   with the service's exit code (ERROR_SERVICE_SPECIFIC_ERROR when it had none) when it
//   stopped, ERROR_PROCESS_ABORTED when the process died, ERROR_SERVICE_REQUEST_TIMEOUT when it
//   did not call StartServiceCtrlDispatcher within 30 seconds or stopped advancing its check
//   point for longer than its wait hint (at least one second) while start pending. Windows
//   returns as soon as the process has connected; waiting here spares every caller a loop. The
//   wait reads the status every 20 ms.
// - The account (ObjectName) is recorded as given, not checked, and our manager runs the process
//   as the caller's user; systemd runs it as the unit's User=.
// - SERVICE_CONTROL_SHUTDOWN comes from the system only: ControlService refuses it, as every
//   code it does not know, with ERROR_INVALID_PARAMETER.
//
// Every function is thread-safe. Handles belong to this process and to the machine folder they
// were opened on.
#pragma once

#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "win32/registry.h"
#include "win32/types.h"

namespace orva::win32 {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Service types.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_WIN32 = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls (128 to 255 are the service's own).
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Accepted controls.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

// Access to the manager.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access to a service (DELETE is the standard right of registry.h).
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr const char* SERVICES_ACTIVE_DATABASE = "ServicesActive";
// QueryServiceStatusEx's one information level.
inline constexpr DWORD SC_STATUS_PROCESS_INFO = 0;

// The codes of this layer beyond those of types.h (RPC_S_SERVER_UNAVAILABLE is eventlog.h's).
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_DUPLICATE_SERVICE_NAME = 1078;

// The status records' file in the machine folder.
inline constexpr const char* kServiceRecordsFile = "services.db";

// Where the service database lives in HKEY_LOCAL_MACHINE.
inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;  // 0 while stopped
  DWORD dwServiceFlags;
};

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD dwNumServicesArgs, LPSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION = void (*)(DWORD dwControl);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD dwControl, DWORD dwEventType, void* lpEventData,
                                        void* lpContext);

struct SERVICE_TABLE_ENTRY {
  LPCSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// --- The manager's side.

// lpDatabaseName null or SERVICES_ACTIVE_DATABASE (ERROR_DATABASE_DOES_NOT_EXIST otherwise).
SC_HANDLE OpenSCManager(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
// Names: 1 to 256 characters without "/" or "\" (ERROR_INVALID_NAME). An existing name is
// ERROR_SERVICE_EXISTS, a name that is another service's display name (or the reverse)
// ERROR_DUPLICATE_SERVICE_NAME, a deleted service that still runs ERROR_SERVICE_MARKED_FOR_DELETE.
// lpLoadOrderGroup, lpdwTagId and lpDependencies must be null or empty; lpPassword is ignored.
SC_HANDLE CreateService(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                        DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                        DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                        LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                        LPCSTR lpPassword);
SC_HANDLE OpenService(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
// Removes the entry at once when the service is stopped; else marks it (DeleteFlag) and the entry
// goes when the service stops. A marked service: ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE hService);
BOOL StartService(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);
// Sends a control and returns the status the service has after its handler returned. A service
// that is not running: ERROR_SERVICE_NOT_ACTIVE (lpServiceStatus is still filled in).
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus);
BOOL QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus);
// InfoLevel SC_STATUS_PROCESS_INFO, a buffer of at least sizeof(SERVICE_STATUS_PROCESS)
// (ERROR_INSUFFICIENT_BUFFER with *pcbBytesNeeded otherwise).
BOOL QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

// A service manager handle, closed with its owner.
using ServiceHandle =
    common::UniqueHandle<common::NullHandleTraits<SC_HANDLE, CloseServiceHandle, TRUE>>;

// Not a Windows call: StartService for orva-admin service run. The process stays in the caller's
// process group and session with the caller's standard input, output and error, and ignores
// SIGINT and SIGQUIT (the terminal's Ctrl-C reaches the whole group; the caller turns it into a
// stop control). The caller is the process's parent and must wait for it (waitpid) after
// StartServiceAttached returns, also when it failed: *lpProcessId is set (0 when nothing ran).
BOOL StartServiceAttached(SC_HANDLE hService, DWORD* lpProcessId);

// --- The service process's side.

// Connects this process to the manager that started it and serves its controls until the
// service has reported SERVICE_STOPPED; the service's main function runs on a thread of its own.
// lpServiceStartTable holds one service (own process) and ends with an entry of nulls.
// Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when neither our manager nor systemd started
// this process, and with ERROR_SERVICE_ALREADY_RUNNING when it was called before.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* lpServiceStartTable);
// For the running service's main function: the handler runs on the dispatcher's thread, one
// control at a time, and must return quickly. ERROR_SERVICE_DOES_NOT_EXIST outside a service
// main function or for another name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(LPCSTR lpServiceName,
                                                 LPHANDLER_FUNCTION lpHandlerProc);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(LPCSTR lpServiceName,
                                                   LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                   void* lpContext);
// Publishes the status; any thread may call it. SERVICE_STOPPED ends the dispatcher.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, SERVICE_STATUS* lpServiceStatus);

// --- Not Windows calls: names and files of the service database for the layers above.

// The folder of the control sockets and start logs: MACHINE/services.
std::string ServiceFolder();

// The services whose process runs now (any state but stopped, by the liveness rule above), read
// through a connection of this call's own, closed before it returns: for a caller about to
// replace the machine's stores, which must hold no connection to them. Throws Win32Failure.
std::vector<std::string> RunningServices();
// The log that a started service's standard output and error go to.
std::string ServiceLogFile(const std::string& service_name);

}  // namespace orva::win32
