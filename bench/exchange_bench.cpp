// What a request costs once it is parsed: BuildResponse for the list at X = 0 and X = 4,900 and
// for the detail view, on a mailbox with 5,000 occurrences in the window (single and recurring
// events), with the logon cache hit and missed, and the password check alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "calendar/wc_exchange.h"
#include "common/date_time_text.h"
#include "config/wc_config.h"
#include "exchange/information_store.h"
#include "rtl/sysutils.h"
#include "win32/accounts.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

using namespace orva;

// A client without a socket: the exchange object is built on a connection, and here it only has to
// name an address.
class Peer : public calendar::TClientConnection {
 public:
  std::string PeerAddress() const override { return "127.0.0.1"; }
};

// Writes into the registry of the current machine folder, so TheMachine must have been called
// first.
void SetLogonCacheSeconds(win32::DWORD seconds) {
  win32::HKEY key;
  win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", 0,
                        nullptr, 0, win32::KEY_ALL_ACCESS, nullptr, &key, nullptr);
  win32::RegSetValueEx(key, "LogonCacheSeconds", 0, win32::REG_DWORD,
                       reinterpret_cast<const win32::BYTE*>(&seconds), sizeof seconds);
  win32::RegCloseKey(key);
}

// 4,000 single events spread over the year and 20 daily events of 50 days each.
std::string YearOfAppointments() {
  std::string ics = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//bench//EN\n";
  // Days are counted from today, so the calendar lies ahead of the current date whenever the
  // benchmark runs.
  auto date = [](int day) {
    int y, m, d;
    common::DecodeDate(rtl::Date() + day, y, m, d);
    return fmt::format("{:04}{:02}{:02}", y, m, d);
  };
  // Multiplying before dividing spreads the events over days 1 to 360: i = 3999 gives 1 + 359.
  // That is 11 or 12 events a day, and as the hour cycles through the 12 values from 7 to 18, no
  // two on one day share an hour.
  for (int i = 0; i < 4000; ++i) {
    int hour = 7 + i % 12;
    ics += fmt::format(
        "BEGIN:VEVENT\nUID:single-{}\nDTSTART:{}T{:02}0000\nDTEND:{}T{:02}3000\nSUMMARY:Meeting "
        "{}\n"
        "LOCATION:Room {}\nDESCRIPTION:Agenda of meeting {}\nEND:VEVENT\n",
        i, date(1 + i * 360 / 4000), hour, date(1 + i * 360 / 4000), hour, i, i % 40, i);
  }
  // The series start 15 days apart, on days 1 to 286, and the last ends on day 335. Their 20 * 50
  // occurrences and the 4,000 single events make 5,000. The hour stays below 9 because the format
  // writes a fixed 0 before it.
  for (int i = 0; i < 20; ++i) {
    ics += fmt::format(
        "BEGIN:VEVENT\nUID:daily-{}\nDTSTART:{}T0{}1500\nDTEND:{}T0{}4500\nRRULE:FREQ=DAILY;COUNT="
        "50\n"
        "SUMMARY:Standup {}\nEND:VEVENT\n",
        i, date(1 + i * 15), i % 9, date(1 + i * 15), i % 9, i);
  }
  return ics + "END:VCALENDAR\n";
}

class Machine {
 public:
  Machine() {
    char folder[] = "/tmp/orva-exchange-bench-XXXXXX";
    path_ = mkdtemp(folder);
    // Comes before the settings, the account and the mailbox, which are to be made in this folder.
    win32::SetMachineFolder(path_);
    // The imported times carry no zone, so the local one is fixed to give the same times on any
    // machine.
    setenv("TZ", "UTC", 1);
    config::Config = std::make_unique<config::TWCConfig>();
    win32::AddAccount("anna", "secret");
    std::vector<win32::AccountInfo> accounts;
    win32::ListAccounts(&accounts);
    // Takes the first account listed as anna's, which relies on the new folder holding no other.
    // Its SID ties the mailbox to the account.
    exchange::InformationStore::AddMailbox(
        "anna", "Anna", std::string(accounts[0].sid.begin(), accounts[0].sid.end()));
    exchange::InformationStore::ImportCalendar("anna", YearOfAppointments(), "bench.ics");
  }
  ~Machine() {
    config::Config.reset();
    std::filesystem::remove_all(path_);
  }

 private:
  std::string path_;
};

// Built on first use and shared by the benchmarks, so the large import runs once and outside the
// timed loops; the folder is removed when the program exits.
Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void Respond(benchmark::State& state, const char* view, const char* item,
             win32::DWORD cache_seconds) {
  TheMachine();
  // The machine is shared, so a value set by an earlier benchmark would otherwise still apply.
  SetLogonCacheSeconds(cache_seconds);
  Peer peer;
  for (auto _ : state) {
    // A new object for each iteration, so its construction is part of the time. With caching on,
    // only a logon that finds no entry yet, such as the first, pays for the password check.
    calendar::TWCExchange exchange(peer);
    exchange.Mailbox = "anna";
    exchange.Password = "secret";
    exchange.View = view;
    exchange.CalendarItem = item;
    benchmark::DoNotOptimize(exchange.BuildResponse());
  }
}

void BM_ListFirstPageCacheHit(benchmark::State& state) { Respond(state, "CA", "0", 120); }
// The same list near its end: the difference from the first page is what the position costs.
void BM_ListPage4900CacheHit(benchmark::State& state) { Respond(state, "CA", "4900", 120); }
void BM_DetailCacheHit(benchmark::State& state) { Respond(state, "CO", "2500", 120); }
void BM_ListFirstPageCacheMiss(benchmark::State& state) { Respond(state, "CA", "0", 0); }
void BM_ListPage4900CacheMiss(benchmark::State& state) { Respond(state, "CA", "4900", 0); }

// The logon without the page. Set against the cache-miss lists, it shows how much of their time is
// the password check.
void BM_PasswordCheckAlone(benchmark::State& state) {
  TheMachine();
  SetLogonCacheSeconds(0);
  for (auto _ : state) {
    win32::HANDLE token = nullptr;
    benchmark::DoNotOptimize(win32::LogonUser("anna", nullptr, "secret",
                                              win32::LOGON32_LOGON_NETWORK,
                                              win32::LOGON32_PROVIDER_DEFAULT, &token));
    // Closed inside the loop so that tokens do not pile up over the iterations; the time includes
    // it.
    win32::CloseHandle(token);
  }
}

BENCHMARK(BM_ListFirstPageCacheHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPage4900CacheHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetailCacheHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListFirstPageCacheMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPage4900CacheMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasswordCheckAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
