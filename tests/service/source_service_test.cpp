// The running service and calendar sources: a mailbox whose calendar follows a Radicale or a
// Xandikos calendar shows, through the service's pages, what the server holds, synced by the
// service on its own at start and by orva-admin while the service runs; a failing source is
// reported once per streak.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/calendar_servers.h"
#include "support/http_client.h"
#include "support/machine_folder.h"
#include "support/orva_service.h"
#include "support/run_program.h"
#include "support/scripted_server.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kPhonePassword = "Phone-Pw1";

class SourceServiceTest : public MachineTest {
 protected:
  void SetUpWith(const std::string& server) {
    if (server == "radicale") {
      server_ = std::make_unique<RadicaleServer>(machine_.File("radicale"), "anna", "Dav-Secret-9");
      server_->MakeCalendar("work", "Work");
      calendar_ = "work";
    } else {
      server_ = std::make_unique<XandikosServer>(machine_.File("xandikos"));
      calendar_ = "calendar";
    }
    ASSERT_FALSE(HasFailure());
    server_->Put(calendar_, "a", Event("a", 2, "Standup"));
    ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
    ASSERT_NO_FATAL_FAILURE(
        Admin({"account", "add", "anna", "--password-stdin"}, std::string(kPhonePassword) + "\n"));
    ASSERT_NO_FATAL_FAILURE(Admin({"mailbox", "add", "anna", "--account", "anna"}));
    ASSERT_NO_FATAL_FAILURE(InstallOrva(machine_));
  }
  void TearDown() override { StopOrva(orva_); }

  void FollowServer(const std::string& password) {
    std::vector<std::string> args{
        "calendar", "source", "set", "anna", server_->CalendarUrl(calendar_), "--no-check"};
    if (!server_->user().empty())
      args.insert(args.end(), {"--user", server_->user(), "--password-stdin"});
    ASSERT_NO_FATAL_FAILURE(Admin(args, password + "\n"));
  }
  static std::string Event(const std::string& uid, int day, const std::string& summary) {
    return SimpleEvent(uid + "@service.invalid", LocalDate(day) + "T090000",
                       LocalDate(day) + "T100000", summary);
  }
  // The list page as a phone gets it.
  std::string ListPage() {
    return Fetch(port_, std::string("GET /?U=anna&P=") + kPhonePassword + " HTTP/1.0\r\n\r\n");
  }
  std::string Events() {
    return RunProgram({BuiltProgram("bin/orva-admin"), "events", "--source", "Orva"}).out;
  }

  std::unique_ptr<CalDavServer> server_;
  std::string calendar_;
  std::unique_ptr<ChildProcess> orva_;
  int port_ = 0;
};

class EveryServerTest : public SourceServiceTest,
                        public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { SetUpWith(GetParam()); }
};

TEST_P(EveryServerTest, PagesShowWhatTheServerHolds) {
  ASSERT_NO_FATAL_FAILURE(FollowServer(server_->password()));
  orva_ = StartOrvaOnAFreePort(machine_, port_);
  ASSERT_TRUE(orva_);
  // The service syncs a source that was never synced as soon as it runs.
  EXPECT_TRUE(WaitUntil([&] { return ListPage().find("Standup") != std::string::npos; }, 60s))
      << ListPage() << ReadTextFile(machine_.File("orva.trace"));

  server_->Put(calendar_, "b", Event("b", 3, "Review"));
  server_->Delete(calendar_, "a");
  ASSERT_NO_FATAL_FAILURE(Admin({"calendar", "sync", "anna"}));
  std::string page = ListPage();
  EXPECT_THAT(page, HasSubstr("Review"));
  EXPECT_THAT(page, Not(HasSubstr("Standup")));
  EXPECT_THAT(ReadTextFile(machine_.File("orva.trace")),
              HasSubstr("Calendar source of anna: 1 added"));
}

INSTANTIATE_TEST_SUITE_P(Servers, EveryServerTest, ::testing::Values("radicale", "xandikos"));

TEST_F(SourceServiceTest, AFailingSourceIsReportedOncePerStreak) {
  ASSERT_NO_FATAL_FAILURE(SetUpWith("radicale"));
  ASSERT_NO_FATAL_FAILURE(FollowServer("wrong"));
  orva_ = StartOrvaOnAFreePort(machine_, port_);
  ASSERT_TRUE(orva_);
  EXPECT_TRUE(WaitUntil(
      [&] { return Events().find("could not be synchronised") != std::string::npos; }, 60s));
  // A sync by hand fails again: the streak goes on, with no second warning.
  ProgramResult again = RunProgram({BuiltProgram("bin/orva-admin"), "calendar", "sync", "anna"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(ListPage(), HasSubstr("no appointments"));  // the service answers all the same
  std::string events = Events();
  std::size_t first = events.find("could not be synchronised");
  EXPECT_EQ(events.find("could not be synchronised", first + 1), std::string::npos) << events;
  EXPECT_THAT(events, HasSubstr("401"));
  EXPECT_THAT(ReadTextFile(machine_.File("orva.trace")), HasSubstr("sync failed"));
}

// A stop in the middle of a sync that computes (events whose rules take long to walk) ends the
// service promptly, and the interrupted sync is no failure of the source.
TEST(SourceServiceStopTest, AStopEndsASyncThatComputes) {
  MachineFolder machine;
  std::string events;
  for (int i = 0; i < 40; ++i)
    events += "BEGIN:VEVENT\r\nUID:leap" + std::to_string(i) +
              "@x\r\nDTSTART:20280229T090000\r\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29;"
              "COUNT=40\r\nSUMMARY:Leap day\r\nEND:VEVENT\r\n";
  std::atomic<bool> fetched{false};
  ScriptedServer server([&](const ScriptedRequest&) {
    ScriptedAnswer a;
    a.body =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + events + "END:VCALENDAR\r\n";
    fetched = true;
    return a;
  });
  ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
  ASSERT_NO_FATAL_FAILURE(
      Admin({"account", "add", "anna", "--password-stdin"}, std::string(kPhonePassword) + "\n"));
  ASSERT_NO_FATAL_FAILURE(Admin({"mailbox", "add", "anna", "--account", "anna"}));
  ASSERT_NO_FATAL_FAILURE(InstallOrva(machine));
  ASSERT_NO_FATAL_FAILURE(
      Admin({"calendar", "source", "set", "anna", server.base() + "/leap.ics", "--no-check"}));
  int port = 0;
  std::unique_ptr<ChildProcess> orva = StartOrvaOnAFreePort(machine, port);
  ASSERT_TRUE(orva);
  ASSERT_TRUE(WaitUntil([&] { return fetched.load(); }, 60s));
  std::this_thread::sleep_for(1s);  // into the work on what it fetched
  StopOrva(orva);
  ProgramResult show =
      RunProgram({BuiltProgram("bin/orva-admin"), "calendar", "source", "show", "anna"});
  EXPECT_THAT(show.out, Not(HasSubstr("failed in a row"))) << show.out;
  EXPECT_THAT(show.out, HasSubstr("Last attempt: never")) << show.out;
}

}  // namespace
}  // namespace orva::testing
