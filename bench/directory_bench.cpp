// The directory logon's cost, all on loopback in one temporary folder: a slapd (the tests'
// fixture) with a directory user and --users more, the machine joined to it over ldaps with a
// search as the service DN, and orva-bench-server. It measures
//   - the list page of a directory user whose logon the cache misses (LogonCacheSeconds 0)
//     against a bare simple bind of the same user by the same client library (OpenLDAP's), each
//     client on a connection of its own kept open, at 1 and 20 clients;
//   - the cache-hit list page of the directory user against a local user's;
//   - --users directory users logging on one after the other, each for the first time: the
//     server's resident size before and after, and its connections to the directory;
// and prints each aim as http_bench.sh does: its words, the bound in brackets, the ratio.
#include <fmt/format.h>
#include <ldap.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_programs.h"
#include "support/child_process.h"
#include "support/ldap_server.h"
#include "support/run_program.h"

namespace {

using orva::bench::Admin;
using orva::bench::Aim;
using orva::bench::Fail;
using orva::bench::Figures;
using orva::bench::Loadgen;
using orva::bench::ResidentKiB;
using orva::bench::Row;
using orva::testing::RunProgram;
using orva::testing::SlapdServer;
using Clock = std::chrono::steady_clock;

// Both passwords are put into the query of a page's path as they stand, so they keep to characters
// that need no percent-encoding.
constexpr char kDanaPassword[] = "Dana-Bench-1";
constexpr char kAnnaPassword[] = "Anna-Bench-2";

// Clients binds as dn on connections of their own, kept open, for seconds after warmup.
Figures BareBinds(const SlapdServer& slapd, const std::string& dn, int clients, double seconds,
                  double warmup) {
  std::atomic<bool> measuring{false}, done{false};
  // A client thread appends only to its own vector, so the latencies need no lock; they are merged
  // after the join.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      LDAP* ld = nullptr;
      ldap_initialize(&ld, slapd.LdapsUri().c_str());
      int version = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_DEMAND, zero = 0;
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
      ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
      ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, slapd.ca_file().c_str());
      // libldap applies the TLS options set above only when it builds a new context, so this call
      // has to come after them. The zero asks for a client's context, not a server's.
      ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero);
      // The length leaves out the literal's terminating zero, which would otherwise be sent as
      // part of the password.
      berval password{sizeof kDanaPassword - 1, const_cast<char*>(kDanaPassword)};
      // Binding again on the same handle reuses its connection. The first bind also pays for the
      // TCP connection and the TLS handshake, which the warm-up is there to absorb.
      while (!done) {
        auto start = Clock::now();
        int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr,
                                  nullptr);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Tested when the bind has finished: one begun in the warm-up that ends inside the window
        // counts with its full time, and one that ends after the window is dropped.
        if (!measuring) continue;
        if (rc == LDAP_SUCCESS) {
          latencies[c].push_back(ms);
        } else {
          ++failed;
        }
      }
      ldap_unbind_ext_s(ld, nullptr, nullptr);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The window closes before the threads are told to stop, so binds still under way are not added
  // to a rate that is divided by seconds.
  measuring = false;
  done = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failed = failed;
  // Without a successful bind there is nothing to index below; the figures stay 0 except for the
  // failures.
  if (all.empty()) return f;
  f.rate = static_cast<double>(all.size()) / seconds;
  // The percentiles are picked by index from the sorted times: of 200 binds, p50 is index 100 and
  // p99 is index 198, the second slowest.
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.max = all.back();
  return f;
}

// The established TCP connections on the machine to port (the server is the only client).
int ConnectionsTo(int port) {
  int count = 0;
  // The kernel lists IPv4 and IPv6 sockets in separate tables, and the connection may be in
  // either.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = remote.rfind(':');
      // State 01 is an established connection, and addresses are in hexadecimal: a remote of
      // 0100007F:1F90 is port 8080. Only the remote column is compared, so a loopback connection,
      // which is listed once for either end, counts once, from the client's side.
      if (state == "01" && colon != std::string::npos &&
          std::stoi(remote.substr(colon + 1), nullptr, 16) == port) {
        ++count;
      }
    }
  }
  return count;
}

// Called while the server is running, so the runs that follow rely on the server taking up the new
// value without a restart.
void SetCacheSeconds(int seconds) {
  Admin({"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa", "/v", "LogonCacheSeconds",
         "/t", "REG_DWORD", "/d", std::to_string(seconds), "/f"});
}

}  // namespace

// Exits with 0 when the measured runs had no failures, 2 when one of them had, and 1 through Fail.
// A ratio that misses its aim is only printed and does not change the exit code.
int main(int argc, char** argv) {
  CLI::App app{"The directory logon's cost against a bare LDAP bind, on loopback"};
  std::string build_dir = ORVA_BINARY_DIR;
  double seconds = 3, warmup = 1;
  int users = 1000, pool = 4;
  app.add_option("--build-dir", build_dir, "The build whose bin/ and bench/ programs run")
      ->capture_default_str();
  app.add_option("--seconds", seconds, "Measured time of each run")->capture_default_str();
  app.add_option("--warmup", warmup, "Time before each measurement")->capture_default_str();
  app.add_option("--users", users, "Directory users logging on for the first time, in turn")
      ->capture_default_str();
  app.add_option("--pool", pool, "The domain's connection pool (domain join --pool)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  orva::bench::SetUp("directory_bench", build_dir);

  // mkdtemp writes the folder's real name over the X's, so this has to be a writable array.
  char folder_template[] = "/tmp/orva-directory-bench-XXXXXX";
  if (!mkdtemp(folder_template)) Fail("no temporary folder");
  const std::string tmp = folder_template;
  const std::string machine = tmp + "/machine";
  std::filesystem::create_directory(machine);
  // Set before the first orva-admin call, because that program and the server inherit it and so
  // work on the same machine folder.
  setenv("ORVA_MACHINE", machine.c_str(), 1);
  int status = 0;
  {
    fmt::print(stderr, "directory_bench: starting slapd with {} users\n", users);
    SlapdServer slapd(tmp + "/slapd");
    slapd.AddPerson("dana", kDanaPassword);
    std::string ldif;
    for (int i = 0; i < users; ++i) {
      // The names p0, p1 and so on and the passwords pw-p0, pw-p1 have to agree with the path
      // pattern of the first-logon run below. The blank line after an entry separates it from the
      // next in LDIF, which lets all users go in with one call.
      std::string uid = fmt::format("p{}", i);
      ldif += fmt::format(
          "dn: {}\nobjectClass: inetOrgPerson\ncn: {}\nsn: {}\nuid: {}\nuserPassword: {}\n\n",
          SlapdServer::PersonDn(uid), uid, uid, uid, SlapdServer::HashPassword("pw-" + uid));
    }
    if (users > 0) slapd.AddLdif(ldif);

    const int port = orva::bench::FreePort();
    const std::string orva_key = "HKLM\\Software\\TARROW\\Orva";
    Admin({"store", "init"});
    Admin({"reg", "add", orva_key, "/v", "Port", "/t", "REG_DWORD", "/d", std::to_string(port),
           "/f"});
    Admin({"reg", "add", orva_key, "/v", "MaxConnections", "/t", "REG_DWORD", "/d", "200", "/f"});
    // The log and the trace lie in the temporary folder and are removed with it.
    Admin({"reg", "add", orva_key, "/v", "LogFile", "/t", "REG_SZ", "/d", tmp + "/orva.log", "/f"});
    Admin({"reg", "add", orva_key, "/v", "TraceFile", "/t", "REG_SZ", "/d", tmp + "/orva.trace",
           "/f"});
    // anna is a local account with a mailbox made here, while dana exists only in the directory.
    // That difference is what the cache-hit runs compare.
    Admin({"account", "add", "anna", "--password-stdin"}, std::string(kAnnaPassword) + "\n");
    Admin({"mailbox", "add", "anna", "--account", "anna"});
    Admin(
        {"domain", "join", slapd.LdapsUri(), "--base", SlapdServer::kSuffix, "--ca-file",
         slapd.ca_file(), "--user-filter", "(&(objectClass=inetOrgPerson)(uid=%u))", "--service-dn",
         SlapdServer::kServiceDn, "--password-stdin", "--pool", std::to_string(pool)},
        std::string(SlapdServer::kServicePassword) + "\n");

    // Started once the settings, accounts and domain are in place. Being declared after slapd, it
    // is destroyed first, so the directory is still up while the server shuts down.
    orva::bench::BenchServer server(tmp, port);
    const std::string dana_page = fmt::format("/?U=dana&P={}&E=CA&X=0", kDanaPassword);
    const std::string anna_page = fmt::format("/?U=anna&P={}&E=CA&X=0", kAnnaPassword);
    // Dana's first logon makes her mailbox.
    Loadgen(port, dana_page, 1, 0.2, 0, 0);

    fmt::print(
        "\nDirectory logon on loopback: {} cores, {} s per run after {} s warm-up; slapd "
        "over ldaps; pool of {}\n",
        std::thread::hardware_concurrency(), seconds, warmup, pool);
    orva::bench::Heading();
    // Index 0 holds the run with 1 client and index 1 the run with 20; the ratios at the end
    // depend on this.
    Figures bind[2], miss[2], hit_dana[2], hit_anna[2];
    const int client_counts[2] = {1, 20};
    // With no caching, a page request has to have the password checked by the directory, which
    // makes it comparable with the bare bind.
    SetCacheSeconds(0);
    for (int i = 0; i < 2; ++i) {
      bind[i] = BareBinds(slapd, SlapdServer::PersonDn("dana"), client_counts[i], seconds, warmup);
      Row("bare bind (libldap, connection kept)", client_counts[i], bind[i]);
      miss[i] = Loadgen(port, dana_page, client_counts[i], seconds, warmup, server.pid());
      Row("list page, directory user, cache missed", client_counts[i], miss[i]);
    }
    // An hour outlasts runs of the default length, so after a user's first logon the later ones
    // are hits. The value stays in force for the first-logon run.
    SetCacheSeconds(3600);
    for (int i = 0; i < 2; ++i) {
      hit_anna[i] = Loadgen(port, anna_page, client_counts[i], seconds, warmup, server.pid());
      Row("list page, local user, cache hit", client_counts[i], hit_anna[i]);
      hit_dana[i] = Loadgen(port, dana_page, client_counts[i], seconds, warmup, server.pid());
      Row("list page, directory user, cache hit", client_counts[i], hit_dana[i]);
    }
    // Read after the runs above, so that the growth shown comes from the new users and not from
    // the server's start or its first pages.
    long rss_before = ResidentKiB(server.pid());
    auto first = std::chrono::steady_clock::now();
    Figures firsts;
    if (users > 0) {
      // The 600 seconds are only an upper limit, as the run ends once all users have been asked
      // for. There is no warm-up, because a first logon spent there could not be repeated, and no
      // process to measure, because CPU is taken over the whole window.
      firsts = Loadgen(port, "/?U=p{N}&P=pw-p{N}&E=CA&X=0", 20, 600, 0, 0,
                       {"--vary", std::to_string(users), "--each-once"});
    }
    // Wall time around the whole call, so it includes starting loadgen. With no users it is close
    // to 0.
    double first_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    long rss_after = ResidentKiB(server.pid());
    // Counted while the server is still running, so connections it keeps open to the directory are
    // included.
    int connections = ConnectionsTo(slapd.ldaps_port());
    fmt::print(
        "\n{} directory users' first logons (20 clients): {:.1f} s, {} failed; resident "
        "size {:.1f} MiB before, {:.1f} MiB after; connections to the directory: {}\n",
        users, first_seconds, firsts.failed, rss_before / 1024.0, rss_after / 1024.0, connections);

    fmt::print("\nRatios against the aims (wall: p50 latency at 1 client, req/s at 20):\n");
    // Above 1 means the page is slower in both forms. At 1 client the page's latency is divided by
    // the bind's; at 20 the rates are divided the other way round: 500 binds and 400 pages per
    // second give 1.25, which misses the bound of 1.2.
    Aim("cache-missed page / bare bind, directory user, 1 client [<= 1.2]",
        miss[0].p50 / bind[0].p50);
    Aim("cache-missed page / bare bind, directory user, 20 clients [<= 1.2]",
        bind[1].rate / miss[1].rate);
    Aim("cache-hit page, directory / local user, 1 client [<= 1.1]",
        hit_dana[0].p50 / hit_anna[0].p50);
    Aim("cache-hit page, directory / local user, 20 clients [<= 1.1]",
        hit_anna[1].rate / hit_dana[1].rate);
    // The cast keeps the fraction: 3 connections with a pool of 4 give 0.75, where integer
    // division would give 0.
    Aim(fmt::format("connections to the directory after {} users / pool [<= 1]", users),
        static_cast<double>(connections) / pool);
    for (const Figures* f : {&bind[0], &bind[1], &miss[0], &miss[1], &hit_dana[0], &hit_dana[1],
                             &hit_anna[0], &hit_anna[1], &firsts}) {
      if (f->failed) status = 2;
    }
  }
  // The server and slapd ended with the block above, so neither is still using the folder.
  std::filesystem::remove_all(tmp);
  return status;
}
