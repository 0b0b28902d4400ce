// The request path of the service: the input is what a phone sends on its connection. It reaches
// the client thread's header cut in the thread's own chunks; a complete header is parsed as the
// thread parses it (request line, U, P, E, X, the packet-size header) and answered with the whole
// page, over a small store in a machine folder of its own: the mailbox "anna" (password
// "secret") with appointments around today.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "calendar/wc_exchange.h"
#include "common/date_time_text.h"
#include "config/wc_config.h"
#include "exchange/information_store.h"
#include "fuzz_support.h"
#include "http/request_parsing.h"
#include "http/srv_thread.h"
#include "rtl/registry.h"
#include "rtl/sysutils.h"
#include "win32/accounts.h"

namespace {

using namespace orva;

class Peer : public calendar::TClientConnection {
 public:
  std::string PeerAddress() const override { return "192.0.2.7"; }
};

// An event on today + day at hour (all day when hour < 0), lasting an hour.
std::string Event(const std::string& uid, int day, int hour, const std::string& summary,
                  const std::string& extra = "") {
  int y, m, d;
  common::DecodeDate(rtl::Date() + day, y, m, d);
  std::string date = fmt::format("{:04}{:02}{:02}", y, m, d);
  std::string times = hour < 0 ? fmt::format("DTSTART;VALUE=DATE:{}\r\n", date)
                               : fmt::format("DTSTART:{}T{:02}0000\r\nDTEND:{}T{:02}3000\r\n", date,
                                             hour, date, hour);
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\n" + times + extra + "SUMMARY:" + summary +
         "\r\nLOCATION:Room 4 & <annex>\r\nDESCRIPTION:Bring the \"numbers\" $5\r\nEND:VEVENT\r\n";
}

void MakeStore() {
  (void)fuzz::MachineFolder();
  rtl::TRegistry registry;
  registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
  if (!registry.OpenKey("\\Software\\TARROW\\Orva", true)) std::abort();
  registry.WriteString("DateFormat", "dd.mm.yyyy");
  registry.WriteString("TimeFormat", "hh:nn");
  registry.WriteInteger("TraceDetailness", 0);
  registry.CloseKey();
  config::Config = std::make_unique<config::TWCConfig>();

  if (win32::AddAccount("anna", "secret") != win32::ERROR_SUCCESS) std::abort();
  std::vector<win32::AccountInfo> accounts;
  if (win32::ListAccounts(&accounts) != win32::ERROR_SUCCESS || accounts.empty()) std::abort();
  exchange::InformationStore::AddMailbox(
      "anna", "Anna", std::string(accounts[0].sid.begin(), accounts[0].sid.end()));
  // A mailbox whose account the machine does not know.
  exchange::InformationStore::AddMailbox(
      "ghost", "Ghost", std::string("\x01\x01\x00\x00\x00\x00\x00\x05\x07\x00\x00\x00", 12));
  std::string events = Event("a", 0, 9, "Budget review meeting") + Event("b", 0, -1, "Holiday") +
                       Event("c", 1, 11, "Lunch", "RRULE:FREQ=DAILY;COUNT=40\r\n") +
                       Event("d", 2, 23, "Late <call> & more") +
                       Event("e", 3, 8, "Weekly", "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR\r\n");
  exchange::InformationStore::ImportCalendar(
      "anna",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fuzz//EN\r\n" + events + "END:VCALENDAR\r\n",
      "fuzz.ics");
}

// What the client thread does with a complete header.
void Answer(const std::string& header) {
  Peer peer;
  calendar::TWCExchange exchange(peer);
  exchange.Mailbox = http::GetParam(header, "U");
  exchange.Password = http::GetParam(header, "P");
  exchange.View = http::GetParam(header, "E");
  exchange.CalendarItem = http::GetParam(header, "X");
  exchange.MaxPdu = http::GetMaxPdu(header);
  (void)http::GetGETLine(header);
  (void)http::GetHeaderValue(header, "Host:");
  std::string response;
  try {
    response = exchange.BuildResponse();
  } catch (const std::logic_error&) {
    throw;  // a fault of ours (a bad index, a bad argument), never an answer
  } catch (const std::exception&) {
    return;  // reported and the connection closed, as the client thread does
  }
  if (response.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  setenv("LC_ALL", "C", 1);
  tzset();
  MakeStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::string incoming, header;
  for (std::size_t at = 0; at < size; at += http::kReadChunk) {
    incoming.append(bytes + at, std::min<std::size_t>(http::kReadChunk, size - at));
    if (http::TSrvThread::ExtractHeader(incoming, header)) {
      Answer(header);
      break;
    }
  }
  return 0;
}
