/*
 * Answers one phone request for a calendar page. BuildResponse chooses the card: the logon form
 * when no mailbox was sent, otherwise a refusal, a notice or a calendar view, and wraps it in the
 * one deck. The views read through the CDO session, so Logon must have succeeded before them.
 * Logon opens the mailbox with the service's own account and then has Windows check the password,
 * leaving a lockout in LockedOutAccount for the event and the request count. The two version
 * checks at the end stand apart from any request and turn every exception they catch into an event
 * and false.
 */
#include "calendar/wc_exchange.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "calendar/pass_through.h"
#include "calendar/version_info.h"
#include "calendar/wc_calendar.h"
#include "calendar/wc_exception.h"
#include "calendar/wml_deck.h"
#include "common/number_text.h"
#include "common/win32_error_text.h"
#include "config/wc_config.h"
#include "exchange/information_store.h"
#include "logging/appl_log.h"
#include "logging/orva_events.h"
#include "logging/service_counters.h"
#include "logging/trace_writer.h"
#include "rtl/sysutils.h"
#include "win32/accounts.h"
#include "win32/domain.h"

namespace orva::calendar {

namespace {

constexpr const char* kUnknownUser = "Unknown";
constexpr const char* kServicePack = "Service Pack";
// Compared with "greater than": a library that reports 1.2 itself is refused, 1.21 passes.
constexpr double kLeastCdoVersion = 1.2;
constexpr double kExchangeVersion = 5.5;
constexpr std::int32_t kLeastServicePack = 2;
// Room for 50 characters and the terminating null; a longer account or domain name makes
// LookupAccountSid fail, and the logon is then refused.
constexpr win32::DWORD kNameBufferSize = 51;

using logging::TraceLevel;
using logging::TraceLine;

// Session ids in use: a 32-bit value that no other live object shows (a cut address could).
std::mutex g_ids_mutex;
std::set<std::uint32_t> g_live_ids;  // guarded by g_ids_mutex
std::uint32_t g_next_id = 1;         // guarded by g_ids_mutex

// The search and the insertion share one lock, so two threads cannot take the same id. Zero is
// skipped when the counter wraps: with 1 and 2 still live and the counter at 0, the loop stops at
// 3, returns it and leaves 4 for the next caller.
std::uint32_t TakeSessionId() {
  std::lock_guard guard(g_ids_mutex);
  while (g_next_id == 0 || g_live_ids.count(g_next_id)) ++g_next_id;
  std::uint32_t id = g_next_id++;
  g_live_ids.insert(id);
  return id;
}

// A returned id is not handed out again at once: the counter has moved on and must first wrap
// round to it.
void ReturnSessionId(std::uint32_t id) {
  std::lock_guard guard(g_ids_mutex);
  g_live_ids.erase(id);
}

const char* CardText(TPassThroughCard card) {
  switch (card) {
    case TPassThroughCard::kLoading:
      return "Your calendar is being loaded.";
    case TPassThroughCard::kUnavailable:
      return "Your calendar cannot be loaded now.";
    case TPassThroughCard::kRefused:
      return "The calendar server refused your password.";
    case TPassThroughCard::kNone:
      break;
  }
  return "";
}

// Writes the directory's change of reachability that no logon has reported yet (events 150 and
// 151): one event when a streak of failures begins, one when the directory answers again.
void ReportDirectoryReachability() {
  auto change = win32::TakeDomainReachabilityChange();
  if (!change) return;
  if (change->reachable) {
    logging::LogEvent(logging::eltInformation, logging::kDirectoryBackEvent, change->uri);
    TraceLine("The directory " + change->uri + " answers again", TraceLevel::kError);
  } else {
    logging::LogEvent(logging::eltError, logging::kDirectoryDownEvent, change->uri, change->error);
    TraceLine("The directory " + change->uri + " cannot be reached: " + change->error,
              TraceLevel::kError);
  }
}

}  // namespace

// The id is taken last, after the CDO session exists. If creating the session throws, the
// destructor does not run, and an id taken earlier would stay in the live set for good.
TWCExchange::TWCExchange(const TClientConnection& Thread)
    : Thread(Thread),
      Session(std::make_unique<exchange::cdo::Session>()),
      session_id_(TakeSessionId()) {
  if (logging::Tracing(TraceLevel::kDetail)) {
    TraceLine("Exchange Session start: " + SessionId(), TraceLevel::kDetail);
  }
}

// Logs off only after a successful Logon call. The id goes back last, so the end line in the trace
// still carries an id that no other live object shows.
TWCExchange::~TWCExchange() {
  if (Session && LoggedOn) Session->Logoff();
  Session.reset();
  if (logging::Tracing(TraceLevel::kDetail)) {
    TraceLine("Exchange Session end: " + SessionId(), TraceLevel::kDetail);
  }
  ReturnSessionId(session_id_);
}

std::string TWCExchange::SessionId() const { return fmt::format("${:08X}", session_id_); }

// The view to count is fixed here, before any work: without a mailbox the request counts as a
// logon form, whatever its View says.
std::string TWCExchange::BuildResponse() {
  using logging::RequestResult;
  using logging::RequestView;
  // Counted however the request ends: one that raises gets no answer, an error.
  struct CountedRequest {
    RequestView view;
    RequestResult result = RequestResult::kError;
    ~CountedRequest() { logging::CountRequest(view, result); }
  } counted{Mailbox.empty()       ? RequestView::kLogonForm
            : View == kDetailView ? RequestView::kDetail
                                  : RequestView::kList};
  // Held apart from counted.result until the response is composed and traced; an exception before
  // that point leaves the count at kError, even after a successful logon.
  RequestResult answered = RequestResult::kError;
  std::string content;
  if (Mailbox.empty()) {
    content = LogonFormContent();
    answered = RequestResult::kOk;
  } else {
    std::string reason;
    if (Logon(reason)) {
      TraceLine("Login successful", TraceLevel::kService);
      TPassThroughCard card =
          PassThrough ? PassThrough->Prepare(Mailbox, Mailbox, Password) : TPassThroughCard::kNone;
      // A notice replaces the calendar page but still counts as kOk, because the logon itself
      // succeeded.
      if (card != TPassThroughCard::kNone) {
        content = NoticeContent(CardText(card), TryAgainLink(), MaxPdu);
      } else {
        // Any View other than kDetailView, the empty one included, shows the list.
        content = View == kDetailView ? GetCalendarOneAppointment() : GetCalendarAppointmentList();
      }
      answered = RequestResult::kOk;
    } else {
      answered = LockedOutAccount.empty() ? RequestResult::kRefused : RequestResult::kLockedOut;
      content = RefusalContent(reason);
      TraceLine("Exchange Session: " + SessionId() + " Request rejected: " + reason +
                    " MailBox: " + Mailbox,
                TraceLevel::kService);
    }
  }
  std::string response = ComposeResponse(content);
  TraceResponse(response, MaxPdu);
  counted.result = answered;
  return response;
}

// Repeats the request as a link. With View "CO" and item "3" it ends in "E=CO&amp;X=3"; without a
// View the item is left out too, and following the link opens the list.
std::string TWCExchange::TryAgainLink() const {
  std::string link = "?U=" + LinkValue(Mailbox) + "&amp;P=" + LinkValue(Password) + "&amp;";
  if (!View.empty()) link += "E=" + LinkValue(View) + "&amp;X=" + LinkValue(CalendarItem);
  return link;
}

bool TWCExchange::Logon(std::string& Reason) {
  std::string profile = config::Config->ExchangeServer + "\r\n" + Mailbox;
  // The password does not go to CDO: the service's own account opens the mailbox.
  Session->Logon(std::nullopt, std::nullopt, false, true, 0, true, profile);
  // Set at once, so that the destructor logs off even when a later step here throws or refuses the
  // user.
  LoggedOn = true;
  exchange::cdo::AddressEntry user = Session->CurrentUser();
  // CreateDirectoryMailbox runs only for an unknown user. After it has made the mailbox, the
  // session is opened again and the user read anew, since the first answer was from before the
  // mailbox existed.
  if (user.Name() == kUnknownUser && CreateDirectoryMailbox()) {
    Session->Logoff();
    Session->Logon(std::nullopt, std::nullopt, false, true, 0, true, profile);
    user = Session->CurrentUser();
  }
  // The order matters: the account field is read and the password checked only for a user that is
  // known.
  bool accepted = user.Name() != kUnknownUser &&
                  CheckNtAccount(user.Field(exchange::cdo::PR_EMS_AB_ASSOC_NT_ACCOUNT));
  // Stands before the branch so that accepted and refused logons alike report the change.
  ReportDirectoryReachability();
  if (!accepted) {
    // A locked account gets the same card (the phone learns nothing of it), and an event of its
    // own for the administrator.
    Reason = kLogonRefusal;
    if (!LockedOutAccount.empty()) {
      logging::LogEvent(logging::eltError, logging::kLockedOutEvent, Thread.PeerAddress(), Mailbox,
                        LockedOutAccount);
    } else {
      logging::LogEvent(logging::eltError, logging::kLogonFailedEvent, Thread.PeerAddress(),
                        Mailbox);
    }
    return false;
  }
  if (logging::Tracing(TraceLevel::kDetail)) {
    TraceLine("Exchange Session: " + SessionId() + " Logon succesfull: " + Mailbox,
              TraceLevel::kDetail);
  }
  try {
    exchange::InformationStore::NoteMailboxUse(Mailbox);
  } catch (const exchange::StoreError&) {
    // The last use is for the administrator's list; the page goes on without it.
  }
  return true;
}

bool TWCExchange::CreateDirectoryMailbox() {
  win32::DomainSettings domain;
  // Unreadable domain settings count the same as the feature being switched off.
  if (win32::GetDomainSettings(&domain) != win32::ERROR_SUCCESS || !domain.directory_mailboxes) {
    return false;
  }
  // Any domain: a local account of the name goes first and is no directory user.
  win32::HANDLE token = nullptr;
  if (!win32::LogonUser(Mailbox.c_str(), nullptr, Password.c_str(), win32::LOGON32_LOGON_NETWORK,
                        win32::LOGON32_PROVIDER_DEFAULT, &token)) {
    NoteLogonFailure(Mailbox.c_str());
    return false;
  }
  // Closes the token on every way out below.
  win32::KernelHandle owner(token);
  std::vector<win32::BYTE> sid = win32::GetTokenUserSid(token);
  if (!win32::IsDomainAccountSid(sid)) return false;
  try {
    // The identifier is passed as raw bytes, not as the hexadecimal text that CheckNtAccount
    // takes. If the store fails, the user stays unknown and Logon refuses.
    exchange::InformationStore::AddDirectoryMailbox(Mailbox, std::string(sid.begin(), sid.end()));
  } catch (const exchange::StoreError& e) {
    TraceLine("Exchange Session: " + SessionId() + " no mailbox for " + Mailbox + ": " + e.what(),
              TraceLevel::kService);
    return false;
  }
  TraceLine(
      "Exchange Session: " + SessionId() + " mailbox created for the directory user " + Mailbox,
      TraceLevel::kService);
  return true;
}

// Call it directly after the failed LogonUser: another Windows call in between could replace the
// last error. Errors other than a lockout leave LockedOutAccount as it was.
void TWCExchange::NoteLogonFailure(const char* account) {
  if (win32::GetLastError() == win32::ERROR_ACCOUNT_LOCKED_OUT) LockedOutAccount = account;
}

// Two digits make one byte: "1F" gives 1 * 16 + 15 = 31. The division drops an odd last digit.
bool TWCExchange::CheckNtAccount(const std::string& S) {
  std::vector<win32::BYTE> sid(S.size() / 2);
  for (std::size_t i = 0; i < sid.size(); ++i) {
    int high = common::HexDigitValue(S[2 * i]), low = common::HexDigitValue(S[2 * i + 1]);
    // Only a pair that is not hexadecimal goes the long way, for the conversion's own error.
    sid[i] = static_cast<win32::BYTE>(
        high >= 0 && low >= 0 ? high * 16 + low : rtl::StrToInt("$" + S.substr(2 * i, 2)));
  }
  char name[kNameBufferSize] = "";
  char domain[kNameBufferSize] = "";
  win32::DWORD name_size = kNameBufferSize, domain_size = kNameBufferSize;
  int use = 0;
  if (win32::LookupAccountSid(nullptr, sid.data(), name, &name_size, domain, &domain_size, &use)) {
    win32::HANDLE token = nullptr;
    // The name and domain come from the mailbox's associated account, not from what the user
    // typed, so the password must belong to that account.
    if (!win32::LogonUser(name, domain, Password.c_str(), win32::LOGON32_LOGON_NETWORK,
                          win32::LOGON32_PROVIDER_DEFAULT, &token)) {
      NoteLogonFailure(name);
      return false;
    }
    // Kept in the member, so the token stays open as long as this object lives.
    LogonToken.Reset(token);
    return true;
  }
  // Fetched before any tracing, which could overwrite the thread's last error.
  std::string error = common::Win32ErrorText(static_cast<int>(win32::GetLastError()));
  std::string head = "Exception! " + error + "\r\n\tTWCExchange at " + GetStackAddress();
  // The head's level is the setting itself, so it is written at levels 1 and 2.
  int level = config::Config->TraceDetailness;
  if (level == 1 || level == 2) TraceLine(head, static_cast<TraceLevel>(level));
  if (level == 3) {
    TraceLine(head + "\r\n\tLastError: " + error + " sSID: " + S + " sBufUserName: " + name +
                  " sBufDomain: " + domain,
              TraceLevel::kDetail);
  }
  WCException reported(error);  // event 50 and its trace; nothing is raised
  return false;
}

std::string TWCExchange::GetCalendarOneAppointment() {
  TraceLine("GetCalendarOneAppointment", TraceLevel::kDetail);
  return TWCCalendar(*Session, Mailbox, Password, CalendarItem, MaxPdu).GetAppointment();
}

std::string TWCExchange::GetCalendarAppointmentList() {
  // The list starts at item 0 when the request names none; the detail view has no such default.
  if (CalendarItem.empty()) CalendarItem = "0";
  TraceLine("GetCalendarAppointmentList", TraceLevel::kDetail);
  return TWCCalendar(*Session, Mailbox, Password, CalendarItem, MaxPdu).GetAppointmentList();
}

bool CheckCdoVersion() {
  try {
    // Creating the session is part of the test: if that throws, or the version text is no number,
    // the CDO error event is logged instead of the version event.
    exchange::cdo::Session session;
    std::string version = session.Version();
    if (rtl::StrToFloat(version) > kLeastCdoVersion) return true;
    logging::LogEvent(logging::eltError, logging::kCdoVersionEvent, version,
                      rtl::FloatToStr(kLeastCdoVersion));
    TraceLine("CDO wrong Version: only " + version, TraceLevel::kError);
    return false;
  } catch (const std::exception& e) {
    logging::LogEvent(logging::eltError, logging::kCdoErrorEvent, std::string(e.what()));
    TraceLine(std::string("CDO error ") + e.what(), TraceLevel::kError);
    return false;
  }
}

bool CheckExchangeVersion() {
  // Empty until the version resource is read: an error before that (the store's path in the
  // registry, the file) is reported with no version found.
  std::string product;
  // Captures product by reference, so it reports whatever had been read when it is called, and
  // returns false so that callers can return its result directly.
  auto report_version = [&] {
    logging::LogEvent(logging::eltError, logging::kExchangeVersionEvent, product,
                      rtl::FloatToStr(kExchangeVersion));
    TraceLine("Wrong Exchange Server Version: " + product, TraceLevel::kError);
    return false;
  };
  try {
    TVersionInfo info(nullptr, config::Config->ExchangeStorePath());
    product = info.ProductVersion();
    const std::string& comments = info.Comments();
    auto found = comments.find(kServicePack);
    std::size_t from =
        found == std::string::npos ? 11 : found + 12;  // position p + 12, counted from 1
    // For "Service Pack 3" the find gives 0 and from is 12, so the text is " 3" with its blank,
    // which the conversion has to accept. Comments too short for the position give an empty text.
    std::string service_pack = from < comments.size() ? comments.substr(from) : "";
    // An exact comparison works here because 5.5 has an exact binary representation.
    if (rtl::StrToFloat(product) != kExchangeVersion) return report_version();
    // Text that is no number counts as 0 and is refused like a service pack that is too old.
    if (common::StrToIntDef(service_pack, 0) >= kLeastServicePack) return true;
    logging::LogEvent(logging::eltError, logging::kServicePackEvent, service_pack,
                      std::string("2"));
    TraceLine("Wrong Exchange Server ServicePack: " + service_pack, TraceLevel::kError);
    return false;
  } catch (const std::exception&) {
    // A product version that does not convert to a number ends here too, with its text already in
    // product for the event.
    return report_version();
  }
}

}  // namespace orva::calendar
