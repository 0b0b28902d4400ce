// The service's request log and trace where their folder is missing, cannot be made, or goes
// while the service runs: what the administrator sees through orva-admin service start, the event
// log and the files themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rtl/registry.h"
#include "support/child_process.h"
#include "support/event_log.h"
#include "support/http_client.h"
#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/eventlog.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr win32::DWORD kFolderEvent = 140;
constexpr win32::DWORD kWriteFailedEvent = 141;
constexpr win32::DWORD kWrittenAgainEvent = 142;
// A password that must reach no log line and no event.
constexpr const char* kRequest = "GET /?U=anna&P=Secret-42 HTTP/1.0\r\n\r\n";

class LogFilesProgramTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(machine_.File("units").c_str(), 0700), 0);
    ASSERT_EQ(Admin({"store", "init"}).exit_code, 0);
    port_ = FreePort();
  }
  void TearDown() override { Admin({"service", "stop", "Orvandel"}); }

  static ProgramResult Admin(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(arguments);
  }

  // Installs the service with its request log and full trace at the two paths.
  void Install(const std::string& log_file, const std::string& trace_file) {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteInteger("Port", port_);
    registry.WriteInteger("TraceDetailness", 3);
    registry.WriteString("LogFile", log_file);
    registry.WriteString("TraceFile", trace_file);
    ProgramOptions options;
    // A unit file, should systemd run this host, stays in the test's folder.
    options.environment = {"ORVA_SYSTEMD_UNIT_DIR=" + machine_.File("units"), "NOTIFY_SOCKET="};
    ProgramResult installed =
        RunProgram({BuiltProgram("bin/orva"), "/INSTALL", "/SILENT"}, options);
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
  }

  bool Answers() { return Fetch(port_, kRequest).rfind("HTTP/1.0 200 OK\r\n", 0) == 0; }

  // The files that the events with id name.
  static std::vector<std::string> FilesOf(win32::DWORD id) {
    std::vector<std::string> files;
    for (const auto& strings : EventInsertions(id))
      files.push_back(strings.empty() ? "" : strings[0]);
    std::sort(files.begin(), files.end());
    return files;
  }
  // Whether any event holds text in one of its strings.
  static bool AnyEventHolds(const std::string& text) {
    for (const auto& event : win32::ReadEventLog({})) {
      for (const auto& s : event.strings) {
        if (s.find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

  int port_ = 0;
};

TEST_F(LogFilesProgramTest, AMissingFolderIsMadeForTheGroupAndBothFilesAreWritten) {
  const std::string folder = machine_.File("logs");
  ASSERT_NO_FATAL_FAILURE(Install(folder + "/orva.log", folder + "/orva.trace"));
  ProgramResult started = Admin({"service", "start", "Orvandel"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  EXPECT_THAT(started.err, IsEmpty());
  EXPECT_TRUE(Answers());
  ASSERT_EQ(Admin({"service", "stop", "Orvandel"}).exit_code, 0);

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_THAT(ReadTextFile(folder + "/orva.log"),
              HasSubstr(" 127.0.0.1 GET /?U=anna&P=******** HTTP/1.0\r\n"));
  EXPECT_THAT(ReadTextFile(folder + "/orva.trace"), HasSubstr("Orva started\r\n"));
  EXPECT_THAT(EventInsertions(kFolderEvent), IsEmpty());
}

// The service runs without the two files, and says why at its start: an event for each, which
// orva-admin service start shows.
TEST_F(LogFilesProgramTest, FoldersThatCannotBeMadeAreEventsThatTheStartShows) {
  std::ofstream(machine_.File("plain")) << "a file where a folder would be\n";
  const std::string log_file = machine_.File("plain/logs/orva.log");  // under a file
  const std::string trace_file = machine_.File("a/b/orva.trace");     // two levels missing
  ASSERT_NO_FATAL_FAILURE(Install(log_file, trace_file));
  ProgramResult started = Admin({"service", "start", "Orvandel"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  EXPECT_TRUE(Answers());

  auto events = EventInsertions(kFolderEvent);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [file, folder] : {std::pair{log_file, machine_.File("plain/logs")},
                                     std::pair{trace_file, machine_.File("a/b")}}) {
    const std::string reason =
        "Cannot create the folder \"" + folder + "\". LastError: 3 (The path could not be found.)";
    EXPECT_THAT(events, ::testing::Contains(std::vector<std::string>{file, reason}));
    EXPECT_THAT(started.err,
                HasSubstr("It wrote an error event (Orva, event 140): The folder of "
                          "the log file " +
                          file + " could not be created. The error message reads: " + reason +
                          " Nothing is written to this file until the service is "
                          "started again.\n"));
  }
  EXPECT_FALSE(std::filesystem::exists(machine_.File("a")));
}

// The folder goes while the service runs: each file's first lost line is one event, the first
// line written after the folder is back another, and the lines go on without a restart.
TEST_F(LogFilesProgramTest, AFolderGoneWhileRunningIsOneEventEachAndTheLinesGoOnWhenItIsBack) {
  const std::string folder = machine_.File("logs");
  const std::string log_file = folder + "/orva.log", trace_file = folder + "/orva.trace";
  ASSERT_NO_FATAL_FAILURE(Install(log_file, trace_file));
  ProgramResult started = Admin({"service", "start", "Orvandel"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  ASSERT_TRUE(Answers());
  ASSERT_TRUE(
      WaitUntil([&] { return ReadTextFile(log_file).find("U=anna") != std::string::npos; }, 10s));

  std::filesystem::remove_all(folder);
  EXPECT_TRUE(Answers());  // the service goes on serving
  const std::vector<std::string> both = {log_file, trace_file};
  ASSERT_TRUE(WaitUntil([&] { return FilesOf(kWriteFailedEvent) == both; }, 20s))
      << "events 141 for: " << ::testing::PrintToString(FilesOf(kWriteFailedEvent));
  EXPECT_TRUE(Answers());  // more lines into the same streak
  EXPECT_THAT(FilesOf(kWrittenAgainEvent), IsEmpty());

  ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
  ASSERT_TRUE(Fetch(port_, "GET /?U=bert&P=Secret-42 HTTP/1.0\r\n\r\n").size() > 0);
  ASSERT_TRUE(WaitUntil([&] { return FilesOf(kWrittenAgainEvent) == both; }, 20s))
      << "events 142 for: " << ::testing::PrintToString(FilesOf(kWrittenAgainEvent));
  ASSERT_EQ(Admin({"service", "stop", "Orvandel"}).exit_code, 0);

  EXPECT_THAT(ReadTextFile(log_file), HasSubstr("GET /?U=bert&P=******** HTTP/1.0\r\n"));
  EXPECT_THAT(ReadTextFile(trace_file), HasSubstr("Orva stopped\r\n"));
  EXPECT_EQ(FilesOf(kWriteFailedEvent), both);  // one each, for the whole streak
  EXPECT_EQ(FilesOf(kWrittenAgainEvent), both);
  for (const auto& strings : EventInsertions(kWriteFailedEvent)) {
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[1], "Cannot open trace file \"" + strings[0] +
                              "\". LastError: 3 (The path could not be found.)");
  }
  EXPECT_FALSE(AnyEventHolds("Secret-42"));
  EXPECT_FALSE(AnyEventHolds("GET /"));
  EXPECT_THAT(ReadTextFile(log_file), Not(HasSubstr("Secret-42")));
}

}  // namespace
}  // namespace orva::testing
