#include "calendar/wc_calendar.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "calendar/wml_deck.h"
#include "common/number_text.h"
#include "config/wc_config.h"
#include "logging/appl_log.h"
#include "logging/orva_events.h"
#include "logging/trace_writer.h"
#include "rtl/sysutils.h"

namespace orva::calendar {

namespace {

using exchange::cdo::AppointmentItem;
using exchange::cdo::Messages;

// Formats made at compile time: a page formats a dozen lines, each with a link.
constexpr auto kLinkUrl = FMT_COMPILE("?U={}&amp;P={}&amp;E={}&amp;X={}");
constexpr auto kAnchor = FMT_COMPILE("<a href=\"{}\">{}</a>");
constexpr auto kDateHeader = FMT_COMPILE("** {} **<br/>");
constexpr const char* kNoAppointments = "no appointments";
constexpr const char* kAllDayTime = "--:--";
// The trace of a window's left-out events: the head, then a line per event.
constexpr auto kLeftOutHead = FMT_COMPILE("Calendar of {}: {} events left out of the window");
constexpr auto kLeftOutLine = FMT_COMPILE("\r\n\t{}: {}");
// The largest packet size taken as it stands. The header's value is whatever the client sent;
// no phone's packet comes near this, and a budget from it still leaves room for the links.
constexpr std::int64_t kLargestPdu = 1 << 20;
constexpr int kSubjectRoom = 17;
constexpr int kLinkAllowance = 53;

std::string Anchor(const std::string& Url, const std::string& Text) {
  return fmt::format(kAnchor, Url, Text);
}

// The first count characters of text, none when count is 0 or less.
std::string Cut(const std::string& text, std::int64_t count) {
  return count <= 0 ? std::string() : text.substr(0, static_cast<std::size_t>(count));
}

}  // namespace

std::string LinkValue(const std::string& Value) {
  std::string escaped;
  escaped.reserve(Value.size());
  for (char c : Value) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '$':
        escaped += "$$";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

TWCCalendar::TWCCalendar(const exchange::cdo::Session& Session, const std::string& Mailbox,
                         const std::string& Password, const std::string& CalendarItem,
                         std::int32_t MaxPdu)
    : Mailbox(Mailbox),
      MailboxLink(LinkValue(Mailbox)),
      PasswordLink(LinkValue(Password)),
      CalendarItem(CalendarItem),
      MaxPdu(MaxPdu) {
  logging::TraceLine("CDO GetDefaultFolder", logging::TraceLevel::kDetail);
  Folder = Session.GetDefaultFolder(exchange::cdo::CdoDefaultFolderCalendar);
}

std::int32_t TWCCalendar::ItemNumber() {
  std::int32_t number = 0;
  if (common::ParseInteger(CalendarItem, number) != common::NumberTextStatus::kOk) {
    logging::TraceLine(CalendarItem + " is not a valid CaledarItem", logging::TraceLevel::kDetail);
    if (logging::EventLog) {
      logging::EventLog->Log(logging::eltWarning, 0, logging::kMessageBuildEvent,
                             "CalendarItem " + CalendarItem, "Mailbox " + Mailbox);
    }
    number = 0;
  }
  return std::max(number, 0);
}

std::int32_t TWCCalendar::PageBudget(int Links, std::int32_t Number) const {
  // A negative or absurd packet size from the request must neither overflow nor wrap into a
  // page without a cut: it is brought into range first, and the sum is taken wide.
  const std::int64_t pdu = std::clamp<std::int64_t>(MaxPdu, 0, kLargestPdu);
  const auto link = static_cast<std::int64_t>(std::to_string(Number).size() + PasswordLink.size() +
                                              MailboxLink.size()) +
                    kLinkAllowance;
  const std::int64_t budget = pdu - kDeckTemplateAllowance - kHttpHeaderAllowance -
                              kCharSetAllowance - kDeckHeaderAllowance - Links * link;
  return static_cast<std::int32_t>(
      std::max<std::int64_t>(budget, std::numeric_limits<std::int32_t>::min()));
}

std::unique_ptr<Messages> TWCCalendar::OpenMessages() {
  auto messages = Folder->Messages();
  double today = rtl::Date();
  messages->Filter().SetField(exchange::cdo::CdoPR_START_DATE,
                              today + exchange::kServiceWindowDays);
  messages->Filter().SetField(exchange::cdo::CdoPR_END_DATE, today);
  return messages;
}

bool TWCCalendar::SeekItem(Messages& Messages, std::int32_t N) {
  // Reached at once, as a walk with GetNext from the first would reach it (N <= 0 is the first):
  // a walk would cost a page deep in the list its distance from the top.
  Current = Messages.Item(std::int64_t{std::max(N, 0)} + 1);
  return Current != nullptr;
}

bool TWCCalendar::NextItem(Messages& Messages) {
  Current = Messages.GetNext();
  return Current != nullptr;
}

bool TWCCalendar::PreviousItem(Messages& Messages) {
  Current = Messages.GetPrevious();
  return Current != nullptr;
}

void TWCCalendar::ReportLeftOut(const Messages& Messages) const {
  std::vector<exchange::LeftOutEvent> left_out = Messages.LeftOutToReport();
  if (left_out.empty()) return;
  std::string text = fmt::format(kLeftOutHead, Mailbox, left_out.size());
  for (const auto& event : left_out) text += fmt::format(kLeftOutLine, event.uid, event.reason);
  logging::TraceLine(text, logging::TraceLevel::kError);
}

std::string TWCCalendar::LinkUrl(const std::string& View, std::int32_t Number) const {
  return fmt::format(kLinkUrl, MailboxLink, PasswordLink, View, Number);
}

std::string TWCCalendar::DateHeader(const AppointmentItem& Appointment) const {
  return fmt::format(kDateHeader,
                     rtl::FormatDateTime(config::Config->DateFormat, Appointment.StartTime()));
}

std::string TWCCalendar::LineTime(const AppointmentItem& Appointment) const {
  return Appointment.AllDayEvent()
             ? kAllDayTime
             : rtl::FormatDateTime(config::Config->TimeFormat, Appointment.StartTime());
}

std::string TWCCalendar::ListLine(std::int32_t N, const std::string& Text) const {
  return Anchor(LinkUrl(kDetailView, N), Text) + "<br/>";
}

bool TWCCalendar::AddListLine(const AppointmentItem& Appointment, std::string& Page, std::int32_t N,
                              std::int32_t Budget, std::optional<double>& LastDay) const {
  double day = std::trunc(Appointment.StartTime());
  std::string header;
  if (!LastDay || *LastDay != day) {
    header = DateHeader(Appointment);
    LastDay = day;
  }
  if (static_cast<std::int64_t>(Page.size() + header.size()) >= Budget) return false;
  Page += header;
  std::string time = LineTime(Appointment);
  // The subject is cut before it is escaped: the cut counts characters of the text itself.
  std::string subject =
      WmlEscape(Cut(Appointment.Subject(), kSubjectRoom - static_cast<std::int64_t>(time.size())));
  std::string line = ListLine(N, time + " " + subject);
  if (static_cast<std::int64_t>(Page.size() + line.size()) >= Budget) return false;
  Page += line;
  return true;
}

std::string TWCCalendar::CutListLine(const AppointmentItem& Appointment, std::int32_t N,
                                     std::int64_t Room) const {
  const std::string time = LineTime(Appointment);
  const std::string subject = Appointment.Subject();
  std::int64_t count = std::min(kSubjectRoom - static_cast<std::int64_t>(time.size()),
                                static_cast<std::int64_t>(subject.size()));
  for (; count > 0; --count) {
    std::string line = ListLine(N, time + " " + WmlEscape(Cut(subject, count)));
    if (static_cast<std::int64_t>(line.size()) < Room) return line;
  }
  return ListLine(N, time);
}

std::int32_t TWCCalendar::PreviousPageStart(Messages& Messages, std::int32_t N) {
  std::int32_t budget = PageBudget(2, N);
  std::int32_t r = 0;
  if (!SeekItem(Messages, N)) return 0;
  r = N;
  std::string scratch;
  std::optional<double> last_day;
  for (;;) {
    if (!AddListLine(*Current, scratch, r, budget, last_day)) break;
    --r;
    if (!PreviousItem(Messages)) break;
  }
  // Where not even one line fits, every page shows one appointment (GetAppointmentList), so the
  // page before N is N - 1's; N itself would send the phone round in a circle.
  if (r == N) --r;
  return std::max(r, 0);
}

std::string TWCCalendar::GetAppointmentList() {
  std::int32_t n = ItemNumber();
  std::int32_t budget = PageBudget(2, n);
  auto messages = OpenMessages();
  bool found = SeekItem(*messages, n);
  ReportLeftOut(*messages);
  if (!found) return kNoAppointments;
  std::string page;
  std::optional<double> last_day;
  std::int32_t m = n;
  bool more = true;
  for (;;) {
    if (!AddListLine(*Current, page, m, budget, last_day)) break;
    ++m;
    more = NextItem(*messages);
    if (!more) break;
  }
  if (m == n) {
    // Not even the first line fits (a small packet size): a page without it would link to
    // itself for ever. It shows that one appointment under its date, the line cut to the room
    // left down to the time alone, and ">>" moves past it.
    page = DateHeader(*Current);
    page += CutListLine(*Current, n,
                        static_cast<std::int64_t>(budget) - static_cast<std::int64_t>(page.size()));
    ++m;
    more = NextItem(*messages);
  }
  if (n > 0) page += Anchor(LinkUrl(kListView, PreviousPageStart(*messages, n)), "&lt;&lt;");
  if (more) page += " " + Anchor(LinkUrl(kListView, m), "&gt;&gt;");
  return page;
}

std::string TWCCalendar::GetAppointment() {
  std::int32_t n = ItemNumber();
  std::int32_t budget = PageBudget(3, n);
  auto messages = OpenMessages();
  bool found = SeekItem(*messages, n);
  ReportLeftOut(*messages);
  if (!found) return kNoAppointments;
  const std::string& date = config::Config->DateFormat;
  const std::string& time = config::Config->TimeFormat;
  std::string page;
  if (Current->AllDayEvent()) {
    page =
        rtl::FormatDateTime("|-&#62; " + date + " " + kAllDayTime, Current->StartTime()) + "<br/>";
  } else {
    page = rtl::FormatDateTime("|-&#62; " + date + " " + time, Current->StartTime()) + "<br/>" +
           rtl::FormatDateTime("-&#62;| " + date + " " + time, Current->EndTime()) + "<br/>";
  }
  struct Section {
    std::string text;
    int label_room;
    const char* label;
  } sections[] = {
      {Current->Subject(), 8, "Subject:"},
      {Current->Location(), 9, "Location:"},
      {Current->Text(), 5, "Text:"},
  };
  for (const auto& s : sections) {
    std::string part =
        WmlEscape(Cut(s.text, static_cast<std::int64_t>(budget) -
                                  static_cast<std::int64_t>(page.size()) - s.label_room));
    if (!part.empty()) page += std::string(s.label) + "<br/>" + part + "<br/>";
  }
  bool linked = false;
  if (n > 0) {
    page += Anchor(LinkUrl(kDetailView, n - 1), "&lt;&lt;");
    linked = true;
  }
  if (NextItem(*messages)) {
    page += " " + Anchor(LinkUrl(kDetailView, n + 1), "&gt;&gt;");
    linked = true;
  }
  if (linked) page += " ";
  page += Anchor(LinkUrl(kListView, n), "CAL");
  return page;
}

}  // namespace orva::calendar
