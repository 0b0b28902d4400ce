// orva-admin store, mailbox and calendar, through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built orva-admin as a child process and checks its exit codes, standard output and
// error output for the store, mailbox and calendar commands. The tests work through Admin, whose
// TZ=UTC makes listed times agree with the UTC times FromToday writes. Calendar tests first call
// AddMailbox, then WriteFile an iCalendar text, import it and read it back with list or export.
// What one command stores is seen by the next through the machine folder, so the order of commands
// within a test matters.
class StoreProgramTest : public MachineTest {
 protected:
  // The arguments are taken by value, so putting the program path in front changes only this copy.
  // LC_ALL=C keeps message texts independent of the locale of the machine running the tests.
  static ProgramResult Admin(std::vector<std::string> args, std::string stdin_text = {}) {
    args.insert(args.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(
        args, {.stdin_text = stdin_text, .environment = {"LC_ALL=C", "TZ=UTC"}, .prefix = {}});
  }
  // The account is added as "Bob" and named as "bob" for the mailbox, so this also relies on
  // account names ignoring case. The ASSERTs end only this helper, not the calling test.
  void AddMailbox(const std::string& alias) {
    ASSERT_EQ(Admin({"account", "add", "Bob", "--password-stdin"}, "s3cret-Pw\n").exit_code, 0);
    ProgramResult added = Admin({"mailbox", "add", alias, "--account", "bob"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches a child process.
    std::ofstream(machine_.File(name)) << text;
    return machine_.File(name);
  }
  // A UTC date-time `days` from today at hh:mm, as iCalendar writes it.
  static std::string FromToday(int days, int hour, int minute) {
    // Only the date is taken from this sum; hour and minute are printed as given. Negative days
    // lead into the past: on 1 March 2025, FromToday(-2, 9, 0) gives 20250227T090000Z.
    std::time_t t = std::time(nullptr) + days * 86400;
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d00Z", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, hour, minute);
    return text;
  }
};

TEST_F(StoreProgramTest, InitRegistersTheStoresProgramWithItsInterfaceLevel) {
  ProgramResult init = Admin({"store", "init"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  std::string program = BuiltProgram("bin/orva-store");
  ProgramResult query =
      Admin({"reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", "/v",
             "ImagePath"});
  ASSERT_EQ(query.exit_code, 0) << query.err;
  EXPECT_THAT(query.out, HasSubstr(program));

  ProgramResult version = Admin({"version", program});
  ASSERT_EQ(version.exit_code, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr("    ProductVersion:      5.5\n"));
  // MatchesRegex has to match the whole output, so the groups at both ends take up the other
  // lines. [^\n]* keeps the match on the Comments line, which must end in "Service Pack 4".
  EXPECT_THAT(version.out,
              ::testing::MatchesRegex("(.|\n)*    Comments: +[^\n]*Service Pack 4\n(.|\n)*"));

  // Run directly with no arguments, the store program must report success and exit rather than
  // keep running, or this call would not return.
  ProgramResult check = RunProgram({program});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr(": ok"));
}

TEST_F(StoreProgramTest, MailboxesAreAddedListedAndRemoved) {
  AddMailbox("Sales");
  // The alias differs from the first only in case and must still count as the same mailbox.
  ProgramResult twice = Admin({"mailbox", "add", "SALES", "--account", "bob"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_THAT(twice.err, HasSubstr("exists"));
  ProgramResult nobody = Admin({"mailbox", "add", "Other", "--account", "nobody"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_THAT(nobody.err, HasSubstr("there is no account \"nobody\""));

  ProgramResult json = Admin({"mailbox", "list", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // The pattern covers the whole output, so it also proves that the two refused additions left no
  // entry behind. The display name falls back to the alias, which keeps the case it was added
  // with, and the numbers in the SID are left open.
  EXPECT_THAT(json.out,
              ::testing::MatchesRegex("\\[\\{\"alias\": \"Sales\", \"displayName\": \"Sales\", "
                                      "\"sid\": \"S-1-5-21-[0-9]+-[0-9]+-[0-9]+-[0-9]+\", "
                                      "\"fromDirectory\": false, \"lastUse\": null\\}\\]\n"));
  ProgramResult removed = Admin({"mailbox", "remove", "sales"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(Admin({"mailbox", "list", "--json"}).out, "[]\n");
  // Removing a mailbox that is already gone is an error, not a silent success.
  EXPECT_EQ(Admin({"mailbox", "remove", "sales"}).exit_code, 1);
}

TEST_F(StoreProgramTest, AMalformedFileIsRefusedNamingItsLine) {
  AddMailbox("Sales");
  std::string file = WriteFile("bad.ics",
                               "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nDTSTART:20250101T100000Z\n"
                               "END:VEVENT\nBEGIN:VEVENT\nUID:b\nDTSTART:20251301T100000Z\n"
                               "END:VEVENT\nEND:VCALENDAR\n");
  ProgramResult imported = Admin({"calendar", "import", "Sales", file});
  EXPECT_EQ(imported.exit_code, 1);
  EXPECT_THAT(imported.err, HasSubstr(file + ":8: DTSTART \"20251301T100000Z\""));
  ProgramResult exported = Admin({"calendar", "export", "Sales"});
  EXPECT_EQ(exported.exit_code, 0) << exported.err;
  // Not even the valid event "a" may be stored: an import with an error in it changes nothing.
  EXPECT_THAT(exported.out, Not(HasSubstr("VEVENT")));
}

TEST_F(StoreProgramTest, ListShowsTheComingYearInTheServicesOrder) {
  AddMailbox("Sales");
  // The events are written out of order, so the listing can't pass by repeating the file. Long
  // comes before Short although both start at 09:00, and Past and Far lie on either side of the
  // coming year.
  std::string file = WriteFile("cal.ics",
                               "BEGIN:VCALENDAR\nVERSION:2.0\n"
                               "BEGIN:VEVENT\nUID:late\nDTSTART:" +
                                   FromToday(3, 15, 0) + "\nDTEND:" + FromToday(3, 16, 0) +
                                   "\nSUMMARY:Late\nEND:VEVENT\n"
                                   "BEGIN:VEVENT\nUID:long\nDTSTART:" +
                                   FromToday(3, 9, 0) + "\nDTEND:" + FromToday(3, 12, 0) +
                                   "\nSUMMARY:Long\nLOCATION:Room 1\nEND:VEVENT\n"
                                   "BEGIN:VEVENT\nUID:short\nDTSTART:" +
                                   FromToday(3, 9, 0) + "\nDTEND:" + FromToday(3, 10, 0) +
                                   "\nSUMMARY:Short\nEND:VEVENT\n"
                                   "BEGIN:VEVENT\nUID:past\nDTSTART:" +
                                   FromToday(-2, 9, 0) + "\nDTEND:" + FromToday(-2, 10, 0) +
                                   "\nSUMMARY:Past\nEND:VEVENT\n"
                                   "BEGIN:VEVENT\nUID:far\nDTSTART:" +
                                   FromToday(400, 9, 0) + "\nDTEND:" + FromToday(400, 10, 0) +
                                   "\nSUMMARY:Far\nEND:VEVENT\n"
                                   "BEGIN:VEVENT\nUID:day\nDTSTART;VALUE=DATE:" +
                                   FromToday(5, 0, 0).substr(0, 8) +
                                   "\nSUMMARY:Holiday\nEND:VEVENT\n"
                                   "END:VCALENDAR\n");
  ProgramResult imported = Admin({"calendar", "import", "Sales", file});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  // Import counts all six events, including the two that the list will not show.
  EXPECT_THAT(imported.out, HasSubstr("6 events imported"));

  ProgramResult list = Admin({"calendar", "list", "sales"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // Cuts the date out of the iCalendar form and adds dashes: 20250304T000000Z becomes 2025-03-04.
  auto day = [](int days) {
    std::string d = FromToday(days, 0, 0);
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
  };
  // Order is by start, then by end, so Short (until 10:00) precedes Long (until 12:00). The
  // holiday has no DTEND and so lasts one day, shown with the following day as its end. Exact
  // equality also proves that Past and Far are absent.
  EXPECT_EQ(list.out, day(3) + " 09:00  " + day(3) + " 10:00  Short\n" + day(3) + " 09:00  " +
                          day(3) + " 12:00  Long (Room 1)\n" + day(3) + " 15:00  " + day(3) +
                          " 16:00  Late\n" + day(5) + "        " + day(6) +
                          "        [all day] Holiday\n");

  ProgramResult json = Admin({"calendar", "list", "sales", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // All-day entries carry bare dates without a time, and the end is again the day after.
  EXPECT_THAT(json.out, HasSubstr("{\"start\": \"" + day(5) + "\", \"end\": \"" + day(6) +
                                  "\", \"allDay\": true, \"subject\": \"Holiday\""));
}

// An event whose rule would cost more to expand than a window may spend is imported, and then
// neither the service's pages nor the list show it: the import counts it and the list says why.
TEST_F(StoreProgramTest, AnEventLeftOutOfTheListIsCountedOnImportAndNamedWithItsReason) {
  AddMailbox("Sales");
  // The second event repeats every minute from the year 1 without an end, which makes over a
  // billion instances before today. Lunch is an ordinary event that must survive beside it.
  std::string file = WriteFile("cal.ics",
                               "BEGIN:VCALENDAR\nVERSION:2.0\n"
                               "BEGIN:VEVENT\nUID:lunch\nDTSTART:" +
                                   FromToday(3, 12, 0) + "\nDTEND:" + FromToday(3, 13, 0) +
                                   "\nSUMMARY:Lunch\nEND:VEVENT\n"
                                   "BEGIN:VEVENT\nUID:every-minute\nDTSTART:00010101T000000Z\n"
                                   "DURATION:PT1M\nRRULE:FREQ=MINUTELY\nSUMMARY:Tick\nEND:VEVENT\n"
                                   "END:VCALENDAR\n");
  // The text stops just before the limit, so the limit can change without breaking this test.
  const std::string reason = "every-minute: its RRULE \"FREQ=MINUTELY\" needs more than ";
  ProgramResult imported = Admin({"calendar", "import", "Sales", file});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  // The event left out still counts among the two imported, because it is stored; only the view of
  // the coming 365 days lacks it.
  EXPECT_THAT(imported.out, HasSubstr("2 events imported into Sales (0 replaced, 1 left out of "
                                      "the coming 365 days):\n  " +
                                      reason));

  ProgramResult list = Admin({"calendar", "list", "Sales"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("Lunch"));
  EXPECT_THAT(list.out, Not(HasSubstr("Tick")));
  // The notice goes to the error output while the exit code stays 0, so a list with something left
  // out is still a success.
  EXPECT_THAT(list.err, HasSubstr("1 events left out of this list:\n  " + reason));
  EXPECT_THAT(list.err, HasSubstr("left out\n"));

  // The JSON list stays a list; what it leaves out is said beside it.
  ProgramResult json = Admin({"calendar", "list", "Sales", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // No part of the pattern crosses a newline before the last one, so the output must be a single
  // line holding the array, with no notice mixed in.
  EXPECT_THAT(json.out,
              ::testing::MatchesRegex("\\[\\{\"start\": [^\n]*\"subject\": \"Lunch\"[^\n]*\\]\n"));
  EXPECT_THAT(json.err, HasSubstr(reason));
}

}  // namespace
}  // namespace orva::testing
