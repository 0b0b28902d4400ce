// What the service manager and the service processes share besides the registry: the status
// records in the machine folder's services.db, the liveness of their processes, and the control
// sockets. Only service_manager.cpp and service_dispatcher.cpp use this.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "win32/service_manager.h"
#include "win32/sqlite_store.h"
#include "win32/types.h"

namespace orva::win32::service_detail {

// What the failures of services.db mean.
inline constexpr StoreErrorCodes kStatusStoreCodes{ERROR_ACCESS_DENIED, ERROR_BADDB,
                                                   ERROR_WRITE_FAULT};

// Runs an API body, turning what it raised (a Win32Failure, mostly) into the last error;
// returns whether it succeeded.
template <typename Body>
bool Call(Body&& body) {
  DWORD code = CaptureWin32Error(kStatusStoreCodes, std::forward<Body>(body));
  SetLastError(code);
  return code == ERROR_SUCCESS;
}

// One service's published status.
struct StatusRecord {
  SERVICE_STATUS status{};
  DWORD pid = 0;              // the process that publishes it (or is being started)
  std::uint64_t started = 0;  // that process's start time, in clock ticks after boot
  std::string token;          // the start's one-time token until the process has connected
  bool live = false;          // the process still runs
};

// The record of a service. A missing record, or one whose process is gone, reads as stopped
// (with ERROR_PROCESS_ABORTED when the process had not reported stopped). Throws Win32Failure.
StatusRecord ReadStatus(const std::string& name, DWORD service_type);

// Claims the start of a service for the calling process (the record becomes start pending with
// the token): ERROR_SERVICE_ALREADY_RUNNING when a live process holds it. Throws Win32Failure.
void ClaimStart(const std::string& name, DWORD service_type, const std::string& token);
// Records the started process while the token is still unclaimed.
void RecordStartedProcess(const std::string& name, const std::string& token, pid_t pid);
// The service process's claim of a start by our manager: false when the token is not (or no
// longer) the start's.
bool ConnectStart(const std::string& name, const std::string& token);
// A start by systemd: ERROR_SERVICE_ALREADY_RUNNING when another live process holds the record.
void ConnectSystemdStart(const std::string& name, DWORD service_type);
// Publishes the calling process's status.
void WriteStatus(const std::string& name, const SERVICE_STATUS& status);
void RemoveStatus(const std::string& name);

// Whether the service's entry is marked for deletion, and removing a marked entry (key tree and
// status) once its service has stopped. Both throw Win32Failure.
bool MarkedForDeletion(const std::string& name);
void RemoveServiceEntry(const std::string& name);

// The control socket of a service, and its start log.
std::string ControlSocketPath(const std::string& name);
// Creates MACHINE/services (0700) when missing. Throws Win32Failure.
void MakeServiceFolder();

// The control exchange: the code goes in as 4 bytes, the result comes back as 4 bytes.
inline constexpr int kControlReplyMilliseconds = 30000;

// The Win32 code of an errno value.
DWORD CodeOfErrno(int error);

}  // namespace orva::win32::service_detail
