// orva-admin calendar source and calendar sync through the real program, against Radicale on
// loopback: what an administrator types, sees, and never sees (the source's password).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/calendar_servers.h"
#include "support/child_process.h"
#include "support/machine_folder.h"
#include "support/run_program.h"
#include "support/scripted_server.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Serves both as the password Radicale expects and as the text the secrecy test searches for, so
// it must not occur in files or output for another reason.
constexpr const char* kSourcePassword = "Radicale-Secret-71";

// Gives the tests a running Radicale with one event in the calendar "work", and a store with the
// account and mailbox anna but no source yet. Tests act through separate runs of the program, so
// what one command leaves for the next is what it stored.
class SourceProgramTest : public MachineTest {
 protected:
  // The order matters: the calendar must exist before an event is put into it, and the store
  // before the account, which the mailbox then names. A failed ASSERT here makes GoogleTest skip
  // the test body.
  void SetUp() override {
    radicale_ =
        std::make_unique<RadicaleServer>(machine_.File("radicale"), "anna", kSourcePassword);
    radicale_->MakeCalendar("work", "Work");
    radicale_->Put("work", "a",
                   SimpleEvent("a@x", Day(3) + "T090000", Day(3) + "T100000", "Standup"));
    ASSERT_EQ(Admin({"store", "init"}).exit_code, 0);
    ASSERT_EQ(Admin({"account", "add", "anna", "--password-stdin"}, "Phone-Pw1\n").exit_code, 0);
    ASSERT_EQ(Admin({"mailbox", "add", "anna", "--account", "anna"}).exit_code, 0);
  }
  // Runs the built program to its end with LC_ALL=C, which keeps messages independent of the
  // caller's locale. Both output streams are also added to outputs_, so a run started in another
  // way escapes the secrecy check.
  ProgramResult Admin(std::vector<std::string> args, std::string stdin_text = {}) {
    args.insert(args.begin(), BuiltProgram("bin/orva-admin"));
    ProgramResult result =
        RunProgram(args, {.stdin_text = stdin_text, .environment = {"LC_ALL=C"}, .prefix = {}});
    outputs_ += result.out + result.err;
    return result;
  }
  // The password goes in as a line on standard input and not as an argument. Extra options are
  // appended last, as with --no-check.
  ProgramResult SetSource(const std::string& password, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{
        "calendar", "source",          "set", "anna", radicale_->CalendarUrl("work"), "--user",
        "anna",     "--password-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Admin(args, password + "\n");
  }
  // The local date `days` from today, as iCalendar writes it.
  static std::string Day(int days) {
    std::time_t t = std::time(nullptr) + days * 86400;
    std::tm parts{};
    localtime_r(&t, &parts);
    char text[16];
    // Eight digits and the NUL fit in the 16 bytes.
    std::strftime(text, sizeof text, "%Y%m%d", &parts);
    return text;
  }
  std::string List() { return Admin({"calendar", "list", "anna"}).out; }
  // A server that answers every request with an iCalendar file of one event with that RRULE,
  // which the sync refuses with the rule's text in its error.
  static ScriptedServer::Handler ServingARule(const std::string& rule) {
    // The rule is captured by value because the handler is called after this function has
    // returned, when a reference to a temporary argument would dangle.
    return [rule](const ScriptedRequest&) {
      ScriptedAnswer a;
      a.body = ICalendar(
          {"BEGIN:VEVENT", "UID:a@x", "DTSTART:20270310T090000", "RRULE:" + rule, "END:VEVENT"});
      return a;
    };
  }

  // Held by pointer so that a test can stop the server midway with reset().
  std::unique_ptr<RadicaleServer> radicale_;
  std::string outputs_;  // everything the program printed, for the secrecy check
};

// Texts a server chose reach the terminal with their control characters shown, not obeyed.
TEST_F(SourceProgramTest, AServersTextsCannotDriveTheTerminal) {
  // The literal is split after \x9B because a hex escape takes in the hex digits that follow it,
  // and the 3 and 1 would become part of it.
  ScriptedServer server(
      ServingARule("FREQ=\x1B]0;owned\x07\x1B[2J\xC2\x9B"
                   "31m"));
  ASSERT_EQ(Admin({"calendar", "source", "set", "anna", server.base() + "/cal.ics", "--no-check"})
                .exit_code,
            0);
  ProgramResult sync = Admin({"calendar", "sync", "anna"});
  EXPECT_EQ(sync.exit_code, 1);
  ProgramResult show = Admin({"calendar", "source", "show", "anna"});
  // The same text takes two routes: straight from the failing sync, and later from the stored
  // error. ESC and BEL each become a question mark, so BEL followed by ESC gives two, while the
  // two bytes of U+009B are spelled out in hex.
  for (const std::string& printed : {sync.err, show.out}) {
    // The scan keeps no C0 control of a calendar's text; the terminal is shown the rest.
    EXPECT_THAT(printed, HasSubstr("FREQ=?]0;owned??[2J\\xC2\\x9B31m"));
    EXPECT_EQ(printed.find('\x1B'), std::string::npos);
    EXPECT_EQ(printed.find('\x07'), std::string::npos);
  }
}

// The JSON carries a source's texts, UTF-8 as the store keeps them, as they are: a JSON reader
// and a terminal see "Büro", with only the control characters escaped.
TEST_F(SourceProgramTest, TheJsonShowsTheTextsAsTheyAreWithControlsEscaped) {
  ScriptedServer server(
      ServingARule("FREQ=T\xC3\xA4glich\xC2\x9B"
                   "31m"));
  ASSERT_EQ(Admin({"calendar", "source", "set", "anna", server.base() + "/cal.ics", "--calendar",
                   "B\xC3\xBCro", "--no-check"})
                .exit_code,
            0);
  // The sync has to fail here, since its error is what carries the rule's text into the JSON.
  EXPECT_EQ(Admin({"calendar", "sync", "anna"}).exit_code, 1);
  ProgramResult json = Admin({"calendar", "source", "show", "anna", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"calendar\": \"B\xC3\xBCro\""));
  EXPECT_THAT(json.out, HasSubstr("FREQ=T\xC3\xA4glich\\u009b31m"));
}

TEST_F(SourceProgramTest, SetShowSyncAndRemove) {
  ProgramResult set = SetSource(kSourcePassword);
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("Found the CalDAV calendar"));
  EXPECT_THAT(set.out, HasSubstr("orva-admin calendar sync anna"));

  ProgramResult show = Admin({"calendar", "source", "show", "anna"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_THAT(show.out, HasSubstr("CalDAV calendar"));
  EXPECT_THAT(show.out, HasSubstr("********"));
  // Reading the calendar while setting the source does not count as a sync.
  EXPECT_THAT(show.out, HasSubstr("Last success: never"));

  ProgramResult sync = Admin({"calendar", "sync", "anna"});
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_THAT(sync.out, HasSubstr("anna: 1 added, 0 changed, 0 removed"));
  EXPECT_THAT(List(), HasSubstr("Standup"));

  // One event arrives and another goes between two syncs, so the next one has to both add and
  // remove.
  radicale_->Put("work", "b", SimpleEvent("b@x", Day(4) + "T090000", Day(4) + "T100000", "Review"));
  radicale_->Delete("work", "a");
  ASSERT_EQ(Admin({"calendar", "sync", "--all"}).exit_code, 0);
  EXPECT_THAT(List(), HasSubstr("Review"));
  EXPECT_THAT(List(), Not(HasSubstr("Standup")));
  // Nothing changed since the sync before, which must be reported as such and not as zero counts.
  EXPECT_THAT(Admin({"calendar", "sync", "anna"}).out, HasSubstr("anna: unchanged at the source."));

  ProgramResult json = Admin({"calendar", "source", "show", "anna", "--json"});
  EXPECT_THAT(json.out, HasSubstr("\"password\": \"********\""));
  EXPECT_THAT(json.out, HasSubstr("\"kind\": \"caldav\""));

  std::string ics = machine_.File("other.ics");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the import reads it.
  std::ofstream(ics) << SimpleEvent("c@x", Day(5) + "T090000", Day(5) + "T100000", "Imported");
  // A mailbox with a source refuses an import and names the source's URL. The same file is
  // accepted below once the source is removed.
  ProgramResult import = Admin({"calendar", "import", "anna", ics});
  EXPECT_EQ(import.exit_code, 1);
  EXPECT_THAT(import.err, HasSubstr(radicale_->CalendarUrl("work")));

  ASSERT_EQ(Admin({"calendar", "source", "remove", "anna"}).exit_code, 0);
  EXPECT_THAT(List(), HasSubstr("Review"));  // what was synced last stays
  EXPECT_EQ(Admin({"calendar", "import", "anna", ics}).exit_code, 0);
  EXPECT_EQ(Admin({"calendar", "source", "show", "anna"}).exit_code, 1);
}

// An event that the service's pages will leave out is counted by the sync that brings it.
TEST_F(SourceProgramTest, ASyncCountsTheEventsLeftOutOfTheComingDays) {
  // A rule that repeats each minute from the year 1 has a vast number of occurrences before today.
  // The event is still stored.
  radicale_->Put("work", "tick",
                 ICalendar({"BEGIN:VEVENT", "UID:tick@x", "DTSTAMP:20260101T000000Z",
                            "DTSTART:00010101T000000Z", "DURATION:PT1M", "RRULE:FREQ=MINUTELY",
                            "SUMMARY:Tick", "END:VEVENT"}));
  ASSERT_EQ(SetSource(kSourcePassword).exit_code, 0);
  ProgramResult sync = Admin({"calendar", "sync", "anna"});
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  // Two are added because SetUp already put Standup in the calendar; only Tick is left out.
  EXPECT_THAT(sync.out, HasSubstr("anna: 2 added, 0 changed, 0 removed (2 events written, 1 left "
                                  "out of the coming 365 days: orva-admin calendar list anna "
                                  "says why).\n"));
}

TEST_F(SourceProgramTest, AnUnreadableSourceIsRefusedUnlessTold) {
  // Without --no-check the source is read before it is stored, so the server's 401 stops the
  // command and the show below finds no source.
  ProgramResult refused = SetSource("wrong-password");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("401"));
  EXPECT_THAT(refused.err, HasSubstr("Nothing was stored"));
  EXPECT_EQ(Admin({"calendar", "source", "show", "anna"}).exit_code, 1);

  // Skipping the check stores the same wrong password, which moves the failure to the sync. One
  // sync has run by the time of the show, hence one failure in a row.
  ASSERT_EQ(SetSource("wrong-password", {"--no-check"}).exit_code, 0);
  ProgramResult sync = Admin({"calendar", "sync", "anna"});
  EXPECT_EQ(sync.exit_code, 1);
  EXPECT_THAT(sync.err, HasSubstr("401"));
  EXPECT_THAT(sync.err, HasSubstr("the calendar stays as it was"));
  ProgramResult show = Admin({"calendar", "source", "show", "anna"});
  EXPECT_THAT(show.out, HasSubstr("Last error:"));
  EXPECT_THAT(show.out, HasSubstr("(1 failed in a row)"));
}

// Each bad argument is refused with its reason, before anything reaches a server.
TEST_F(SourceProgramTest, RefusesWhatCannotBeASource) {
  // The arguments follow "calendar source set". The second must be the URL, because the loop uses
  // it as the trace.
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // The row for "nobody" passes --no-check so that the missing mailbox is the reason for the
  // refusal, not a host that cannot be reached. Names under .invalid are reserved and never
  // resolve.
  const std::vector<Case> cases = {
      {{"anna", "https://anna:pw@dav.invalid/"}, "--password-stdin"},
      {{"anna", "ftp://dav.invalid/cal.ics"}, "scheme \"ftp\""},
      {{"anna", "dav.invalid/cal.ics"}, "is no URL"},
      {{"anna", "https:///cal.ics"}, "names no host"},
      {{"anna", "https://dav.invalid/", "--every", "0"}, "--every takes 1 to"},
      {{"anna", "https://dav.invalid/", "--ca-file", "/nonexistent.pem"}, "cannot be read"},
      {{"nobody", "https://dav.invalid/", "--no-check"}, "there is no mailbox \"nobody\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"calendar", "source", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult result = Admin(args);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, HasSubstr(c.reason));
  }
  EXPECT_EQ(Admin({"calendar", "sync"}).exit_code,
            106);  // neither ALIAS nor --all: CLI11's usage error
}

// The source's password is in the store and nowhere else: no other file of the machine folder,
// no output, no event, no trace of a sync that failed.
TEST_F(SourceProgramTest, ThePasswordStaysInTheStore) {
  ASSERT_EQ(SetSource(kSourcePassword).exit_code, 0);
  ASSERT_EQ(Admin({"calendar", "sync", "anna"}).exit_code, 0);
  radicale_.reset();  // the server goes: the next sync fails and reports
  EXPECT_EQ(Admin({"calendar", "sync", "anna"}).exit_code, 1);
  // The results of these two runs are not looked at, because Admin has already added what they
  // print to outputs_, which is searched next.
  Admin({"calendar", "source", "show", "anna", "--json"});
  Admin({"events"});
  EXPECT_THAT(outputs_, Not(HasSubstr(kSourcePassword)));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.path())) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that also covers names such as store.db-wal.
    if (name.rfind("store.db", 0) == 0) continue;  // the store itself, with its WAL
    // Radicale was given this folder in SetUp and needs the password to check logons.
    if (entry.path().string().find("/radicale/") != std::string::npos)
      continue;  // the server's own
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(content, Not(HasSubstr(kSourcePassword))) << entry.path();
  }
  // The mask keeps the group and other bits alone: mode 0600 leaves none, while 0640 would leave
  // group read and fail.
  auto mode = std::filesystem::status(machine_.File("store.db")).permissions();
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

// Two syncs of one source never run at once, in any two processes: the second waits and says so.
TEST_F(SourceProgramTest, ASecondSyncWaitsForTheOneRunning) {
  // A file nginx sends slowly enough for the first sync to be still at it.
  NginxServer nginx(machine_.File("nginx"), "location = /slow.ics { limit_rate 40k; }");
  // An event takes about 147 bytes, so 2000 make some 290 kB, which at 40 kB a second keeps the
  // first sync busy for about seven seconds.
  std::string events;
  for (int i = 0; i < 2000; ++i)
    events += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "@x\r\nDTSTART:" + Day(2) +
              "T090000\r\nSUMMARY:Event " + std::to_string(i) +
              " with a long summary to make it "
              "bigger than a few lines of text\r\nEND:VEVENT\r\n";
  nginx.WriteFile("slow.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//EN\r\n" + events +
                                  "END:VCALENDAR\r\n");
  ASSERT_EQ(Admin({"calendar", "source", "set", "anna", nginx.base() + "/slow.ics", "--no-check"})
                .exit_code,
            0);
  // Started as a child because Admin returns only after its program has ended, and the two syncs
  // must overlap.
  ChildProcess first({BuiltProgram("bin/orva-admin"), "calendar", "sync", "anna"},
                     machine_.File("first.out"));
  // The lock file is the sign that the first sync has got under way; starting the second earlier
  // could let it go first.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(machine_.File("source-1.lock")); },
                        std::chrono::seconds(20)));
  // Leaves a margin after the file appears, short against the seconds the download takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ProgramResult second = Admin({"calendar", "sync", "anna"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(second.err, HasSubstr("A sync of anna is running elsewhere; waiting for it to end."));
  EXPECT_THAT(second.out, HasSubstr("anna: unchanged at the source."));  // the first stored it all
  // Waiting comes before reading the exit code and the output file, which are final only once the
  // child has ended.
  EXPECT_TRUE(first.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(first.exit_code(), 0) << ReadTextFile(machine_.File("first.out"));
  EXPECT_THAT(ReadTextFile(machine_.File("first.out")), HasSubstr("anna: 1 added"));
}

TEST_F(SourceProgramTest, APassThroughSourceHoldsNoCredentialsAndTheServiceSyncsIt) {
  // No user or password is given, so SetSource, which passes both, cannot be used here.
  ProgramResult set = Admin(
      {"calendar", "source", "set", "anna", radicale_->CalendarUrl("work"), "--pass-through"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("with its user's own name and password"));
  ProgramResult show = Admin({"calendar", "source", "show", "anna"});
  EXPECT_THAT(show.out, HasSubstr("Password:     pass-through"));
  EXPECT_THAT(show.out, HasSubstr("Every:        when its user opens a page"));
  EXPECT_THAT(Admin({"calendar", "source", "show", "anna", "--json"}).out,
              HasSubstr("\"password\": \"pass-through\", \"everyMinutes\": 15"));

  // Asking for this mailbox by name is an error, as there is no password to sync with. With --all
  // it is only reported and the exit code stays 0, so such a mailbox does not fail a run over all
  // the others.
  ProgramResult sync = Admin({"calendar", "sync", "anna"});
  EXPECT_EQ(sync.exit_code, 1);
  EXPECT_THAT(sync.err, HasSubstr("its user's own password, which Orva keeps nowhere"));
  sync = Admin({"calendar", "sync", "--all"});
  EXPECT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_THAT(sync.out, HasSubstr("anna: pass-through, synced when its user opens a page."));

  // Credentials and the pass-through exclude each other.
  ProgramResult both = Admin({"calendar", "source", "set", "anna", radicale_->CalendarUrl("work"),
                              "--pass-through", "--user", "anna"});
  // The exact code is left open; the message is what shows that the two options clash.
  EXPECT_NE(both.exit_code, 0);
  EXPECT_THAT(both.err, HasSubstr("excludes"));
}

TEST_F(SourceProgramTest, TheDefaultSourceIsSetShownAndRemoved) {
  // The test starts without a default source, and both showing and removing one must then fail.
  ProgramResult none = Admin({"calendar", "source", "default", "show"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(none.err, HasSubstr("there is no default source"));
  EXPECT_EQ(Admin({"calendar", "source", "default", "remove"}).exit_code, 1);

  // The last URL has its %u in the user part, before the @, where a placeholder is refused just
  // like a fixed name. In the path it is accepted, as the set below shows.
  const struct {
    const char* url;
    const char* error;
  } refused[] = {
      {"dav.example.org/%u/", "is no URL"},
      {"ftp://dav.example.org/%u/", "is not http, https or webcal"},
      {"https://%u@dav.example.org/", "holds a user name or password"},
  };
  for (const auto& r : refused) {
    ProgramResult bad = Admin({"calendar", "source", "default", "set", r.url});
    EXPECT_EQ(bad.exit_code, 1) << r.url;
    EXPECT_THAT(bad.err, HasSubstr(r.error)) << r.url;
  }
  EXPECT_THAT(Admin({"calendar", "source", "default", "set", "https://d/%u/", "--ca-file",
                     machine_.File("missing.pem")})
                  .err,
              HasSubstr("cannot be read"));

  ProgramResult set =
      Admin({"calendar", "source", "default", "set", "https://dav.example.org/cal/%u/"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("%u is the name the user logs on with"));
  EXPECT_THAT(Admin({"calendar", "source", "default", "show"}).out,
              HasSubstr("URL:          https://dav.example.org/cal/%u/"));
  // The whole output is compared, so the order of the keys, the spacing and the final newline are
  // fixed too. The URL keeps its %u unfilled.
  EXPECT_EQ(Admin({"calendar", "source", "default", "show", "--json"}).out,
            "{\"url\": \"https://dav.example.org/cal/%u/\", \"caFile\": \"\", "
            "\"password\": \"pass-through\"}\n");
  ProgramResult removed = Admin({"calendar", "source", "default", "remove"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  // The mailbox anna exists but was never synced or given a source in this test, and the count of
  // followers is 0.
  EXPECT_THAT(removed.out, HasSubstr("the 0 mailboxes that followed it"));
  EXPECT_EQ(Admin({"calendar", "source", "default", "show"}).exit_code, 1);
}

}  // namespace
}  // namespace orva::testing
