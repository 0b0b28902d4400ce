// orva-admin events through the real program, on events written with the event log calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/eventlog.h"
#include "win32/registry.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using namespace win32;

class EventsProgramTest : public MachineTest {
 protected:
  // Puts the program and the events subcommand before the given options, so Admin({}) is a plain
  // listing. The prefix is a command that runs the program, used below to start it as another
  // user.
  static ProgramResult Admin(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    args.insert(args.begin(), {BuiltProgram("bin/orva-admin"), "events"});
    return RunProgram(args,
                      {.stdin_text = {}, .environment = {"LC_ALL=C"}, .prefix = std::move(prefix)});
  }

  // Writes the event from the test process, while the program under test reads it from a process
  // of its own. The strings are bare pointers and must stay valid until ReportEvent returns. A
  // failed ASSERT here ends only this function, not the test that called it.
  static void Report(const char* source, WORD type, DWORD id,
                     std::vector<const char*> strings = {}) {
    HANDLE handle = RegisterEventSource(nullptr, source);
    ASSERT_NE(handle, nullptr);
    // The count and the array must agree; an event without strings passes 0 and a null pointer.
    EXPECT_TRUE(ReportEvent(handle, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                            strings.empty() ? nullptr : strings.data(), nullptr));
    DeregisterEventSource(handle);
  }

  // Registers the message file under the source's own key, creating that key if needed. Nothing
  // checks the file, so the tests can register one that is missing or useless.
  static void SetMessageFile(const std::string& source, const std::string& file) {
    HKEY key = nullptr;
    std::string path = std::string(kEventSourcesKey) + "\\" + source;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size includes the terminating zero, which belongs to the data of a REG_SZ value.
    ASSERT_EQ(RegSetValueEx(key, kEventMessageFileValue, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>(file.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The event ids of a --json listing, in its order.
  static std::vector<DWORD> JsonIds(const std::string& json) {
    std::vector<DWORD> ids;
    // Text inside an event cannot pass for an id, because JSON escapes its quotes: \"id\": has a
    // backslash before the colon's quote and does not match. Being static, the expression is
    // compiled once.
    static const std::regex kId("\"id\": ([0-9]+)");
    for (std::sregex_iterator it(json.begin(), json.end(), kId), end; it != end; ++it)
      ids.push_back(static_cast<DWORD>(std::stoul((*it)[1])));
    return ids;
  }
};

TEST_F(EventsProgramTest, AMachineWithoutEventsSaysSoAndCreatesNoLog) {
  ProgramResult text = Admin({});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "No events.\n");
  ProgramResult json = Admin({"--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  // Checked after both listings, so neither format may create the log file.
  EXPECT_NE(access(machine_.File(kEventLogFile).c_str(), F_OK), 0);
}

// A log whose size limit overwrote events says so after the listing; one that never did does not.
TEST_F(EventsProgramTest, AListingSaysWhenTheLimitOverwroteOlderEvents) {
  Report("Orva", EVENTLOG_ERROR_TYPE, 122, {"10.0.0.7", "anna"});
  // A single event overwrites nothing, so the notice must be absent before the limit comes into
  // play.
  EXPECT_THAT(Admin({}).out, ::testing::Not(HasSubstr("overwritten")));

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kEventSourcesKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The limit is stored in bytes, 64 * 1024 = 65536, and the notice gives it as 64 KB.
  DWORD limit = 64 * 1024;
  ASSERT_EQ(RegSetValueEx(key, kMaxSizeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&limit),
                          sizeof limit),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::string text(300, 'x');
  // 400 events with 300 characters each are at least 120000 bytes of text, well over the limit of
  // 65536, so old events have to go.
  for (int n = 0; n < 400; ++n)
    Report("Orva", EVENTLOG_ERROR_TYPE, 122, {"10.0.0.7", text.c_str()});
  // How many events fit depends on how the log stores them, so the expected count is read from the
  // log instead of being worked out. The ASSERT below makes sure that anything was overwritten at
  // all.
  std::int64_t overwritten = ReadEventLogInformation().overwritten;
  ASSERT_GT(overwritten, 0);

  ProgramResult shown = Admin({"--limit", "1"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // The final $ makes the notice the very last thing printed, after the one event that --limit 1
  // lets through.
  EXPECT_THAT(shown.out,
              ::testing::ContainsRegex(
                  "\nOlder events were overwritten to keep the log within 64 KB \\(MaxSize\\): " +
                  std::to_string(overwritten) +
                  " events, the last time at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.\n$"));
}

TEST_F(EventsProgramTest, FiltersSelectAndTheNewestComesFirst) {
  // The ids are written in the order 1, 2, 3, 1, so the newest first gives 1, 3, 2, 1. The last
  // event repeats id 1 with another type and a lower-case source, to show that sources match in
  // any case and that ids need not be unique.
  Report("Orva", EVENTLOG_ERROR_TYPE, 1);
  Report("Other", EVENTLOG_WARNING_TYPE, 2);
  Report("Orva", EVENTLOG_AUDIT_SUCCESS, 3);
  Report("orva", EVENTLOG_INFORMATION_TYPE, 1);
  struct Case {
    std::vector<std::string> args;
    std::vector<DWORD> ids;
  };
  // Filters combine, so error with orva leaves one event although three come from that source.
  // --limit 2 keeps the two newest, 1 and 3. A start in the future selects nothing and is still a
  // success.
  const Case cases[] = {
      {{}, {1, 3, 2, 1}},
      {{"--source", "ORVA"}, {1, 3, 1}},
      {{"--id", "1"}, {1, 1}},
      {{"--type", "warning"}, {2}},
      {{"--type", "Audit Success"}, {3}},
      {{"--type", "8"}, {3}},
      {{"--type", "error", "--source", "orva"}, {1}},
      {{"--limit", "2"}, {1, 3}},
      {{"--since", "1h"}, {1, 3, 2, 1}},
      {{"--since", "2999-01-01"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    ProgramResult shown = Admin(args);
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(JsonIds(shown.out), c.ids) << ::testing::PrintToString(c.args);
  }
}

TEST_F(EventsProgramTest, WithoutItsTextAnEventSaysWhyAndShowsItsStrings) {
  // This path is never created, whereas notes.txt exists but is no message file. With Nobody,
  // which has no registration, the three events cover three different reasons for a missing text.
  std::string missing = machine_.File("missing.dll");
  std::string text_file = machine_.File("notes.txt");
  { std::ofstream(text_file) << "no program\n"; }
  SetMessageFile("Gone", missing);
  SetMessageFile("Text", text_file);
  Report("Nobody", EVENTLOG_ERROR_TYPE, 7, {"a", "b c"});
  Report("Gone", EVENTLOG_WARNING_TYPE, 8);
  Report("Text", EVENTLOG_INFORMATION_TYPE, 9, {"x"});

  ProgramResult shown = Admin({});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(
      shown.out,
      HasSubstr(
          "  Nobody  Error  Event ID 7\n    The description for Event ID 7 from source Nobody "
          "cannot be found. No message file is registered for the source. The event "
          "contains these strings: \"a\", \"b c\"\n\n"));
  // An event without strings says so in words instead of ending in an empty list.
  EXPECT_THAT(
      shown.out,
      HasSubstr("  Gone  Warning  Event ID 8\n    The description for Event ID 8 from source Gone "
                "cannot be found. Its message file " +
                missing +
                " does not exist. The event "
                "contains no strings.\n\n"));
  // The expectation stops at the colon, leaving the wording of the read error open; the next check
  // takes up the text after it.
  EXPECT_THAT(
      shown.out,
      HasSubstr("  Text  Information  Event ID 9\n    The description for Event ID 9 from source "
                "Text cannot be found. Its message file " +
                text_file + " cannot be read: "));
  EXPECT_THAT(shown.out, HasSubstr(" The event contains these strings: \"x\"\n\n"));
}

// The event log's texts are 8-bit ISO-8859-1; the JSON is UTF-8, with control characters escaped.
TEST_F(EventsProgramTest, JsonCarriesEightBitTextAsUtf8AndEscapesControls) {
  Report("Orva", EVENTLOG_ERROR_TYPE, 5,
         {"quote \" backslash \\", "line\r\nbreak\ttab", "caf\xe9 \x01\x85"});
  ProgramResult shown = Admin({"--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out,
              HasSubstr("\"strings\": [\"quote \\\" backslash \\\\\", \"line\\r\\nbreak\\ttab\", "
                        "\"caf\xC3\xA9 \\u0001\\u0085\"]"));
  EXPECT_THAT(shown.out, HasSubstr("\"messageFound\": false"));
  EXPECT_EQ(shown.out.front(), '[');
  // The output must end with the last object, the closing bracket and one line break.
  EXPECT_EQ(shown.out.substr(shown.out.size() - 3), "}]\n");
}

TEST_F(EventsProgramTest, AWrongFilterIsRefusedWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--type", "Fatal"}, "ERROR: --type: 'Fatal' is not an event type"},
      {{"--since", "yesterday"}, "ERROR: --since: 'yesterday' is neither a local date and time"},
  };
  for (const auto& c : cases) {
    ProgramResult shown = Admin(c.args);
    EXPECT_EQ(shown.exit_code, 1);
    // The filter is refused before anything is listed, so stdout stays empty.
    EXPECT_EQ(shown.out, "");
    EXPECT_THAT(shown.err, HasSubstr(c.error));
  }
  // For an id that is no number only the failure counts; neither the exit code nor the message is
  // pinned.
  EXPECT_NE(Admin({"--id", "many"}).exit_code, 0);
}

TEST_F(EventsProgramTest, HelpNamesEveryOption) {
  ProgramResult shown = Admin({"--help"});
  EXPECT_EQ(shown.exit_code, 0);
  for (const char* option : {"--source", "--id", "--type", "--since", "--limit", "--json"})
    EXPECT_THAT(shown.out, HasSubstr(option));
}

TEST_F(EventsProgramTest, ALogThatCannotBeReadIsAnError) {
  {
    // The enclosing block closes the stream, so the text is in the file before the program opens
    // it.
    std::ofstream(machine_.File(kEventLogFile))
        << "this is not a database, though it is long enough for a header\n";
  }
  ProgramResult shown = Admin({});
  EXPECT_EQ(shown.exit_code, 1);
  // The message must name the file; the reason after the colon is left open.
  EXPECT_THAT(shown.err,
              HasSubstr("ERROR: cannot read the event log " + machine_.File(kEventLogFile) + ": "));
}

TEST_F(EventsProgramTest, AnotherUserMayNotReadTheLog) {
  // Only root can start the program as another user, and setpriv is what does it; without either
  // the test is skipped, not failed.
  if (geteuid() != 0 || !HaveProgram("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  Report("Orva", EVENTLOG_ERROR_TYPE, 1, {"private"});
  // --clear-groups drops the supplementary groups as well, since one kept from root could still
  // open the file.
  ProgramResult shown =
      Admin({}, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_THAT(shown.out, ::testing::Not(HasSubstr("private")));
  EXPECT_THAT(shown.err, HasSubstr("ERROR: cannot read the event log"));
}

}  // namespace
}  // namespace orva::testing
