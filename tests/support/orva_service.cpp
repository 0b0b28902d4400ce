/*
 * Drives the installed service through its own programs. Settings go in as a registry file
 * imported by orva-admin, then the service runs as a child process until its port answers or it
 * exits. StartOrvaOnAFreePort joins these steps and repeats them with a new port; StopOrva ends
 * the child and checks its exit code.
 */
#include "support/orva_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "support/http_client.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* kOrvaKey = "HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva";

}  // namespace

// From noon, so that a change of daylight saving time cannot move it to another day.
std::string LocalDate(int days) {
  std::time_t now = std::time(nullptr);
  std::tm day{};
  ::localtime_r(&now, &day);
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  // The day may leave the month's range: 31 January plus 1 gives day 32, which mktime turns into 1
  // February. The -1 below lets mktime work out daylight saving for the new date.
  day.tm_mday += days;
  day.tm_isdst = -1;
  std::time_t noon = std::mktime(&day);
  ::localtime_r(&noon, &day);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &day);
  return text;
}

void Admin(const std::vector<std::string>& arguments, const std::string& stdin_text) {
  std::vector<std::string> argv{BuiltProgram("bin/orva-admin")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProgramOptions options;
  options.stdin_text = stdin_text;
  ProgramResult result = RunProgram(argv, options);
  ASSERT_EQ(result.exit_code, 0) << "orva-admin " << arguments[0] << " " << arguments[1] << ": "
                                 << result.err;
}

void WriteSettings(const MachineFolder& machine, int port) {
  char dword[16];
  // The registry file format wants a dword as eight hexadecimal digits: port 8080 becomes
  // 00001f90.
  std::snprintf(dword, sizeof dword, "%08x", static_cast<unsigned>(port));
  std::string file = machine.File("settings.reg");
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << "Windows Registry Editor Version 5.00\r\n\r\n[" << kOrvaKey << "]\r\n"
      << "\"Port\"=dword:" << dword << "\r\n"
      << "\"LogFile\"=\"" << machine.File("orva.log") << "\"\r\n"
      << "\"TraceFile\"=\"" << machine.File("orva.trace") << "\"\r\n"
      << "\"TraceDetailness\"=dword:00000003\r\n";
  Admin({"reg", "import", file});
}

void InstallOrva(const MachineFolder& machine) {
  ASSERT_EQ(::mkdir(machine.File("units").c_str(), 0700), 0);
  ProgramOptions options;
  options.environment = {"ORVA_SYSTEMD_UNIT_DIR=" + machine.File("units"), "NOTIFY_SOCKET="};
  ProgramResult installed = RunProgram({BuiltProgram("bin/orva"), "/INSTALL", "/SILENT"}, options);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
}

std::unique_ptr<ChildProcess> StartOrva(int port, const std::string& output_file,
                                        const std::string& address) {
  auto orva = std::make_unique<ChildProcess>(
      std::vector<std::string>{BuiltProgram("bin/orva-admin"), "service", "run", "Orvandel"},
      output_file);
  // Waiting also ends when the child exits, so a failed start does not use up the twenty seconds.
  bool up = WaitUntil([&] { return !orva->Running() || Listening(address, port); }, 20s);
  // The second test of Running matters: if another process holds the port, Listening is true
  // although our child has ended.
  if (!up || !orva->Running()) return nullptr;
  return orva;
}

std::unique_ptr<ChildProcess> StartOrvaOnAFreePort(const MachineFolder& machine, int& port) {
  std::unique_ptr<ChildProcess> orva;
  // The settings are written again in each round because the port changes; a null orva from
  // StartOrva leads to the next attempt.
  for (int attempt = 0; attempt < kStartAttempts && !orva; ++attempt) {
    port = FreePort();
    WriteSettings(machine, port);
    orva = StartOrva(port, machine.File("orva.out"));
  }
  if (!orva) ADD_FAILURE() << "Orva did not start:\n" << ReadTextFile(machine.File("orva.out"));
  return orva;
}

void StopOrva(std::unique_ptr<ChildProcess>& orva) {
  if (orva) {
    EXPECT_TRUE(orva->Stop(SIGTERM, 10s)) << "Orva did not stop on SIGTERM; killed";
    EXPECT_EQ(orva->exit_code(), 0) << "Orva's output:\n" << ReadTextFile(orva->output_file());
  }
  // Resets the caller's pointer, so a second call does nothing.
  orva.reset();
}

}  // namespace orva::testing
