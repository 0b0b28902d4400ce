// The systemd side of the service manager: the unit that runs a service where systemd runs the
// machine, and the notifications a service sends it.
//
// A unit is NAME.service (NAME in lower case) in /etc/systemd/system, or in the folder that
// ORVA_SYSTEMD_UNIT_DIR names (tests). It is of Type=notify: the service tells systemd READY=1
// when it runs and STOPPING=1 when it stops. systemd stops it with SIGTERM; pause and continue
// are SIGUSR1 and SIGUSR2 (systemctl kill -s SIGUSR1 NAME), see service_manager.h. When the
// folder is overridden or systemd does not run the machine, systemctl is not called.
//
// The unit is sandboxed: systemd starts the service with no capability (CAP_NET_BIND_SERVICE
// alone for a port below 1024), a read-only system where only the machine folder and the given
// folders are writable, no devices, no home folders and a /tmp of its own (each given up where
// one of those folders lies there), the system calls of an ordinary service, Internet and local
// sockets only, and files created owner-only. It restarts after a failure.
//
// Every function is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace orva::win32 {

inline constexpr const char* kSystemdUnitFolderVariable = "ORVA_SYSTEMD_UNIT_DIR";
inline constexpr const char* kSystemdUnitFolder = "/etc/systemd/system";

struct SystemdUnit {
  std::string service_name;
  std::string display_name;
  std::string image_path;      // the program; run without arguments
  std::string account;         // the unit's User= (a "DOMAIN\" or ".\" prefix dropped); empty,
                               // "LocalSystem" or ".\LocalSystem": root
  std::string machine_folder;  // the unit's ORVA_MACHINE; writable
  // More folders the service writes into (its logs); one that is missing is left out when the
  // service starts rather than keeping it from starting.
  std::vector<std::string> writable_folders;
  bool binds_privileged_port = false;  // it listens on a port below 1024
  std::string documentation;           // the unit's Documentation=, when given
};

// Whether systemd runs this machine (/run/systemd/system exists).
bool SystemdRunsMachine();
// Whether an install should write a unit: as root, where systemd runs the machine or the unit
// folder is overridden.
bool ShouldWriteSystemdUnit();
// ORVA_SYSTEMD_UNIT_DIR or /etc/systemd/system.
std::string SystemdUnitFolder();
// "NAME.service", NAME in lower case.
std::string SystemdUnitName(std::string_view service_name);
// The unit file: SystemdUnitFolder() + "/" + SystemdUnitName(service_name).
std::string SystemdUnitPath(std::string_view service_name);
// The unit file's text.
std::string SystemdUnitText(const SystemdUnit& unit);
// The name of the account that owns folder; empty for root, or when it has none or cannot be
// read (the unit then has no User=).
std::string FolderOwnerName(const std::string& folder);

// Writes the unit (0644, replacing an older one) and, unless the folder is overridden or systemd
// does not run, reloads systemd and enables the unit. Returns ERROR_SUCCESS or a Win32 code
// (ERROR_INVALID_PARAMETER for a text that a unit cannot carry, a newline say; ERROR_PATH_NOT_FOUND
// when the folder does not exist; ERROR_GEN_FAILURE when systemctl fails).
DWORD InstallSystemdUnit(const SystemdUnit& unit);
// Disables and removes the unit; a unit that is not there is no error.
DWORD RemoveSystemdUnit(std::string_view service_name);
// Disables and removes the unit file at path, which an install wrote; systemctl is called only
// for a unit in /etc/systemd/system on a machine that systemd runs.
DWORD RemoveSystemdUnitFile(const std::string& path);

// Sends one notification ("READY=1", "STATUS=...") to systemd when NOTIFY_SOCKET names its
// socket; false when there is none or sending failed.
bool SystemdNotify(std::string_view state);

}  // namespace orva::win32
