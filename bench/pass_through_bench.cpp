// Pass-through calendars' cost, all on loopback in one temporary folder: a slapd (the tests'
// fixture) with --users directory users and Radicale holding each one's calendar of --events
// events with the same password (its storage written directly), the machine joined with the
// default source, and orva-bench-server. It measures
//   - the list page of a user whose copy is fresh against the same page with no source at all
//     (the same mailbox and events, the default removed), at 1 and 20 clients;
//   - pages that each find the copy too old after one change on the server, against a calendar
//     of --big events: p50, p99 and the longest, against CalendarSyncWait;
//   - --users users' first pages at once (each waits for its first sync), then all of them
//     paging at --users clients: the rate, p99, the server's resident size and store.db's size;
// and prints each aim as http_bench.sh does: its words, the bound in brackets, the ratio.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_programs.h"
#include "support/calendar_servers.h"
#include "support/http_client.h"
#include "support/ldap_server.h"
#include "support/run_program.h"

namespace {

using orva::bench::Admin;
using orva::bench::Aim;
using orva::bench::BenchServer;
using orva::bench::Fail;
using orva::bench::Figures;
using orva::bench::Loadgen;
using orva::bench::Progress;
using orva::bench::ResidentKiB;
using orva::bench::Row;
using orva::testing::SlapdServer;
using Clock = std::chrono::steady_clock;

constexpr int kSyncWaitMs = 2000;
const std::string kOrvaKey = "HKLM\\Software\\TARROW\\Orva";

void Setting(const std::string& name, const std::string& type, const std::string& value,
             const std::string& key = kOrvaKey) {
  Admin({"reg", "add", key, "/v", name, "/t", type, "/d", value, "/f"});
}

// One event resource as Radicale stores it.
std::string EventText(const std::string& user, int i, const std::string& summary) {
  int day = i % 300, month = day / 28 % 12 + 1, mday = day % 28 + 1, hour = 8 + i % 10;
  return fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orva bench//EN\r\nBEGIN:VEVENT\r\n"
      "UID:{}-{}@bench\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:2027{:02}{:02}T{:02}0000\r\n"
      "DTEND:2027{:02}{:02}T{:02}3000\r\nSUMMARY:{}\r\nLOCATION:Room {}\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n",
      user, i, month, mday, hour, month, mday, hour, summary, i % 40);
}

// The user's calendar "cal" of events events, written straight into Radicale's storage.
void WriteCalendar(const std::string& collections, const std::string& user, int events) {
  std::string folder = collections + "/collection-root/" + user + "/cal";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/.Radicale.props")
      << R"({"C:supported-calendar-component-set": "VEVENT", "D:displayname": "Calendar", )"
      << R"("tag": "VCALENDAR"})";
  for (int i = 0; i < events; ++i)
    std::ofstream(fmt::format("{}/e{:05}.ics", folder, i), std::ios::binary)
        << EventText(user, i, fmt::format("Meeting {}", i));
}

int SyncedCopies(const std::string& store, bool failed = false) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    const char* sql = failed ? "SELECT count(*) FROM sources WHERE failures > 0"
                             : "SELECT count(*) FROM sources WHERE last_success > 0";
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      count = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return count;
}

// One page, as a phone asks for it, waiting as long as a gateway would.
std::string Fetch(int port, const std::string& path) {
  orva::testing::TestClient client(port);
  if (!client.connected()) return {};
  client.Send("GET " + path + " HTTP/1.0\r\n\r\n");
  return client.ReadAll(std::chrono::seconds(60));
}

// One calendar page; asked again while the calendar is being loaded. Anything else ends the
// bench.
std::string Page(int port, const std::string& path) {
  for (auto until = Clock::now() + std::chrono::minutes(5); Clock::now() < until;) {
    std::string page = Fetch(port, path);
    if (page.find("HTTP/1.0 200") == 0 && page.find("Meeting") != std::string::npos) return page;
    if (page.find("being loaded") == std::string::npos)
      Fail("no calendar page for " + path + ": " + page);
  }
  Fail("the calendar of " + path + " was still being loaded after 5 minutes");
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Pass-through calendars' cost: fresh pages, pages that sync, many users"};
  std::string build_dir = ORVA_BINARY_DIR;
  double seconds = 3, warmup = 1;
  int users = 200, events = 500, big = 5000, changes = 20;
  app.add_option("--build-dir", build_dir, "The build whose bin/ and bench/ programs run")
      ->capture_default_str();
  app.add_option("--seconds", seconds, "Measured time of each run")->capture_default_str();
  app.add_option("--warmup", warmup, "Time before each measurement")->capture_default_str();
  app.add_option("--users", users, "Directory users paging at once")->capture_default_str();
  app.add_option("--events", events, "Events in each user's calendar")->capture_default_str();
  app.add_option("--big", big, "Events in the calendar of the pages that sync")
      ->capture_default_str();
  app.add_option("--changes", changes, "Pages that each sync one change")->capture_default_str();
  bool keep = false;
  app.add_flag("--keep", keep,
               "Keep the temporary folder (its path is printed) for a look; a failed run keeps it "
               "always");
  CLI11_PARSE(app, argc, argv);
  orva::bench::SetUp("pass_through_bench", build_dir);

  char folder_template[] = "/tmp/orva-pass-through-bench-XXXXXX";
  if (!mkdtemp(folder_template)) Fail("no temporary folder");
  const std::string tmp = folder_template;
  const std::string machine = tmp + "/machine";
  std::filesystem::create_directory(machine);
  setenv("ORVA_MACHINE", machine.c_str(), 1);
  int status = 0;
  {
    Progress(fmt::format("slapd and Radicale with {} users of {} events and one of {}", users,
                         events, big));
    SlapdServer slapd(tmp + "/slapd");
    std::string ldif, htpasswd;
    auto add_user = [&](const std::string& uid, const std::string& password) {
      ldif += fmt::format(
          "dn: {}\nobjectClass: inetOrgPerson\ncn: {}\nsn: {}\nuid: {}\nuserPassword: {}\n\n",
          SlapdServer::PersonDn(uid), uid, uid, uid, SlapdServer::HashPassword(password));
    };
    for (int i = 0; i < users; ++i) add_user(fmt::format("u{}", i), fmt::format("pw-u{}", i));
    for (const char* uid : {"carl", "dana"}) add_user(uid, std::string("pw-") + uid);
    slapd.AddLdif(ldif);

    const std::string radicale_folder = tmp + "/radicale";
    orva::testing::RadicaleServer radicale(radicale_folder, "carl", "pw-carl");
    radicale.SetUser("dana", "pw-dana");
    for (int i = 0; i < users; ++i)
      radicale.SetUser(fmt::format("u{}", i), fmt::format("pw-u{}", i));
    WriteCalendar(radicale_folder + "/collections", "carl", events);
    WriteCalendar(radicale_folder + "/collections", "dana", big);
    for (int i = 0; i < users; ++i)
      WriteCalendar(radicale_folder + "/collections", fmt::format("u{}", i), events);

    const int port = orva::bench::FreePort();
    Admin({"store", "init"});
    Setting("Port", "REG_DWORD", std::to_string(port));
    Setting("MaxConnections", "REG_DWORD", std::to_string(users + 50));
    Setting("LogFile", "REG_SZ", tmp + "/orva.log");
    Setting("TraceFile", "REG_SZ", tmp + "/orva.trace");
    Setting("CalendarMaxAge", "REG_DWORD", "3600");
    Setting("LogonCacheSeconds", "REG_DWORD", "3600",
            "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa");
    Admin({"domain", "join", slapd.LdapsUri(), "--base", SlapdServer::kSuffix, "--ca-file",
           slapd.ca_file(), "--user-filter", "(&(objectClass=inetOrgPerson)(uid=%u))",
           "--service-dn", SlapdServer::kServiceDn, "--password-stdin"},
          std::string(SlapdServer::kServicePassword) + "\n");
    Admin({"calendar", "source", "default", "set", radicale.base() + "/%u/cal/"});

    fmt::print(
        "\nPass-through calendars on loopback: {} cores, {} s per run after {} s warm-up; "
        "load before: {}",
        std::thread::hardware_concurrency(), seconds, warmup,
        orva::testing::ReadTextFile("/proc/loadavg"));
    orva::bench::Heading();

    const std::string carl_page = "/?U=carl&P=pw-carl&E=CA&X=0";
    const int client_counts[2] = {1, 20};
    Figures fresh[2], plain[2], firsts, paging;
    long rss_before = 0, rss_after = 0;
    double first_seconds = 0;
    int failed_syncs = 0;
    {
      BenchServer server(tmp, port);
      // Carl's first page makes his mailbox and his copy.
      Page(port, carl_page);
      for (int i = 0; i < 2; ++i) {
        fresh[i] = Loadgen(port, carl_page, client_counts[i], seconds, warmup, server.pid());
        Row("list page, pass-through copy fresh", client_counts[i], fresh[i]);
      }
      rss_before = ResidentKiB(server.pid());
      auto first = Clock::now();
      firsts = Loadgen(port, "/?U=u{N}&P=pw-u{N}&E=CA&X=0", users, 600, 0, 0,
                       {"--vary", std::to_string(users), "--each-once"});
      Row(fmt::format("{} users' first pages at once", users), users, firsts);
      // The syncs that the first pages gave up waiting for go on: all copies made, then paging.
      while (SyncedCopies(machine + "/store.db") + SyncedCopies(machine + "/store.db", true) <
             users + 1) {
        if (std::chrono::duration<double>(Clock::now() - first).count() > 900)
          Fail("the first syncs did not end within 15 minutes");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      first_seconds = std::chrono::duration<double>(Clock::now() - first).count();
      failed_syncs = SyncedCopies(machine + "/store.db", true);
      paging = Loadgen(port, "/?U=u{N}&P=pw-u{N}&E=CA&X=0", users, seconds, warmup, server.pid(),
                       {"--vary", std::to_string(users)});
      Row(fmt::format("{} users paging, copies fresh", users), users, paging);
      rss_after = ResidentKiB(server.pid());
    }
    // The same mailbox and events with no source at all: today's page.
    Admin({"calendar", "source", "default", "remove"});
    {
      BenchServer server(tmp, port);
      for (int i = 0; i < 2; ++i) {
        plain[i] = Loadgen(port, carl_page, client_counts[i], seconds, warmup, server.pid());
        Row("list page, no source", client_counts[i], plain[i]);
      }
    }
    auto store_bytes = std::filesystem::file_size(machine + "/store.db");

    // Pages that each find the copy a second old after one change on the server.
    Admin({"calendar", "source", "default", "set", radicale.base() + "/%u/cal/"});
    Setting("CalendarMaxAge", "REG_DWORD", "1");
    Setting("CalendarSyncWait", "REG_DWORD", std::to_string(kSyncWaitMs));
    std::vector<double> sync_pages;
    int stale_pages = 0;  // pages served before their sync ended
    {
      BenchServer server(tmp, port);
      const std::string dana_page = "/?U=dana&P=pw-dana&E=CA&X=0";
      Progress(fmt::format("dana's first sync of {} events", big));
      Page(port, dana_page);
      radicale.ActAs("dana");
      for (int i = 0; i < changes; ++i) {
        // The first event of the calendar: the first line of the list page.
        radicale.Put("cal", "e00000", EventText("dana", 0, fmt::format("Changed {}", i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        auto started = Clock::now();
        std::string page = Page(port, dana_page);
        sync_pages.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (page.find(fmt::format("Changed {}", i)) == std::string::npos) ++stale_pages;
      }
    }
    const double sync_p50 = Percentile(sync_pages, 0.5), sync_p99 = Percentile(sync_pages, 0.99),
                 sync_max = Percentile(sync_pages, 1.0);
    fmt::print(
        "{:<50} {:>7} {:>9} {:>8.2f} {:>8.2f} {:>8.2f}   ({} of {} served the copy before)\n",
        fmt::format("page that syncs one change of {}", big), 1, "-", sync_p50, sync_p99, sync_max,
        stale_pages, changes);
    fmt::print(
        "\n{} users' first pages at once, until every copy was made ({} events each): {:.1f} s, "
        "{} pages failed, {} syncs failed; resident size {:.1f} MiB before, {:.1f} MiB after; "
        "store.db {:.1f} MiB "
        "({:.0f} KiB a user of {} events: 1,000 users about {:.0f} MiB, less the copies unused "
        "for CalendarKeepDays)\n",
        users, events, first_seconds, firsts.failed, failed_syncs, rss_before / 1024.0,
        rss_after / 1024.0, static_cast<double>(store_bytes) / (1 << 20),
        static_cast<double>(store_bytes) / 1024.0 / (users + 1), events,
        static_cast<double>(store_bytes) / (users + 1) * 1000 / (1 << 20));

    fmt::print("\nRatios against the aims (wall: p50 latency at 1 client, req/s at 20):\n");
    Aim("fresh pass-through page / page without a source, 1 client [<= 1.1]",
        fresh[0].p50 / plain[0].p50);
    Aim("fresh pass-through page / page without a source, 20 clients [<= 1.1]",
        plain[1].rate / fresh[1].rate);
    Aim(fmt::format("longest page that syncs / (CalendarSyncWait + 50 ms) [<= 1]"),
        sync_max / (kSyncWaitMs + 50));
    for (const Figures* f : {&fresh[0], &fresh[1], &plain[0], &plain[1], &firsts, &paging})
      if (f->failed) status = 2;
  }
  if (keep)
    fmt::print(stderr, "pass_through_bench: kept {}\n", tmp);
  else
    std::filesystem::remove_all(tmp);
  return status;
}
