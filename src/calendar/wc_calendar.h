// The two calendar views, as the text of one card: the appointment list (lines grouped under
// date headers, each a link to its appointment) and one appointment (start, end, subject,
// location, text). Both page through the appointments of the window from today to 365 days
// later, and every page is cut so that the whole response fits the phone's packet size. The
// links carry mailbox, password, view and item number: nothing survives between requests.
//
// Used by the client thread of one request only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "exchange/cdo.h"

namespace orva::calendar {

// The view a link asks for (its E= parameter): the appointment list or one appointment.
inline constexpr const char* kListView = "CA";
inline constexpr const char* kDetailView = "CO";

class TWCCalendar {
 public:
  // Opens the mailbox's calendar folder; a CDO error propagates.
  TWCCalendar(const exchange::cdo::Session& Session, const std::string& Mailbox,
              const std::string& Password, const std::string& CalendarItem, std::int32_t MaxPdu);

  std::string GetAppointmentList();
  std::string GetAppointment();

  // The inner operations, public for their tests.
  std::int32_t ItemNumber();
  std::int32_t PageBudget(int Links, std::int32_t Number) const;
  std::unique_ptr<exchange::cdo::Messages> OpenMessages();
  bool SeekItem(exchange::cdo::Messages& Messages, std::int32_t N);
  bool NextItem(exchange::cdo::Messages& Messages);
  bool PreviousItem(exchange::cdo::Messages& Messages);
  bool AddListLine(const exchange::cdo::AppointmentItem& Appointment, std::string& Page,
                   std::int32_t N, std::int32_t Budget, std::optional<double>& LastDay) const;
  std::int32_t PreviousPageStart(exchange::cdo::Messages& Messages, std::int32_t N);
  std::string LinkUrl(const std::string& View, std::int32_t Number) const;
  // The list line of appointment N for the first line of a page that has no room for it: the
  // subject cut until the line is shorter than Room, down to the time alone.
  std::string CutListLine(const exchange::cdo::AppointmentItem& Appointment, std::int32_t N,
                          std::int64_t Room) const;

 private:
  std::string DateHeader(const exchange::cdo::AppointmentItem& Appointment) const;
  std::string LineTime(const exchange::cdo::AppointmentItem& Appointment) const;
  std::string ListLine(std::int32_t N, const std::string& Text) const;
  // Traces the events that the window of Messages left out, once per window.
  void ReportLeftOut(const exchange::cdo::Messages& Messages) const;

  std::unique_ptr<exchange::cdo::Folder> Folder;
  std::string Mailbox;
  std::string MailboxLink;   // LinkValue(Mailbox), made once for every link of the page
  std::string PasswordLink;  // LinkValue of the password: the page's links carry it
  std::string CalendarItem;
  std::int32_t MaxPdu;
  std::unique_ptr<exchange::cdo::AppointmentItem> Current;  // the appointment the walk stands on
};

// A request value as it goes into a link: "&", "<" and the double quote as XML references, "$"
// doubled; the phone undoes both when it follows the link, so the next request carries the same
// bytes.
std::string LinkValue(const std::string& Value);

}  // namespace orva::calendar
