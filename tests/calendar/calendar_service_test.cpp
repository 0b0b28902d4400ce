// The running service's calendar pages of several mailboxes at once: a mailbox whose events have
// rules that cost libical dearly gets its pages within the time a window may take, with the
// events left out traced, and holds up no page of another mailbox meanwhile.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/machine_folder.h"
#include "support/orva_service.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kPassword = "Phone-Pw1";
constexpr int kCostlyEvents = 200;

class CalendarServiceTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
    for (const char* alias : {"anna", "hank"}) {
      ASSERT_NO_FATAL_FAILURE(
          Admin({"account", "add", alias, "--password-stdin"}, std::string(kPassword) + "\n"));
      ASSERT_NO_FATAL_FAILURE(Admin({"mailbox", "add", alias, "--account", alias}));
    }
    ASSERT_NO_FATAL_FAILURE(InstallOrva(machine_));
  }
  void TearDown() override { StopOrva(orva_); }

  void Import(const std::string& alias, const std::string& events) {
    std::string file = machine_.File(alias + ".ics");
    std::ofstream(file, std::ios::binary)
        << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
        << events << "END:VCALENDAR\r\n";
    ASSERT_NO_FATAL_FAILURE(Admin({"calendar", "import", alias, file}));
  }
  static std::string Event(const std::string& uid, const std::string& start,
                           const std::string& lines) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + start + "\r\nDURATION:PT1H\r\n" + lines +
           "END:VEVENT\r\n";
  }
  // The list page as a phone gets it.
  std::string ListPage(const std::string& alias) {
    return Fetch(port_, "GET /?U=" + alias + "&P=" + kPassword + " HTTP/1.0\r\n\r\n");
  }
  std::string Traced() { return ReadTextFile(machine_.File("orva.trace")); }

  std::unique_ptr<ChildProcess> orva_;
  int port_ = 0;
};

TEST_F(CalendarServiceTest, AMailboxOfCostlyRulesHoldsUpNoOtherMailboxsPage) {
  ASSERT_NO_FATAL_FAILURE(
      Import("anna", Event("standup", LocalDate(2) + "T090000", "SUMMARY:Standup\r\n")));
  // Rules that libical tests for every month up to the year 20000, or every second of a day,
  // before it finds that they never match: each costs a large part of a second. Their DTSTART
  // (always an instance) comes after the ordinary event, which leads the first page.
  std::string costly = Event("visible", LocalDate(1) + "T090000", "SUMMARY:Visible\r\n");
  for (int i = 0; i < kCostlyEvents; ++i) {
    std::string rule =
        i % 2 ? "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30"
              : "FREQ=SECONDLY;UNTIL=" + LocalDate(3) + "T000000;BYMONTH=2;BYMONTHDAY=30";
    costly += Event(fmt::format("costly-{:03}", i), LocalDate(2) + "T000000",
                    "RRULE:" + rule + "\r\nSUMMARY:Never\r\n");
  }
  ASSERT_NO_FATAL_FAILURE(Import("hank", costly));
  orva_ = StartOrvaOnAFreePort(machine_, port_);
  ASSERT_TRUE(orva_);

  auto hank = std::async(std::launch::async, [&] { return ListPage("hank"); });
  // Hank's window is made once his logon is through; Anna's page is asked for meanwhile.
  EXPECT_TRUE(
      WaitUntil([&] { return Traced().find("Logon succesfull: hank") != std::string::npos; }, 30s));
  std::string anna_page = ListPage("anna");
  std::string hank_page = hank.get();
  EXPECT_THAT(anna_page, HasSubstr("Standup"));
  EXPECT_THAT(hank_page, HasSubstr("Visible"));

  EXPECT_THAT(ListPage("hank"), HasSubstr("Visible"));

  // The events left out are traced, with the reason, once for the window. The trace is whole
  // once the service has stopped.
  StopOrva(orva_);
  std::string traced = Traced();
  EXPECT_THAT(traced, HasSubstr(" events left out of the window\r\n\tcostly-"));
  EXPECT_THAT(traced, HasSubstr("; left out\r\n"));
  std::size_t first = traced.find("Calendar of hank: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(traced.find("Calendar of hank: ", first + 1), std::string::npos);
  EXPECT_EQ(traced.find("Calendar of anna: "), std::string::npos);
}

}  // namespace
}  // namespace orva::testing
