#include "calendar/wc_exchange.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "calendar/version_info.h"
#include "calendar/wc_calendar.h"
#include "calendar/wc_exception.h"
#include "calendar/wml_deck.h"
#include "common/number_text.h"
#include "common/win32_error_text.h"
#include "config/wc_config.h"
#include "logging/appl_log.h"
#include "logging/trace_writer.h"
#include "rtl/sysutils.h"
#include "win32/accounts.h"

namespace orva::calendar {

namespace {

constexpr std::uint32_t kCdoErrorEvent = 120;
constexpr std::uint32_t kCdoVersionEvent = 121;
constexpr std::uint32_t kLogonFailedEvent = 122;
constexpr std::uint32_t kLockedOutEvent = 123;
constexpr std::uint32_t kExchangeVersionEvent = 125;
constexpr std::uint32_t kServicePackEvent = 126;
constexpr const char* kUnknownUser = "Unknown";
constexpr const char* kDetailView = "CO";
constexpr const char* kServicePack = "Service Pack";
constexpr double kLeastCdoVersion = 1.2;
constexpr double kExchangeVersion = 5.5;
constexpr std::int32_t kLeastServicePack = 2;
constexpr win32::DWORD kNameBufferSize = 51;

void Trace(const std::string& text, std::uint8_t level) {
  if (logging::TraceWriter) logging::TraceWriter->Trace(text, level);
}

template <typename... Strings>
void Log(logging::EventLogType type, std::uint32_t id, const Strings&... strings) {
  if (logging::EventLog) logging::EventLog->Log(type, 0, id, strings...);
}

// Session ids in use: a 32-bit value that no other live object shows (a cut address could).
std::mutex g_ids_mutex;
std::set<std::uint32_t> g_live_ids;  // guarded by g_ids_mutex
std::uint32_t g_next_id = 1;         // guarded by g_ids_mutex

std::uint32_t TakeSessionId() {
  std::lock_guard guard(g_ids_mutex);
  while (g_next_id == 0 || g_live_ids.count(g_next_id)) ++g_next_id;
  std::uint32_t id = g_next_id++;
  g_live_ids.insert(id);
  return id;
}

void ReturnSessionId(std::uint32_t id) {
  std::lock_guard guard(g_ids_mutex);
  g_live_ids.erase(id);
}

}  // namespace

TWCExchange::TWCExchange(const TClientConnection& Thread)
    : Thread(Thread), Session(std::make_unique<exchange::cdo::Session>()), session_id_(TakeSessionId()) {
  Trace("Exchange Session start: " + SessionId(), 3);
}

TWCExchange::~TWCExchange() {
  if (Session && LoggedOn) Session->Logoff();
  Session.reset();
  if (LogonToken) win32::CloseHandle(LogonToken);
  Trace("Exchange Session end: " + SessionId(), 3);
  ReturnSessionId(session_id_);
}

std::string TWCExchange::SessionId() const { return fmt::format("${:08X}", session_id_); }

std::string TWCExchange::BuildResponse() {
  std::string content;
  if (Mailbox.empty()) {
    content = LogonFormContent();
  } else {
    std::string reason;
    if (Logon(reason)) {
      Trace("Login successful", 2);
      content = View == kDetailView ? GetCalendarOneAppointment() : GetCalendarAppointmentList();
    } else {
      content = RefusalContent(reason);
      Trace("Exchange Session: " + SessionId() + " Request rejected: " + reason + " MailBox: " + Mailbox, 2);
    }
  }
  std::string response = ComposeResponse(content);
  TraceResponse(response, MaxPdu);
  return response;
}

bool TWCExchange::Logon(std::string& Reason) {
  std::string profile = config::Config->ExchangeServer + "\r\n" + Mailbox;
  // The password does not go to CDO: the service's own account opens the mailbox.
  Session->Logon(std::nullopt, std::nullopt, false, true, 0, true, profile);
  LoggedOn = true;
  exchange::cdo::AddressEntry user = Session->CurrentUser();
  if (user.Name() == kUnknownUser || !CheckNtAccount(user.Field(exchange::cdo::PR_EMS_AB_ASSOC_NT_ACCOUNT))) {
    // A locked account gets the same card (the phone learns nothing of it), and an event of its
    // own for the administrator.
    Reason = kLogonRefusal;
    if (!LockedOutAccount.empty()) {
      Log(logging::eltError, kLockedOutEvent, Thread.PeerAddress(), Mailbox, LockedOutAccount);
    } else {
      Log(logging::eltError, kLogonFailedEvent, Thread.PeerAddress(), Mailbox);
    }
    return false;
  }
  Trace("Exchange Session: " + SessionId() + " Logon succesfull: " + Mailbox, 3);
  return true;
}

bool TWCExchange::CheckNtAccount(const std::string& S) {
  std::vector<win32::BYTE> sid(S.size() / 2);
  for (std::size_t i = 0; i < sid.size(); ++i) {
    sid[i] = static_cast<win32::BYTE>(rtl::StrToInt("$" + S.substr(2 * i, 2)));
  }
  char name[kNameBufferSize] = "";
  char domain[kNameBufferSize] = "";
  win32::DWORD name_size = kNameBufferSize, domain_size = kNameBufferSize;
  int use = 0;
  if (win32::LookupAccountSid(nullptr, sid.data(), name, &name_size, domain, &domain_size, &use)) {
    win32::HANDLE token = nullptr;
    if (!win32::LogonUser(name, domain, Password.c_str(), win32::LOGON32_LOGON_NETWORK,
                          win32::LOGON32_PROVIDER_DEFAULT, &token)) {
      if (win32::GetLastError() == win32::ERROR_ACCOUNT_LOCKED_OUT) LockedOutAccount = name;
      return false;
    }
    LogonToken = token;
    return true;
  }
  std::string error = common::Win32ErrorText(static_cast<int>(win32::GetLastError()));
  std::string head = "Exception! " + error + "\r\n\tTWCExchange at " + GetStackAddress();
  int level = config::Config->TraceDetailness;
  if (level == 1 || level == 2) Trace(head, static_cast<std::uint8_t>(level));
  if (level == 3) {
    Trace(head + "\r\n\tLastError: " + error + " sSID: " + S + " sBufUserName: " + name + " sBufDomain: " + domain, 3);
  }
  WCException reported(error);  // event 50 and its trace; nothing is raised
  return false;
}

std::string TWCExchange::GetCalendarOneAppointment() {
  Trace("GetCalendarOneAppointment", 3);
  return TWCCalendar(*Session, Mailbox, Password, CalendarItem, MaxPdu).GetAppointment();
}

std::string TWCExchange::GetCalendarAppointmentList() {
  if (CalendarItem.empty()) CalendarItem = "0";
  Trace("GetCalendarAppointmentList", 3);
  return TWCCalendar(*Session, Mailbox, Password, CalendarItem, MaxPdu).GetAppointmentList();
}

bool CheckCdoVersion() {
  try {
    exchange::cdo::Session session;
    std::string version = session.Version();
    if (rtl::StrToFloat(version) > kLeastCdoVersion) return true;
    Log(logging::eltError, kCdoVersionEvent, version, rtl::FloatToStr(kLeastCdoVersion));
    Trace("CDO wrong Version: only " + version, 1);
    return false;
  } catch (const std::exception& e) {
    Log(logging::eltError, kCdoErrorEvent, std::string(e.what()));
    Trace(std::string("CDO error ") + e.what(), 1);
    return false;
  }
}

bool CheckExchangeVersion() {
  // Empty until the version resource is read: an error before that (the store's path in the
  // registry, the file) is reported with no version found.
  std::string product;
  auto report_version = [&] {
    Log(logging::eltError, kExchangeVersionEvent, product, rtl::FloatToStr(kExchangeVersion));
    Trace("Wrong Exchange Server Version: " + product, 1);
    return false;
  };
  try {
    TVersionInfo info(nullptr, config::Config->ExchangeStorePath());
    product = info.ProductVersion();
    const std::string& comments = info.Comments();
    auto found = comments.find(kServicePack);
    std::size_t from = found == std::string::npos ? 11 : found + 12;  // position p + 12, counted from 1
    std::string service_pack = from < comments.size() ? comments.substr(from) : "";
    if (rtl::StrToFloat(product) != kExchangeVersion) return report_version();
    if (common::StrToIntDef(service_pack, 0) >= kLeastServicePack) return true;
    Log(logging::eltError, kServicePackEvent, service_pack, std::string("2"));
    Trace("Wrong Exchange Server ServicePack: " + service_pack, 1);
    return false;
  } catch (const std::exception&) {
    return report_version();
  }
}

}  // namespace orva::calendar
