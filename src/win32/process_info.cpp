#include "win32/process_info.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace orva::win32 {
namespace {

std::string ProcFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The fields of a "Name:\tvalue ..." line of /proc/PID/status, after the name.
std::optional<std::string> StatusLine(pid_t pid, const std::string& name) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file(ProcFile(pid, "status"));
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':')
      return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

// The boot time (btime of /proc/stat), in UTC seconds since 1970.
std::optional<std::int64_t> BootTime() {
  std::ifstream file("/proc/stat");
  std::string key;
  std::int64_t value = 0;
  while (file >> key) {
    if (key == "btime" && file >> value) return value;
    file.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream file(ProcFile(pid, "stat"));
  std::string line;
  if (!std::getline(file, line)) return 0;
  // The command name in parentheses may hold blanks and parentheses: fields count after the last.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;  // field 3
  if (state == "Z" || state == "X" || state == "x") return 0;
  std::string field;
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  std::uint64_t started = 0;
  if (!(fields >> started)) return 0;
  return started;
}

std::optional<std::int64_t> ProcessStartedAt(pid_t pid) {
  std::uint64_t ticks = ProcessStartTime(pid);
  auto boot = BootTime();
  long per_second = sysconf(_SC_CLK_TCK);
  if (ticks == 0 || !boot || per_second <= 0) return std::nullopt;
  return *boot + static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(per_second));
}

std::optional<std::uint64_t> ProcessResidentBytes(pid_t pid) {
  auto line = StatusLine(pid, "VmRSS");  // "   1234 kB"; absent for a zombie
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  std::uint64_t kilobytes = 0;
  if (!(fields >> kilobytes)) return std::nullopt;
  return kilobytes * 1024;
}

std::optional<uid_t> ProcessUser(pid_t pid) {
  auto line = StatusLine(pid, "Uid");  // real, effective, saved, file system
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  uid_t real = 0, effective = 0;
  if (!(fields >> real >> effective)) return std::nullopt;
  return effective;
}

}  // namespace orva::win32
