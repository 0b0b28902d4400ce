// Events written by the service's writer, read back by the administrator's orva-admin events, and
// their copy in syslog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/appl_log.h"
#include "rtl/sysutils.h"
#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/eventlog.h"
#include "win32/eventlog_syslog.h"

namespace orva::logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// The administrator's tool runs as a separate process, so the tests cover the whole way from the
// writer through the stored log to the printed text.
class EventLogProgramTest : public testing::MachineTest {
 protected:
  static testing::ProgramResult Admin(std::vector<std::string> args) {
    // Puts the program and its "events" command in front of the options a test passes. LC_ALL=C
    // keeps the output independent of the language of the machine running the tests.
    args.insert(args.begin(), {testing::BuiltProgram("bin/orva-admin"), "events"});
    return testing::RunProgram(args, {.stdin_text = {}, .environment = {"LC_ALL=C"}, .prefix = {}});
  }
};

TEST_F(EventLogProgramTest, AnEventShowsWithTheTextOfTheProgramsMessageTable) {
  TWCEventLog log("", kServiceSourceName);
  ASSERT_TRUE(log.Log(eltError, 0, 50, "TSrvThread.ClientExecute", "Connection reset by peer"));
  ASSERT_TRUE(log.Log(eltInformation, 0, 1, "started"));

  testing::ProgramResult shown = Admin({});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // The anchor at the start demands that event 1, which was logged last, is printed first: the
  // tool lists the newest event at the top. The comparison of positions at the end checks the same
  // against event 50.
  EXPECT_THAT(
      shown.out,
      ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  Orva  Information  "
                    "Event ID 1\n    The Orvandel service was started\\.\n\n"));
  // Each line of a message is indented by four spaces, and the CR LF breaks of the message table
  // come out as plain line feeds.
  EXPECT_THAT(shown.out, HasSubstr("  Orva  Error  Event ID 50\n"
                                   "    A Exception occurred at TSrvThread.ClientExecute.\n"
                                   "    The error message reads:\n"
                                   "    Connection reset by peer\n\n"));
  EXPECT_LT(shown.out.find("Event ID 1\n"), shown.out.find("Event ID 50\n"));
}

TEST_F(EventLogProgramTest, AnIdTheMessageTableLacksShowsTheStrings) {
  TWCEventLog log("", kServiceSourceName);
  // Ids 999 and 998 have no text in the table, so the tool explains that and falls back to the
  // strings, with separate wording for an event that has none.
  ASSERT_TRUE(log.Log(eltWarning, 0, 999, "first", "second"));
  ASSERT_TRUE(log.Log(eltWarning, 0, 998));

  testing::ProgramResult shown = Admin({});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  std::string file = rtl::ProgramFileName();
  EXPECT_THAT(
      shown.out,
      HasSubstr("    The description for Event ID 999 from source Orva cannot be found. Its "
                "message file " +
                file +
                " has no message for this event ID. The event "
                "contains these strings: \"first\", \"second\"\n"));
  EXPECT_THAT(
      shown.out,
      HasSubstr("    The description for Event ID 998 from source Orva cannot be found. Its "
                "message file " +
                file +
                " has no message for this event ID. The event "
                "contains no strings.\n"));
}

TEST_F(EventLogProgramTest, JsonCarriesTheTextAndEightBitStringsAsUtf8) {
  TWCEventLog log("", kServiceSourceName);
  // The last string holds the single byte E9, which is not valid UTF-8 by itself. The tool has to
  // convert it to C3 A9, both in the list of strings and in the message built from them.
  ASSERT_TRUE(log.Log(eltWarning, 0, 110, "Client Error: 10054", "RemoteAddress: 10.0.0.1",
                      "ErrorEvent: caf\xe9"));

  testing::ProgramResult shown = Admin({"--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\"source\": \"Orva\""));
  EXPECT_THAT(
      shown.out,
      HasSubstr("\"type\": \"Warning\", \"typeNumber\": 2, \"category\": 0, \"id\": 110, "
                "\"strings\": [\"Client Error: 10054\", \"RemoteAddress: 10.0.0.1\", "
                "\"ErrorEvent: caf\xC3\xA9\"], \"message\": \"A ClientSockt error occurred.\\n"
                "The error message reads:\\nClient Error: 10054\\nRemoteAddress: 10.0.0.1\\n"
                "ErrorEvent: caf\xC3\xA9\", \"messageFound\": true"));
}

TEST(EventLogSyslogLineTest, TheSyslogLineIsTheMessageOnOneLine) {
  // Built by hand and passed straight to the formatting function, so this check needs neither a
  // log nor a daemon. The line breaks of the message become single spaces, and none is left at the
  // end.
  win32::eventlog_detail::SyslogEvent event{kServiceSourceName,
                                            win32::EVENTLOG_ERROR_TYPE,
                                            50,
                                            {"here", "it broke"},
                                            rtl::ProgramFileName()};
  EXPECT_EQ(win32::eventlog_detail::SyslogText(event),
            "A Exception occurred at here. The error message reads: it broke");
}

// Where a syslog daemon listens and its messages can be read back here.
TEST_F(EventLogProgramTest, EachEventAlsoReachesSyslog) {
  struct stat st {};
  // A path that exists but is no socket has no daemon behind it, so the test is skipped then too.
  if (stat("/dev/log", &st) != 0 || !S_ISSOCK(st.st_mode))
    GTEST_SKIP() << "no syslog daemon listens on /dev/log";
  bool journal = testing::HaveProgram("journalctl");
  const char* files[] = {"/var/log/syslog", "/var/log/messages", "/var/log/daemon.log"};
  std::string file;
  // These files matter only where journalctl is absent; one that this user cannot read is passed
  // over.
  for (const char* f : files) {
    if (access(f, R_OK) == 0) file = f;
  }
  if (!journal && file.empty()) GTEST_SKIP() << "syslog's messages cannot be read back here";

  // Process id and time make the text unique, so a message left by an earlier run cannot be taken
  // for this one.
  std::string token =
      "syslog-check-" + std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
  {
    // The writer is gone before the search begins, so the message must get through without it.
    TWCEventLog log("", kServiceSourceName);
    ASSERT_TRUE(log.Log(eltError, 0, 50, token, "sent to syslog"));
  }
  std::string expected =
      "A Exception occurred at " + token + ". The error message reads: sent to syslog";
  bool found = false;
  // The sender thread and the daemon take their time; look for a while, then give up.
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    // Up to 50 rounds with pauses of 100 ms, about 5 seconds plus the time for reading. Everything
    // is read afresh each time, as the message may arrive between two rounds.
    std::string seen;
    if (journal) {
      // Asks for the bare message texts of the last 200 entries tagged Orva, so that the expected
      // line can be found as it stands.
      seen = testing::RunProgram(
                 {"journalctl", "--no-pager", "-q", "-o", "cat", "-t", "Orva", "-n", "200"})
                 .out;
    } else {
      std::ifstream in(file);
      std::stringstream all;
      all << in.rdbuf();
      seen = all.str();
    }
    found = seen.find(expected) != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found) << "syslog never got: " << expected;
}

}  // namespace
}  // namespace orva::logging
