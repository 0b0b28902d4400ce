#include "calendar/wc_calendar.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "calendar/wml_deck.h"
#include "deck_test_support.h"
#include "support/run_program.h"
#include "exchange/information_store.h"
#include "logging/appl_log.h"
#include "rtl/sysutils.h"
#include "win32/eventlog.h"

namespace orva::calendar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A mailbox "anna" whose calendar holds the events a test gives, days counted from today, in
// UTC, with the date and time pictures "yyyy-mm-dd" and "hh:nn".
class TWCCalendarTest : public testing::ConfiguredTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    {
      rtl::TRegistry registry;
      registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
      ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
      registry.WriteString("DateFormat", "yyyy-mm-dd");
      registry.WriteString("TimeFormat", "hh:nn");
    }
    Configure(0);
    exchange::InformationStore::AddMailbox("anna", "Anna", std::string("\x01", 1));
    session_.Logon(std::nullopt, std::nullopt, false, true, 0, true, "127.0.0.1\r\nanna");
  }

  // DTSTART/DTEND lines of an event on today + day, from hour to hour + 1 (all day when hour < 0).
  static std::string Event(const std::string& uid, int day, int hour, const std::string& summary) {
    int y, m, d;
    common::DecodeDate(rtl::Date() + day, y, m, d);
    std::string date = fmt::format("{:04}{:02}{:02}", y, m, d);
    std::string times = hour < 0 ? fmt::format("DTSTART;VALUE=DATE:{}\n", date)
                                 : fmt::format("DTSTART:{}T{:02}0000\nDTEND:{}T{:02}0000\n", date, hour, date, hour + 1);
    return "BEGIN:VEVENT\nUID:" + uid + "\n" + times + "SUMMARY:" + summary + "\nLOCATION:Room 4\n" +
           "DESCRIPTION:Bring the numbers\nEND:VEVENT\n";
  }
  static void Load(const std::string& events) {
    exchange::InformationStore::ImportCalendar("anna", "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//t//EN\n" + events + "END:VCALENDAR\n", "t.ics");
  }
  static std::string Day(int day) { return rtl::FormatDateTime("yyyy-mm-dd", rtl::Date() + day); }

  TWCCalendar Calendar(const std::string& item, std::int32_t max_pdu = 4000, const std::string& password = "secret") {
    return TWCCalendar(session_, "anna", password, item, max_pdu);
  }
  static std::string Line(int n, const std::string& text, const std::string& password = "secret") {
    return "<a href=\"?U=anna&amp;P=" + password + "&amp;E=CO&amp;X=" + std::to_string(n) + "\">" + text + "</a><br/>";
  }

  exchange::cdo::Session session_;
};

TEST_F(TWCCalendarTest, AnEmptyWindowHasNoAppointmentsAndNoLinks) {
  Load(Event("past", -2, 9, "Gone"));
  EXPECT_EQ(Calendar("0").GetAppointmentList(), "no appointments");
  EXPECT_EQ(Calendar("0").GetAppointment(), "no appointments");
}

TEST_F(TWCCalendarTest, TheListGroupsLinesUnderTheirDayAndCutsSubjects) {
  Load(Event("a", 0, 9, "Budget review meeting") + Event("b", 0, 11, "Lunch") + Event("c", 0, -1, "Company holiday party") +
       Event("d", 1, 8, "A&B <talk>"));
  EXPECT_EQ(Calendar("0").GetAppointmentList(),
            "** " + Day(0) + " **<br/>" + Line(0, "--:-- Company holi") + Line(1, "09:00 Budget revie") +
                Line(2, "11:00 Lunch") + "** " + Day(1) + " **<br/>" + Line(3, "08:00 A&#38;B &#60;talk&#62;"));
}

TEST_F(TWCCalendarTest, PagesEndWhereTheBudgetEndsAndLinkBothWays) {
  Load(Event("a", 2, 8, "One") + Event("b", 2, 9, "Two") + Event("c", 2, 10, "Three") + Event("d", 2, 11, "Four"));
  std::string header = "** " + Day(2) + " **<br/>";
  auto line = Line(0, "08:00 One").size();
  // Room for the header and two lines, not three.
  auto budget = static_cast<std::int32_t>(header.size() + 3 * line);
  std::int32_t max_pdu = budget + 346 + 2 * (1 + 6 + 4 + 53);
  EXPECT_EQ(Calendar("0", max_pdu).PageBudget(2, 0), budget);

  std::string first = Calendar("0", max_pdu).GetAppointmentList();
  EXPECT_EQ(first, header + Line(0, "08:00 One") + Line(1, "09:00 Two") +
                       " <a href=\"?U=anna&amp;P=secret&amp;E=CA&amp;X=2\">&gt;&gt;</a>");
  std::string second = Calendar("2", max_pdu).GetAppointmentList();
  EXPECT_EQ(second, header + Line(2, "10:00 Three") + Line(3, "11:00 Four") +
                        "<a href=\"?U=anna&amp;P=secret&amp;E=CA&amp;X=0\">&lt;&lt;</a>");
}

// A packet too small for even one line: each page still shows one appointment under its date,
// its line cut to the room left (down to its time), and the links move one appointment on and
// back, so the phone never loops on one page. Packet sizes a header may carry, however odd, are
// taken into range before the budget is reckoned.
TEST_F(TWCCalendarTest, APacketTooSmallForOneLineShowsOneAppointmentPerPage) {
  Load(Event("a", 2, 8, "Budget review meeting") + Event("b", 2, 9, "Lunch") + Event("c", 3, 10, "Retro"));
  auto list_link = [](int n, const char* text) {
    return "<a href=\"?U=anna&amp;P=secret&amp;E=CA&amp;X=" + std::to_string(n) + "\">" + text + "</a>";
  };
  std::string header = "** " + Day(2) + " **<br/>";
  // The budget's room for the cut line: just short of one more subject character.
  std::int32_t fits_bud = static_cast<std::int32_t>(header.size() + Line(0, "08:00 Bud").size()) + 1 + 346 + 2 * 64;
  // Each line keeps the first `kept` characters of its subject (the three subjects are long enough).
  auto cut = [](int n, const char* time, const std::string& subject, std::size_t kept) {
    return Line(n, kept == 0 ? std::string(time) : std::string(time) + " " + subject.substr(0, kept));
  };
  struct Case {
    const char* why;
    std::int32_t max_pdu;
    std::size_t kept;
  } cases[] = {
      {"room for three characters of the subject", fits_bud, 3},
      {"room for nothing: the time alone", 400, 0},
      {"below the framing", 200, 0},
      {"no packet at all", 0, 0},
      {"negative", -1, 0},
      {"the most negative, which once overflowed the budget", std::numeric_limits<std::int32_t>::min(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_LE(Calendar("0", c.max_pdu).PageBudget(2, 0), fits_bud - 346 - 2 * 64);
    EXPECT_EQ(Calendar("0", c.max_pdu).GetAppointmentList(),
              header + cut(0, "08:00", "Budget review meeting", c.kept) + " " + list_link(1, "&gt;&gt;"));
    EXPECT_EQ(Calendar("1", c.max_pdu).GetAppointmentList(),
              header + cut(1, "09:00", "Lunch", c.kept) + list_link(0, "&lt;&lt;") + " " + list_link(2, "&gt;&gt;"));
    EXPECT_EQ(Calendar("2", c.max_pdu).GetAppointmentList(),
              "** " + Day(3) + " **<br/>" + cut(2, "10:00", "Retro", c.kept) + list_link(1, "&lt;&lt;"));
  }
  // The largest packet size is a budget, not an overflow: everything fits.
  EXPECT_EQ(Calendar("0", std::numeric_limits<std::int32_t>::max()).GetAppointmentList(),
            header + Line(0, "08:00 Budget revie") + Line(1, "09:00 Lunch") + "** " + Day(3) + " **<br/>" +
                Line(2, "10:00 Retro"));
}

TEST_F(TWCCalendarTest, TheBudgetCountsTheLinksAsTheyStand) {
  EXPECT_EQ(Calendar("0", 1000, "secret").PageBudget(2, 0), 1000 - 346 - 2 * 64);
  // A password with characters that need escaping in a link: counted escaped.
  EXPECT_EQ(Calendar("0", 1000, "s&c$").PageBudget(2, 0), 1000 - 346 - 2 * (1 + 9 + 4 + 53));  // "s&amp;c$$"
}

TEST_F(TWCCalendarTest, LinksCarryMailboxAndPasswordSafely) {
  Load(Event("a", 0, 9, "Budget"));
  std::string page = Calendar("0", 4000, "p&w\"<$").GetAppointmentList();
  EXPECT_THAT(page, HasSubstr("P=p&amp;w&quot;&lt;$$&amp;E=CO"));
  EXPECT_EQ(LinkValue("plain"), "plain");
}

TEST_F(TWCCalendarTest, TheDetailViewShowsOneAppointmentWithItsNeighbours) {
  Load(Event("a", 0, 9, "Budget & plan") + Event("b", 1, 10, "Review") + Event("c", 2, -1, "Holiday"));
  EXPECT_EQ(Calendar("1").GetAppointment(),
            "|-&#62; " + Day(1) + " 10:00<br/>-&#62;| " + Day(1) + " 11:00<br/>Subject:<br/>Review<br/>"
            "Location:<br/>Room 4<br/>Text:<br/>Bring the numbers<br/>"
            "<a href=\"?U=anna&amp;P=secret&amp;E=CO&amp;X=0\">&lt;&lt;</a> "
            "<a href=\"?U=anna&amp;P=secret&amp;E=CO&amp;X=2\">&gt;&gt;</a> "
            "<a href=\"?U=anna&amp;P=secret&amp;E=CA&amp;X=1\">CAL</a>");
  std::string last = Calendar("2").GetAppointment();
  EXPECT_THAT(last, HasSubstr("|-&#62; " + Day(2) + " --:--<br/>Subject:<br/>Holiday<br/>"));
  EXPECT_THAT(last, Not(HasSubstr("&gt;&gt;")));
  EXPECT_THAT(last, HasSubstr("&lt;&lt;</a> <a href=\"?U=anna&amp;P=secret&amp;E=CA&amp;X=2\">CAL</a>"));
  EXPECT_THAT(Calendar("0").GetAppointment(), HasSubstr("Subject:<br/>Budget &#38; plan<br/>"));
}

TEST_F(TWCCalendarTest, ACutCountsTheTextBeforeItIsEscaped) {
  Load(Event("a", 0, 9, "A&B"));
  auto calendar = Calendar("0", 0);
  std::int32_t budget = calendar.PageBudget(3, 0);
  std::string times = "|-&#62; " + Day(0) + " 09:00<br/>-&#62;| " + Day(0) + " 10:00<br/>";
  // Room for exactly two characters of the subject: "A&" escaped after the cut.
  std::int32_t max_pdu = static_cast<std::int32_t>(times.size()) + 8 + 2 - budget;
  EXPECT_THAT(Calendar("0", max_pdu).GetAppointment(), HasSubstr("Subject:<br/>A&#38;<br/>"));
}

TEST_F(TWCCalendarTest, AnItemThatIsNoNumberIsWarnedAboutAndShowsTheFirst) {
  logging::EventLog = std::make_unique<logging::TWCEventLog>("", "Orva");
  Load(Event("a", 0, 9, "First") + Event("b", 1, 9, "Second"));
  EXPECT_THAT(Calendar("abc").GetAppointment(), HasSubstr("Subject:<br/>First<br/>"));
  EXPECT_EQ(Calendar("-3").ItemNumber(), 0);
  EXPECT_EQ(Calendar("x1").ItemNumber(), 1);
  EXPECT_EQ(Calendar("X1").ItemNumber(), 0);  // a capital X leads no hexadecimal digits
  win32::EventLogQuery query;
  query.event_id = 200;
  auto events = win32::ReadEventLog(query);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, win32::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(events[1].strings, (std::vector<std::string>{"CalendarItem abc", "Mailbox anna"}));
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"CalendarItem X1", "Mailbox anna"}));
  logging::EventLog.reset();
}

// The calendar pages as a real WAP toolchain sees them: valid WML 1.1, and compiled as a gateway does.
TEST_F(TWCCalendarTest, ThePagesAreValidWmlAndCompile) {
  std::string catalog = std::string(ORVA_SHARED_DIR) + "/wml11/catalog.xml";
  struct stat st {};
  if (stat(catalog.c_str(), &st) != 0) GTEST_SKIP() << "no WML 1.1 DTD at " << catalog;
  Load(Event("a", 0, 9, "Cost $5 & \"more\" <x>") + Event("b", 1, -1, "Holiday") + Event("c", 2, 10, "Review"));
  for (const std::string& page : {Calendar("0", 4000, "p&w$").GetAppointmentList(), Calendar("1", 4000, "p&w$").GetAppointment(),
                                  Calendar("0").GetAppointment()}) {
    std::string deck = machine_.File("page.wml");
    std::ofstream(deck, std::ios::binary) << ComposeResponse(page).substr(kHttpHeaderAllowance);
    auto lint = orva::testing::RunProgram({"xmllint", "--noout", "--nonet", "--valid", deck},
                                          {.stdin_text = {}, .environment = {"XML_CATALOG_FILES=" + catalog}, .prefix = {}});
    EXPECT_EQ(lint.exit_code, 0) << lint.err << page;
    auto compile = orva::testing::RunProgram({"xml2wbxml", "-k", "-v", "1.1", "-o", machine_.File("page.wmlc"), deck});
    EXPECT_EQ(compile.exit_code, 0) << compile.err << page;
  }
}

}  // namespace
}  // namespace orva::calendar
