// The syncs that pages start: one per mailbox however many pages ask, a page that waits no longer
// than it was told, and a stop that ends every wait at once.
#include "sources/on_demand_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "exchange/calendar_source.h"
#include "exchange_test_support.h"
#include "support/calendar_servers.h"
#include "support/child_process.h"
#include "support/scripted_server.h"

namespace orva::testing {
namespace {

using exchange::CalendarSource;
using exchange::CalendarSources;
using exchange::InformationStore;
using namespace std::chrono_literals;

constexpr char kAlicePassword[] = "Alice-Pw-17";

// Each test starts from the mailbox fixture and stores sources through Follow or by hand; the
// passwords go to SyncAndWait, not into the source.
class OnDemandSyncTest : public MailboxTest {
 protected:
  static void Follow(const std::string& url) {
    CalendarSource source;
    source.alias = "alice";
    source.url = url;
    source.pass_through = true;
    CalendarSources::Set(source);
  }
};

TEST_F(OnDemandSyncTest, PagesShareOneSyncAndWaitNoLongerThanTold) {
  RadicaleServer radicale(machine_.File("radicale"), "alice", kAlicePassword);
  radicale.MakeCalendar("cal", "Calendar");
  radicale.Put("cal", "e1", SimpleEvent("e1@alice", "20270310T090000", "20270310T100000", "Met"));
  Follow(radicale.CalendarUrl("cal"));
  // The counters are atomic because several page threads raise done, and the report callback need
  // not run on the thread that reads reports.
  std::atomic<int> reports = 0;
  sources::OnDemandSyncs syncs(2, 2, [&](const std::string&, const sources::SyncOutcome& outcome) {
    EXPECT_TRUE(outcome.ok) << outcome.error;
    ++reports;
  });
  std::vector<std::thread> pages;
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) {
    pages.emplace_back([&] {
      // The alias comes in capitals while the source was stored as alice, so the lookup has to
      // ignore case.
      auto outcome =
          syncs.SyncAndWait("ALICE", radicale.CalendarUrl("cal"), "alice", kAlicePassword, 20s);
      // The outcome is empty when the wait ran out, so it is tested before it is read.
      if (outcome && outcome->ok) ++done;
    });
  }
  for (auto& page : pages) page.join();
  EXPECT_EQ(done, 4);
  // How many syncs run depends on timing: one if all four pages join the same sync, up to four if
  // each page comes after the sync before it has ended.
  EXPECT_GE(reports, 1);
  EXPECT_LE(reports, 4);
  EXPECT_EQ(Subjects(), std::vector<std::string>{"Met"});
  EXPECT_EQ(syncs.pending(), 0u);
}

TEST_F(OnDemandSyncTest, AHungServerCostsAPageItsWaitAndStopEndsTheWaits) {
  ScriptedServer hung([](const ScriptedRequest&) {
    ScriptedAnswer answer;
    answer.never = true;
    return answer;
  });
  Follow(hung.base() + "/alice/cal/");
  sources::OnDemandSyncs syncs(1, 1, {});
  const std::string url = hung.base() + "/alice/cal/";
  auto started = std::chrono::steady_clock::now();
  // The page gives up after 300 ms; the limit of 5 s leaves room for a slow machine.
  EXPECT_FALSE(syncs.SyncAndWait("alice", url, "alice", kAlicePassword, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(syncs.pending(), 1u) << "the sync goes on without the page";

  // This page may wait 60 s, so a join within the 5 s checked below can only come from the stop.
  std::thread waiting([&] {
    // However the stop and the cancelled sync's end meet, the wait ends with no outcome.
    EXPECT_FALSE(syncs.SyncAndWait("alice", url, "alice", "", 60s));
  });
  // Gives the thread time to enter its wait. Should it come later than Stop, it must still get no
  // outcome, as the call after the join checks.
  std::this_thread::sleep_for(100ms);
  started = std::chrono::steady_clock::now();
  // Stop has to come before the join: the other way round the join would sit out the full 60 s.
  syncs.Stop();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a stop ends the waits at once";
  EXPECT_FALSE(syncs.SyncAndWait("alice", url, "alice", kAlicePassword, 10s));
  for (const auto& request : hung.Requests())
    EXPECT_FALSE(request.authorization.empty()) << "the user's credentials went along";
}

TEST_F(OnDemandSyncTest, OneServerGetsNoMoreSyncsAtOnceThanItsBound) {
  // A sync that reaches such a server gets no answer and keeps its place, so the counts below hold
  // still while they are read.
  auto hung_server = [] {
    return std::make_unique<ScriptedServer>([](const ScriptedRequest&) {
      ScriptedAnswer answer;
      answer.never = true;
      return answer;
    });
  };
  auto busy = hung_server(), other = hung_server();
  const char* aliases[] = {"alice", "bob", "carol", "dave"};
  for (const char* alias : aliases) {
    // The fixture already has alice's mailbox; the others are added here.
    if (std::string(alias) != "alice")
      InformationStore::AddMailbox(alias, alias, std::string("\x01\x05", 2));
    CalendarSource source;
    source.alias = alias;
    // alice, bob and carol share the busy server, and dave alone uses the other.
    source.url = (std::string(alias) == "dave" ? other : busy)->base() + "/" + alias + "/";
    source.pass_through = true;
    CalendarSources::Set(source);
  }
  // Four syncs may run in all but two on one server, so the total is not what holds the third one
  // back.
  sources::OnDemandSyncs syncs(4, 2, {});
  for (const char* alias : aliases) {
    auto url = CalendarSources::Find(alias)->url;
    // The 10 ms wait serves just to start the sync: the page leaves and its sync stays pending.
    EXPECT_FALSE(syncs.SyncAndWait(alias, url, alias, kAlicePassword, 10ms));
  }
  // Two of the three on the busy server run and the third waits; the other server's runs beside.
  EXPECT_TRUE(WaitUntil(
      [&] { return busy->Requests().size() == 2 && other->Requests().size() == 1; }, 10s));
  // A third request to the busy server would have time to show up here if the bound did not hold.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(busy->Requests().size(), 2u);
  // Pending counts running and waiting syncs alike: two running on busy, one waiting for it, one
  // running on other.
  EXPECT_EQ(syncs.pending(), 4u);
  syncs.Stop();
}

}  // namespace
}  // namespace orva::testing
