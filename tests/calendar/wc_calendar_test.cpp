#include "calendar/wc_calendar.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>

#include "calendar/wml_deck.h"
#include "deck_test_support.h"
#include "exchange/information_store.h"
#include "logging/appl_log.h"
#include "rtl/sysutils.h"
#include "support/run_program.h"
#include "win32/eventlog.h"

namespace orva::calendar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The calendar of the page tests: lines of many lengths, subjects that grow when escaped, an
// all-day event (hour -1), three days; in the order the views show them.
struct Appointment {
  int day;
  int hour;
  std::string subject;
};
const Appointment kAppointments[] = {
    {2, 8, "One"},    {2, 9, "Budget review meeting"},  {2, 10, "A&B <talk> & \"more\""},
    {2, 11, "Two"},   {3, -1, "Company holiday party"}, {3, 9, "Cost $5"},
    {4, 14, "Retro"},
};
constexpr auto kAppointmentCount = static_cast<std::int32_t>(std::size(kAppointments));

// Packet sizes: none, odd ones a header may carry, and the largest; then every size from too
// small for one line to room for several, so that pages end at every offset of a line.
std::vector<std::int32_t> PacketSizes() {
  std::vector<std::int32_t> sizes = {
      std::numeric_limits<std::int32_t>::min(), -1, 0, 200, 1000, 4000,
      std::numeric_limits<std::int32_t>::max()};
  for (std::int32_t size = 500; size <= 800; ++size) sizes.push_back(size);
  return sizes;
}

// One list page taken apart: the date headers and lines before the links, each line's
// appointment and text, and where "<<" and ">>" lead.
struct ListPage {
  struct Line {
    std::int32_t number;
    std::string text;
    std::string markup;
  };
  std::string page;
  std::string lines;
  std::vector<Line> shown;
  std::optional<std::int32_t> previous, next;
};

ListPage ParseListPage(const std::string& page) {
  static const std::regex anchor(
      R"re(<a href="\?U=[^"]*&amp;E=(C[AO])&amp;X=(\d+)">([^<]*)</a>(<br/>)?)re");
  ListPage parsed{page, page, {}, {}, {}};
  bool at_links = false;
  for (std::sregex_iterator it(page.begin(), page.end(), anchor), end; it != end; ++it) {
    const std::smatch& m = *it;
    std::int32_t number = std::stoi(m[2]);
    if (m[1] == "CO") {
      parsed.shown.push_back({number, m[3], m[0]});
      continue;
    }
    if (!at_links) {
      parsed.lines = page.substr(0, static_cast<std::size_t>(m.position(0)));
      if (!parsed.lines.empty() && parsed.lines.back() == ' ') parsed.lines.pop_back();
      at_links = true;
    }
    (m[3] == "&lt;&lt;" ? parsed.previous : parsed.next) = number;
  }
  return parsed;
}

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
                                 : fmt::format("DTSTART:{}T{:02}0000\nDTEND:{}T{:02}0000\n", date,
                                               hour, date, hour + 1);
    return "BEGIN:VEVENT\nUID:" + uid + "\n" + times + "SUMMARY:" + summary +
           "\nLOCATION:Room 4\n" + "DESCRIPTION:Bring the numbers\nEND:VEVENT\n";
  }
  static void Load(const std::string& events) {
    exchange::InformationStore::ImportCalendar(
        "anna", "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//t//EN\n" + events + "END:VCALENDAR\n",
        "t.ics");
  }
  static std::string Day(int day) { return rtl::FormatDateTime("yyyy-mm-dd", rtl::Date() + day); }

  TWCCalendar Calendar(const std::string& item, std::int32_t max_pdu = 4000,
                       const std::string& password = "secret") {
    return TWCCalendar(session_, "anna", password, item, max_pdu);
  }
  static std::string Line(int n, const std::string& text, const std::string& password = "secret") {
    return "<a href=\"?U=anna&amp;P=" + password + "&amp;E=CO&amp;X=" + std::to_string(n) + "\">" +
           text + "</a><br/>";
  }

  static void LoadPageCalendar() {
    std::string events;
    for (std::size_t i = 0; i < std::size(kAppointments); ++i) {
      const auto& a = kAppointments[i];
      events += Event(std::to_string(i), a.day, a.hour, a.subject);
    }
    Load(events);
  }

  // Every list page from the first, following ">>"; a link that does not lead on ends the walk.
  std::vector<ListPage> WalkList(std::int32_t max_pdu, const std::string& password) {
    std::vector<ListPage> pages;
    std::int32_t start = 0;
    for (;;) {
      pages.push_back(
          ParseListPage(Calendar(std::to_string(start), max_pdu, password).GetAppointmentList()));
      const auto& next = pages.back().next;
      if (!next) return pages;
      if (*next <= start) {
        ADD_FAILURE() << "\">>\" on the page of " << start << " leads to " << *next;
        return pages;
      }
      start = *next;
    }
  }

  exchange::cdo::Session session_;
};

TEST_F(TWCCalendarTest, AnEmptyWindowHasNoAppointmentsAndNoLinks) {
  Load(Event("past", -2, 9, "Gone"));
  EXPECT_EQ(Calendar("0").GetAppointmentList(), "no appointments");
  EXPECT_EQ(Calendar("0").GetAppointment(), "no appointments");
}

TEST_F(TWCCalendarTest, TheListGroupsLinesUnderTheirDayAndCutsSubjects) {
  Load(Event("a", 0, 9, "Budget review meeting") + Event("b", 0, 11, "Lunch") +
       Event("c", 0, -1, "Company holiday party") + Event("d", 1, 8, "A&B <talk>"));
  EXPECT_EQ(Calendar("0").GetAppointmentList(),
            "** " + Day(0) + " **<br/>" + Line(0, "--:-- Company holi") +
                Line(1, "09:00 Budget revie") + Line(2, "11:00 Lunch") + "** " + Day(1) +
                " **<br/>" + Line(3, "08:00 A&#38;B &#60;talk&#62;"));
}

// Every list page, walked with its links over the table of packet sizes, fits the packet with its
// framing; only a packet too small for one line is exceeded, by a page of one appointment cut to
// its time. The pages show every appointment once and in order, each line whole or, alone on its
// page, cut before its text is escaped; a page ends only where the next line would pass its
// budget; "<<" leads back and never to the page itself. A password whose link text is escaped
// (p&amp;w&quot;&lt;$$) is counted as it stands: counted raw, pages would pass the packet.
TEST_F(TWCCalendarTest, EveryListPageFitsThePacketAndTheLinksWalkEveryAppointment) {
  Configure(0, "iso-8859-1", "Orvandel Termine");  // as long as the framing allows for
  LoadPageCalendar();
  for (const std::string password : {"secret", "p&w\"<$"}) {
    // The lines whole, all on the one page of the largest packet.
    std::vector<ListPage> whole = WalkList(std::numeric_limits<std::int32_t>::max(), password);
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_EQ(whole[0].shown.size(), std::size(kAppointments));
    for (std::int32_t max_pdu : PacketSizes()) {
      SCOPED_TRACE(password + " in packets of " + std::to_string(max_pdu));
      std::vector<ListPage> pages = WalkList(max_pdu, password);
      std::int32_t expected = 0;
      for (std::size_t p = 0; p < pages.size(); ++p) {
        const ListPage& page = pages[p];
        SCOPED_TRACE(page.page);
        ASSERT_FALSE(page.shown.empty());
        const std::int32_t start = page.shown.front().number;
        bool cut = false;
        for (const auto& line : page.shown) {
          ASSERT_EQ(line.number, expected++);
          const auto& a = kAppointments[line.number];
          const std::string& text = whole[0].shown[static_cast<std::size_t>(line.number)].text;
          if (line.text == text) continue;
          cut = true;
          EXPECT_EQ(page.shown.size(), 1u) << "only a line alone on its page is cut";
          std::string time = text.substr(0, text.find(' '));
          bool is_cut = line.text == time;
          for (std::size_t n = 1; n <= a.subject.size(); ++n)
            is_cut = is_cut || line.text == time + " " + WmlEscape(a.subject.substr(0, n));
          EXPECT_TRUE(is_cut) << line.text;
        }
        bool time_alone =
            page.shown.size() == 1 && page.shown[0].text.find(' ') == std::string::npos;
        if (!time_alone) {
          EXPECT_LE(ComposeResponse(page.page).size(),
                    static_cast<std::size_t>(std::max(max_pdu, 0)));
        }
        EXPECT_EQ(page.previous.has_value(), p > 0);
        if (page.previous) {
          EXPECT_LT(*page.previous, start);
        }
        if (cut || !page.next) continue;
        // The next appointment, with its date header where its day is new, passes the budget.
        const auto& last = kAppointments[page.shown.back().number];
        const auto& next = kAppointments[*page.next];
        std::size_t room = whole[0].shown[static_cast<std::size_t>(*page.next)].markup.size();
        if (next.day != last.day) room += ("** " + Day(next.day) + " **<br/>").size();
        std::int32_t budget =
            Calendar(std::to_string(start), max_pdu, password).PageBudget(2, start);
        EXPECT_LT(static_cast<std::int64_t>(page.lines.size()), budget);
        EXPECT_GE(static_cast<std::int64_t>(page.lines.size() + room), budget);
      }
      EXPECT_EQ(expected, kAppointmentCount);
    }
  }
}

// The detail view over the same packet sizes: the subject is cut before it is escaped, so what
// shows is always a whole escape of the subject's first characters ("A&" as "A&#38;").
TEST_F(TWCCalendarTest, TheDetailViewCutsTheSubjectBeforeItIsEscaped) {
  LoadPageCalendar();
  static const std::regex subject_section("Subject:<br/>([^<]*)<br/>");
  bool cut_after_ampersand = false;
  for (std::int32_t max_pdu : PacketSizes()) {
    SCOPED_TRACE("packets of " + std::to_string(max_pdu));
    for (std::int32_t n = 0; n < kAppointmentCount; ++n) {
      std::string page = Calendar(std::to_string(n), max_pdu).GetAppointment();
      std::smatch m;
      if (!std::regex_search(page, m, subject_section)) continue;
      const std::string& subject = kAppointments[n].subject;
      bool whole_escapes = false;
      for (std::size_t count = 1; count <= subject.size(); ++count)
        whole_escapes = whole_escapes || m[1] == WmlEscape(subject.substr(0, count));
      EXPECT_TRUE(whole_escapes) << page;
      cut_after_ampersand = cut_after_ampersand || m[1] == "A&#38;";
    }
  }
  EXPECT_TRUE(cut_after_ampersand);
}

TEST_F(TWCCalendarTest, LinksCarryMailboxAndPasswordSafely) {
  Load(Event("a", 0, 9, "Budget"));
  std::string page = Calendar("0", 4000, "p&w\"<$").GetAppointmentList();
  EXPECT_THAT(page, HasSubstr("P=p&amp;w&quot;&lt;$$&amp;E=CO"));
  EXPECT_EQ(LinkValue("plain"), "plain");
}

TEST_F(TWCCalendarTest, TheDetailViewShowsOneAppointmentWithItsNeighbours) {
  Load(Event("a", 0, 9, "Budget & plan") + Event("b", 1, 10, "Review") +
       Event("c", 2, -1, "Holiday"));
  EXPECT_EQ(Calendar("1").GetAppointment(),
            "|-&#62; " + Day(1) + " 10:00<br/>-&#62;| " + Day(1) +
                " 11:00<br/>Subject:<br/>Review<br/>"
                "Location:<br/>Room 4<br/>Text:<br/>Bring the numbers<br/>"
                "<a href=\"?U=anna&amp;P=secret&amp;E=CO&amp;X=0\">&lt;&lt;</a> "
                "<a href=\"?U=anna&amp;P=secret&amp;E=CO&amp;X=2\">&gt;&gt;</a> "
                "<a href=\"?U=anna&amp;P=secret&amp;E=CA&amp;X=1\">CAL</a>");
  std::string last = Calendar("2").GetAppointment();
  EXPECT_THAT(last, HasSubstr("|-&#62; " + Day(2) + " --:--<br/>Subject:<br/>Holiday<br/>"));
  EXPECT_THAT(last, Not(HasSubstr("&gt;&gt;")));
  EXPECT_THAT(last,
              HasSubstr("&lt;&lt;</a> <a href=\"?U=anna&amp;P=secret&amp;E=CA&amp;X=2\">CAL</a>"));
  EXPECT_THAT(Calendar("0").GetAppointment(), HasSubstr("Subject:<br/>Budget &#38; plan<br/>"));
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

// An event whose rule costs more than a window may spend is missing from the pages: the trace
// says so at level 1 (errors), once for the window however many pages show it.
TEST_F(TWCCalendarTest, EventsLeftOutOfTheWindowAreTracedAsErrorsOncePerWindow) {
  Configure(1);
  Load(Event("a", 1, 9, "Shown") +
       "BEGIN:VEVENT\nUID:every-minute\nDTSTART:00010101T000000Z\nDURATION:PT1M\n"
       "RRULE:FREQ=MINUTELY\nSUMMARY:Tick\nEND:VEVENT\n");
  EXPECT_THAT(Calendar("0").GetAppointmentList(), HasSubstr("Shown"));
  EXPECT_THAT(Calendar("0").GetAppointment(), HasSubstr("Shown"));
  std::string traced = Traced();
  const std::string report =
      " Calendar of anna: 1 events left out of the window\r\n\tevery-minute: its RRULE "
      "\"FREQ=MINUTELY\" needs more than ";
  std::size_t at = traced.find(report);
  ASSERT_NE(at, std::string::npos) << traced;
  EXPECT_EQ(traced.find(report, at + 1), std::string::npos) << traced;
}

// The calendar pages as a real WAP toolchain sees them: valid WML 1.1, and compiled as a gateway
// does.
TEST_F(TWCCalendarTest, ThePagesAreValidWmlAndCompile) {
  std::string catalog = std::string(ORVA_SHARED_DIR) + "/wml11/catalog.xml";
  struct stat st {};
  if (stat(catalog.c_str(), &st) != 0) GTEST_SKIP() << "no WML 1.1 DTD at " << catalog;
  Load(Event("a", 0, 9, "Cost $5 & \"more\" <x>") + Event("b", 1, -1, "Holiday") +
       Event("c", 2, 10, "Review"));
  for (const std::string& page :
       {Calendar("0", 4000, "p&w$").GetAppointmentList(),
        Calendar("1", 4000, "p&w$").GetAppointment(), Calendar("0").GetAppointment()}) {
    std::string deck = machine_.File("page.wml");
    std::ofstream(deck, std::ios::binary) << ComposeResponse(page).substr(kHttpHeaderAllowance);
    auto lint = orva::testing::RunProgram(
        {"xmllint", "--noout", "--nonet", "--valid", deck},
        {.stdin_text = {}, .environment = {"XML_CATALOG_FILES=" + catalog}, .prefix = {}});
    EXPECT_EQ(lint.exit_code, 0) << lint.err << page;
    auto compile = orva::testing::RunProgram(
        {"xml2wbxml", "-k", "-v", "1.1", "-o", machine_.File("page.wmlc"), deck});
    EXPECT_EQ(compile.exit_code, 0) << compile.err << page;
  }
}

}  // namespace
}  // namespace orva::calendar
