// The background syncs side by side, against real servers on loopback: nginx serving .ics files,
// scripted servers that take their time and count the requests they serve at once, and silent
// servers that take connections and never answer. The bounds are read at the servers: never more
// syncs at once than the bound, never more than two against one host, one at a time against a
// host that did not answer in time; healthy sources are synced while silent ones hold their
// slots; destroying the scheduler ends the syncs that wait for an answer.
#include "service/source_scheduler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "exchange/calendar_source.h"
#include "logging/orva_events.h"
#include "logging/process_objects.h"
#include "rtl/registry.h"
#include "support/calendar_servers.h"
#include "support/child_process.h"
#include "support/event_log.h"
#include "support/machine_folder.h"
#include "support/scripted_server.h"

namespace orva::testing {
namespace {

using exchange::CalendarSource;
using exchange::CalendarSources;
using exchange::InformationStore;
using service::HostAnswer;
using service::HostChange;
using service::QueuedSource;
using service::SourceQueue;
using service::SourceSyncSettings;
using service::TSourceScheduler;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// --- the queue's rules, without threads or servers ----------------------------------------------

QueuedSource On(const std::string& host, const std::string& alias, bool failing = false) {
  return {alias, "http://" + host + "/" + alias + ".ics", host, failing};
}

// The aliases Take hands out until it hands out none.
std::vector<std::string> TakeAll(SourceQueue& queue, std::vector<QueuedSource>* taken = nullptr) {
  std::vector<std::string> aliases;
  while (auto source = queue.Take()) {
    aliases.push_back(source->alias);
    if (taken) taken->push_back(*source);
  }
  return aliases;
}

TEST(SourceQueueTest, HostsTakeTurnsWithinThePerHostAndTheOverallBound) {
  SourceQueue queue(3, 2);
  for (const char* alias : {"a1", "a2", "a3", "a4"}) queue.Add(On("a", alias));
  queue.Add(On("b", "b1"));
  std::vector<QueuedSource> taken;
  // a's turn, b's, then a's second slot; the bound of three is reached.
  EXPECT_THAT(TakeAll(queue, &taken), ElementsAre("a1", "b1", "a2"));
  queue.Done(taken[1], HostAnswer::kAnswered);  // b1: a slot is free, but a has two in flight
  EXPECT_THAT(TakeAll(queue), ElementsAre());
  queue.Done(taken[0], HostAnswer::kAnswered);
  EXPECT_THAT(TakeAll(queue), ElementsAre("a3"));
  EXPECT_EQ(queue.waiting(), 1u);
  EXPECT_EQ(queue.in_flight(), 2);
}

TEST(SourceQueueTest, ASourceWaitingOrInFlightIsNotQueuedAgain) {
  SourceQueue queue(4, 2);
  EXPECT_TRUE(queue.Add(On("a", "a1")));
  EXPECT_FALSE(queue.Add(On("a", "a1")));  // waiting
  auto a1 = queue.Take();
  ASSERT_TRUE(a1);
  EXPECT_FALSE(queue.Add(On("a", "a1")));  // in flight
  queue.Done(*a1, HostAnswer::kAnswered);
  EXPECT_TRUE(queue.Add(On("a", "a1")));  // due again after its sync
}

TEST(SourceQueueTest, SourcesThatFailedLastWaitBehindTheOthers) {
  SourceQueue queue(1, 2);
  queue.Add(On("a", "a1", true));
  queue.Add(On("b", "b1", true));
  queue.Add(On("c", "c1"));
  std::vector<std::string> order;
  while (auto source = queue.Take()) {
    order.push_back(source->alias);
    queue.Done(*source, HostAnswer::kAnswered);
  }
  EXPECT_THAT(order, ElementsAre("c1", "a1", "b1"));
}

// A host that timed out gets one sync at a time, once its syncs in flight have ended, until one
// is answered; the silent hosts together hold half the slots at most.
TEST(SourceQueueTest, ASilentHostGetsOneSyncAtATimeUntilItAnswers) {
  SourceQueue queue(4, 2);
  for (const char* host : {"s", "t", "u"})
    for (int i = 1; i <= 3; ++i) queue.Add(On(host, host + std::to_string(i)));
  std::vector<QueuedSource> taken;
  EXPECT_THAT(TakeAll(queue, &taken), ElementsAre("s1", "t1", "u1", "s2"));
  EXPECT_EQ(queue.Done(taken[0], HostAnswer::kTimedOut), HostChange::kTurnedSilent);  // s1
  EXPECT_TRUE(queue.IsSilent("s"));
  EXPECT_THAT(TakeAll(queue, &taken), ElementsAre("t2"));  // not s: s2 is still in flight
  EXPECT_EQ(queue.Done(taken[3], HostAnswer::kTimedOut), HostChange::kNone);          // s2
  EXPECT_EQ(queue.Done(taken[1], HostAnswer::kTimedOut), HostChange::kTurnedSilent);  // t1
  // In flight: u1, and t2 of the silent t. s may have one, and the silent hosts two slots.
  EXPECT_THAT(TakeAll(queue, &taken), ElementsAre("u2", "s3"));
  EXPECT_EQ(queue.Done(taken[2], HostAnswer::kTimedOut), HostChange::kTurnedSilent);  // u1
  // t2, u2 and s3 of silent hosts hold more than half the slots: nothing starts.
  EXPECT_THAT(TakeAll(queue), ElementsAre());
  EXPECT_EQ(queue.Done(taken[6], HostAnswer::kAnswered), HostChange::kAnswersAgain);  // s3
  EXPECT_FALSE(queue.IsSilent("s"));
  EXPECT_THAT(TakeAll(queue), ElementsAre());  // t2 and u2 still take the silent hosts' two
  EXPECT_EQ(queue.Done(taken[4], HostAnswer::kAnswered), HostChange::kAnswersAgain);  // t2
  EXPECT_THAT(TakeAll(queue), ElementsAre("t3"));  // u2 holds u's one
  EXPECT_EQ(queue.waiting(), 1u);
}

TEST(SourceQueueTest, TheHostOfASourceIsItsOrigin) {
  EXPECT_EQ(service::SourceHost("https://Cal.Example.org/a/b.ics"), "https://cal.example.org:443");
  EXPECT_EQ(service::SourceHost("webcal://cal.example.org/b.ics"), "https://cal.example.org:443");
  EXPECT_EQ(service::SourceHost("http://cal.example.org:8080/dav/"), "http://cal.example.org:8080");
  EXPECT_EQ(service::SourceHost("not a url"), "not a url");
}

// --- the scheduler against servers ------------------------------------------------------------

// Takes connections on a loopback port and answers none of them until told to; counts the
// connections open at once, also since the first one was closed by its client.
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      ADD_FAILURE() << "the silent server cannot listen";
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    if (pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentServer() {
    char stop = 's';
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
    for (auto& [fd, request] : connections_) close(fd);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  const std::string& base() const { return base_; }
  // From now on every request gets this calendar, and the connection is closed after it.
  void AnswerWith(const std::string& calendar) {
    std::lock_guard lock(mutex_);
    answer_ = calendar;
  }
  int open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  int most_open() const {
    std::lock_guard lock(mutex_);
    return most_open_;
  }
  int most_open_since_a_close() const {
    std::lock_guard lock(mutex_);
    return most_open_since_a_close_;
  }
  int accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& [fd, request] : connections_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      // Ends first, then new connections: a client closes one before it opens the next.
      for (std::size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents) Read(fds[i].fd);
      if (fds[1].revents & POLLIN) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_[fd];
        std::lock_guard lock(mutex_);
        ++accepted_;
        most_open_ = std::max(most_open_, ++open_);
        if (closed_any_) most_open_since_a_close_ = std::max(most_open_since_a_close_, open_);
      }
    }
  }
  void Read(int fd) {
    char data[4096];
    ssize_t n = recv(fd, data, sizeof data, 0);
    std::string answer;
    if (n > 0) {
      std::string& request = connections_[fd];
      request.append(data, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      if (answer_.empty() || request.find("\r\n\r\n") == std::string::npos) return;
      answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(answer_.size()) + "\r\n\r\n" + answer_;
    }
    if (!answer.empty()) (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
    connections_.erase(fd);
    std::lock_guard lock(mutex_);
    --open_;
    closed_any_ = true;
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string base_;
  std::map<int, std::string> connections_;  // the server thread's: what each has sent so far
  std::thread thread_;
  mutable std::mutex mutex_;  // guards what follows
  std::string answer_;
  int open_ = 0, most_open_ = 0, most_open_since_a_close_ = 0, accepted_ = 0;
  bool closed_any_ = false;
};

// Requests served at once, by host and in all, as the servers count them.
class Concurrency {
 public:
  void Begin(const std::string& host) {
    std::lock_guard lock(mutex_);
    most_ = std::max(most_, ++now_);
    most_by_host_[host] = std::max(most_by_host_[host], ++now_by_host_[host]);
  }
  void End(const std::string& host) {
    std::lock_guard lock(mutex_);
    --now_;
    --now_by_host_[host];
  }
  int most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  int most_on_a_host() const {
    std::lock_guard lock(mutex_);
    int most = 0;
    for (const auto& [host, n] : most_by_host_) most = std::max(most, n);
    return most;
  }

 private:
  mutable std::mutex mutex_;  // guards what follows
  int now_ = 0, most_ = 0;
  std::map<std::string, int> now_by_host_, most_by_host_;
};

std::string OneEvent(const std::string& summary) {
  return SimpleEvent(summary + "@scheduler.invalid", "20270310T090000", "20270310T100000", summary);
}

class SourceSchedulerTest : public MachineTest {
 protected:
  void SetUp() override {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteString("TraceFile", machine_.File("orva.trace"));
    registry.WriteInteger("TraceDetailness", 3);
    registry.WriteBool("logging", false);
    registry.CloseKey();
    objects_ = std::make_unique<logging::ProcessObjects>();
  }
  void TearDown() override {
    scheduler_.reset();
    objects_.reset();
  }

  static void Follow(const std::string& alias, const std::string& url) {
    InformationStore::AddMailbox(alias, alias, std::string("\x01\x05", 2));
    CalendarSource source;
    source.alias = alias;
    source.url = url;
    CalendarSources::Set(source);
  }
  void Start(int in_flight, std::chrono::milliseconds whole = 120s) {
    SourceSyncSettings settings;
    settings.tick = 100ms;
    settings.in_flight = in_flight;
    settings.limits.whole = whole;
    scheduler_ = std::make_unique<TSourceScheduler>(settings);
  }
  static exchange::CalendarSource SourceOf(const std::string& alias) {
    return *CalendarSources::Find(alias);
  }
  static bool AllSynced(const std::vector<std::string>& aliases) {
    return std::all_of(aliases.begin(), aliases.end(),
                       [](const std::string& a) { return SourceOf(a).last_success != 0; });
  }
  static std::vector<std::string> Aliases(const std::string& prefix, int count) {
    std::vector<std::string> aliases;
    for (int i = 0; i < count; ++i) aliases.push_back(prefix + std::to_string(i));
    return aliases;
  }
  // The first insertion string (the mailbox) of each event with id.
  static std::vector<std::string> EventMailboxes(win32::DWORD id) {
    std::vector<std::string> mailboxes;
    for (const auto& strings : EventInsertions(id)) mailboxes.push_back(strings.at(0));
    return mailboxes;
  }
  // Makes every source due now, as if its interval had passed.
  static void MakeDue() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(InformationStore::DatabasePath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE sources SET last_attempt = 0", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::string Trace() {
    scheduler_.reset();
    objects_.reset();  // writes what the trace writer holds
    return ReadTextFile(machine_.File("orva.trace"));
  }

  std::unique_ptr<logging::ProcessObjects> objects_;
  std::unique_ptr<TSourceScheduler> scheduler_;
};

// Each server answers after a while, so that the syncs overlap as much as the bounds let them.
TEST_F(SourceSchedulerTest, SyncsRunSideBySideWithinTheBounds) {
  struct Case {
    const char* why;
    int hosts, sources_per_host, in_flight;
    int most;  // requests served at once, as the servers see them at most
  } cases[] = {
      {"one host: its bound of two binds", 1, 6, 4, 2},
      {"four hosts: the overall bound binds", 4, 4, 3, 3},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Concurrency seen;
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    std::vector<std::string> aliases;
    for (int h = 0; h < c.hosts; ++h) {
      std::string host = "run" + std::to_string(run) + "host" + std::to_string(h);
      servers.push_back(std::make_unique<ScriptedServer>([&seen, host](const ScriptedRequest&) {
        seen.Begin(host);
        std::this_thread::sleep_for(400ms);
        ScriptedAnswer answer;
        answer.headers = {"Content-Type: text/calendar"};
        answer.body = OneEvent("Standup");
        seen.End(host);
        return answer;
      }));
      for (int s = 0; s < c.sources_per_host; ++s) {
        aliases.push_back(host + "s" + std::to_string(s));
        Follow(aliases.back(), servers.back()->base() + "/" + aliases.back() + ".ics");
      }
    }
    ++run;
    Start(c.in_flight);
    EXPECT_TRUE(WaitUntil([&] { return AllSynced(aliases); }, 60s));
    scheduler_.reset();
    EXPECT_EQ(seen.most(), c.most);
    EXPECT_LE(seen.most_on_a_host(), 2);
  }
}

// A server that takes connections and never answers holds two slots; the sources on nginx are
// synced in the others meanwhile. Destroying the scheduler ends the two syncs that wait, and a
// sync ended that way is no failure of its source.
TEST_F(SourceSchedulerTest, HealthySourcesAreSyncedWhileSilentOnesHoldTheirSlots) {
  SilentServer silent;
  NginxServer nginx(machine_.File("nginx"));
  nginx.WriteFile("cal.ics", OneEvent("Standup"));
  std::vector<std::string> silent_ones = Aliases("a", 3), healthy = Aliases("b", 8);
  for (const auto& alias : silent_ones) Follow(alias, silent.base() + "/" + alias + ".ics");
  for (const auto& alias : healthy) Follow(alias, nginx.base() + "/cal.ics");
  Start(4);

  EXPECT_TRUE(WaitUntil([&] { return AllSynced(healthy); }, 60s));
  EXPECT_TRUE(WaitUntil([&] { return silent.open() == 2; }, 10s));
  EXPECT_EQ(silent.most_open(), 2);

  auto stop = std::chrono::steady_clock::now();
  scheduler_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);  // a generous bound; bench/ measures
  EXPECT_TRUE(WaitUntil([&] { return silent.open() == 0; }, 5s));
  for (const auto& alias : silent_ones) {
    CalendarSource source = SourceOf(alias);
    EXPECT_EQ(source.failures, 0) << alias;
    EXPECT_EQ(source.last_attempt, 0) << alias;
  }
  EXPECT_THAT(EventMailboxes(logging::kSourceFailedEvent), ElementsAre());
}

// A host whose syncs timed out gets one sync at a time: the server never sees two connections
// at once after the first one ended. Each source is reported once; when the host answers again,
// each source's recovery is.
TEST_F(SourceSchedulerTest, AHostThatTimedOutGetsOneSyncAtATimeUntilItAnswers) {
  SilentServer silent;
  std::vector<std::string> aliases = Aliases("s", 4);
  for (const auto& alias : aliases) Follow(alias, silent.base() + "/" + alias + ".ics");
  Start(4, 1s);
  EXPECT_TRUE(WaitUntil(
      [&] { return EventMailboxes(logging::kSourceFailedEvent).size() == aliases.size(); }, 60s));
  EXPECT_EQ(silent.most_open(), 2);
  EXPECT_EQ(silent.most_open_since_a_close(), 1);

  // Failing again changes nothing: one event per streak.
  MakeDue();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::all_of(aliases.begin(), aliases.end(),
                           [](const std::string& a) { return SourceOf(a).failures == 2; });
      },
      60s));
  EXPECT_EQ(silent.most_open_since_a_close(), 1);
  EXPECT_THAT(EventMailboxes(logging::kSourceFailedEvent), UnorderedElementsAreArray(aliases));

  silent.AnswerWith(OneEvent("Standup"));
  MakeDue();
  EXPECT_TRUE(WaitUntil(
      [&] { return EventMailboxes(logging::kSourceRecoveredEvent).size() == aliases.size(); },
      60s));
  EXPECT_TRUE(AllSynced(aliases));
  EXPECT_THAT(EventMailboxes(logging::kSourceRecoveredEvent), UnorderedElementsAreArray(aliases));
  std::string trace = Trace();
  EXPECT_THAT(trace, HasSubstr("Calendar sources on " + silent.base() +
                               ": no answer in time; one sync at a time until it answers"));
  EXPECT_THAT(trace, HasSubstr("Calendar sources on " + silent.base() + ": it answers again"));
}

TEST_F(SourceSchedulerTest, TheBoundsComeFromTheServiceSettings) {
  struct Case {
    const char* why;
    int max_source_syncs, source_time_out;  // stored; -1: not stored
    int in_flight;
    std::chrono::milliseconds whole;
  } cases[] = {
      {"the defaults", -1, -1, 16, 120s},
      {"as stored", 40, 30000, 40, 30s},
      {"none at once is one", 0, 30000, 1, 30s},
      {"a bound on threads", 100000, 30000, service::kMaxSourceSyncs, 30s},
      {"a second at least", 8, 10, 8, service::kMinSourceTimeOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    objects_.reset();
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    for (auto [name, value] : {std::pair{"MaxSourceSyncs", c.max_source_syncs},
                               std::pair{"SourceTimeOut", c.source_time_out}}) {
      if (value < 0)
        registry.DeleteValue(name);
      else
        registry.WriteInteger(name, value);
    }
    registry.CloseKey();
    objects_ = std::make_unique<logging::ProcessObjects>();
    SourceSyncSettings settings = SourceSyncSettings::FromConfig();
    EXPECT_EQ(settings.in_flight, c.in_flight);
    EXPECT_EQ(settings.per_host, 2);
    EXPECT_EQ(settings.limits.whole, c.whole);
  }
}

}  // namespace
}  // namespace orva::testing
