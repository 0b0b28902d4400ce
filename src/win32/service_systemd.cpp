#include "win32/service_systemd.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ascii_case.h"
#include "win32/errno_error.h"
#include "win32/file_descriptor.h"

extern char** environ;

namespace orva::win32 {
namespace {

bool FolderOverridden() {
  const char* folder = std::getenv(kSystemdUnitFolderVariable);
  return folder && *folder;
}

// A word of ExecStart= in double quotes: systemd unquotes "\\" and "\"", and "%" is a specifier.
std::string QuotedWord(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// An assignment's value: "%" escaped; systemd reads the rest as it is.
std::string Value(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

// Whether path is folder or lies inside it.
bool Within(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool FitsOneLine(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The account's user name: without a domain prefix; empty for the local system account.
std::string UserOf(std::string_view account) {
  auto slash = account.rfind('\\');
  if (slash != std::string_view::npos) account.remove_prefix(slash + 1);
  if (common::SameNoCase(account, "LocalSystem")) return "";
  return std::string(account);
}

// Runs systemctl with arguments (no shell); true when it succeeded.
bool Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool UseSystemctl() { return !FolderOverridden() && SystemdRunsMachine(); }

}  // namespace

bool SystemdRunsMachine() {
  struct stat st {};
  return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool ShouldWriteSystemdUnit() {
  return geteuid() == 0 && (FolderOverridden() || SystemdRunsMachine());
}

std::string SystemdUnitFolder() {
  return FolderOverridden() ? std::getenv(kSystemdUnitFolderVariable) : kSystemdUnitFolder;
}

std::string SystemdUnitName(std::string_view service_name) {
  return common::AsciiLowercase(service_name) + ".service";
}

std::string SystemdUnitPath(std::string_view service_name) {
  return SystemdUnitFolder() + "/" + SystemdUnitName(service_name);
}

std::string SystemdUnitText(const SystemdUnit& unit) {
  // The machine folder must be there; a log folder that is missing is no reason not to start.
  std::vector<std::string> writable = {unit.machine_folder}, optional;
  for (const std::string& folder : unit.writable_folders) {
    if (std::find(writable.begin(), writable.end(), folder) != writable.end()) continue;
    writable.push_back(folder);
    optional.push_back(folder);
  }
  std::string user = UserOf(unit.account);
  // A folder of the service's in /tmp or a home folder keeps that part of the sandbox off:
  // the service's own /tmp, or the hidden home folders, would hide it.
  bool in_tmp = false, in_home = false;
  for (const std::string& folder : writable) {
    in_tmp = in_tmp || Within(folder, "/tmp") || Within(folder, "/var/tmp");
    in_home = in_home || Within(folder, "/home") || Within(folder, "/root") ||
              Within(folder, "/run/user");
  }

  std::string text;
  text += "[Unit]\n";
  text += "Description=" + Value(unit.display_name) + "\n";
  if (!unit.documentation.empty()) text += "Documentation=" + Value(unit.documentation) + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  // The service tells systemd READY=1 when it runs and STOPPING=1 when it stops; SIGTERM stops
  // it, SIGUSR1 pauses and SIGUSR2 continues it (systemctl kill -s SIGUSR1 UNIT).
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + QuotedWord(unit.image_path) + "\n";
  text += "Environment=" + QuotedWord("ORVA_MACHINE=" + unit.machine_folder) + "\n";
  if (!user.empty()) text += "User=" + Value(user) + "\n";
  text += "Restart=on-failure\n";
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=60\n";
  // The machine's files are owner-only, and so is whatever the service creates.
  text += "UMask=0077\n\n";

  // The sandbox: what the service may see and do.
  text += "ProtectSystem=strict\n";
  text += "ReadWritePaths=" + QuotedWord(unit.machine_folder) + "\n";
  for (const std::string& folder : optional)
    text += "ReadWritePaths=" + QuotedWord("-" + folder) + "\n";
  if (!in_home) text += "ProtectHome=yes\n";
  if (!in_tmp) text += "PrivateTmp=yes\n";
  text += "PrivateDevices=yes\n";
  text += "PrivateMounts=yes\n";
  // A user namespace would keep the capability to bind a low port from reaching the host's
  // network, and root needs none.
  if (!unit.binds_privileged_port && !user.empty()) text += "PrivateUsers=yes\n";
  text += "NoNewPrivileges=yes\n";
  if (unit.binds_privileged_port) {
    text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
    if (!user.empty()) text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  } else {
    text += "CapabilityBoundingSet=\n";
  }
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "ProtectProc=invisible\n";
  text += "ProcSubset=pid\n";
  // Phones and calendar sources over IP; the service manager's control socket, systemd's
  // notifications and syslog over local sockets.
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n";
  text += "RestrictNamespaces=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  text += "MemoryDenyWriteExecute=yes\n";
  if (!user.empty()) text += "RemoveIPC=yes\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=@system-service\n";
  text += "SystemCallFilter=~@privileged @resources\n";
  // A refused call fails with EPERM rather than killing the service.
  text += "SystemCallErrorNumber=EPERM\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string FolderOwnerName(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return "";
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}

DWORD InstallSystemdUnit(const SystemdUnit& unit) {
  if (unit.service_name.empty() || unit.image_path.empty() || !FitsOneLine(unit.service_name) ||
      !FitsOneLine(unit.display_name) || !FitsOneLine(unit.image_path) ||
      !FitsOneLine(unit.account) || !FitsOneLine(unit.machine_folder) ||
      !FitsOneLine(unit.documentation) || unit.service_name.find('/') != std::string::npos) {
    return ERROR_INVALID_PARAMETER;
  }
  for (const std::string& folder : unit.writable_folders) {
    if (folder.empty() || !FitsOneLine(folder)) return ERROR_INVALID_PARAMETER;
  }
  std::string path = SystemdUnitPath(unit.service_name);
  std::string temporary = path + ".XXXXXX";
  FileDescriptor fd(mkstemp(temporary.data()));
  // The file is new, so a name that is not found is the folder's.
  if (!fd.valid()) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
  std::string text = SystemdUnitText(unit);
  bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0 && fd.Close() == 0;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    DWORD error = Win32ErrorFromErrno(errno);
    unlink(temporary.c_str());
    return error;
  }
  if (UseSystemctl() && (!Systemctl({"daemon-reload"}) ||
                         !Systemctl({"enable", SystemdUnitName(unit.service_name)}))) {
    return ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

DWORD RemoveSystemdUnit(std::string_view service_name) {
  return RemoveSystemdUnitFile(SystemdUnitPath(service_name));
}

DWORD RemoveSystemdUnitFile(const std::string& path) {
  std::string unit = path.substr(path.rfind('/') + 1);
  std::string folder = path.substr(0, path.size() - unit.size());
  bool systemctl = SystemdRunsMachine() && folder == std::string(kSystemdUnitFolder) + "/";
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  // A failing disable leaves a dangling link at worst; the unit itself still goes.
  if (systemctl) Systemctl({"disable", unit});
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Win32ErrorFromErrno(errno);
  if (systemctl) Systemctl({"daemon-reload"});
  return ERROR_SUCCESS;
}

bool SystemdNotify(std::string_view state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (!socket_name || !*socket_name) return false;
  std::string_view name(socket_name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  // "@" names a socket in the abstract namespace.
  if (name[0] == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  FileDescriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                reinterpret_cast<sockaddr*>(&address),
                length) == static_cast<ssize_t>(state.size());
}

}  // namespace orva::win32
