#include "win32/service_systemd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + Value(unit.display_name) + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  // The service tells systemd READY=1 when it runs and STOPPING=1 when it stops; SIGTERM stops
  // it, SIGUSR1 pauses and SIGUSR2 continues it (systemctl kill -s SIGUSR1 UNIT).
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + QuotedWord(unit.image_path) + "\n";
  text += "Environment=" + QuotedWord("ORVA_MACHINE=" + unit.machine_folder) + "\n";
  std::string user = UserOf(unit.account);
  if (!user.empty()) text += "User=" + Value(user) + "\n";
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=60\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

DWORD InstallSystemdUnit(const SystemdUnit& unit) {
  if (unit.service_name.empty() || unit.image_path.empty() || !FitsOneLine(unit.service_name) ||
      !FitsOneLine(unit.display_name) || !FitsOneLine(unit.image_path) ||
      !FitsOneLine(unit.account) || !FitsOneLine(unit.machine_folder) ||
      unit.service_name.find('/') != std::string::npos) {
    return ERROR_INVALID_PARAMETER;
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
  std::string unit = SystemdUnitName(service_name);
  std::string path = SystemdUnitPath(service_name);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  // A failing disable leaves a dangling link at worst; the unit itself still goes.
  if (UseSystemctl()) Systemctl({"disable", unit});
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Win32ErrorFromErrno(errno);
  if (UseSystemctl()) Systemctl({"daemon-reload"});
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
