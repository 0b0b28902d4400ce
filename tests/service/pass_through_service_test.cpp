// The running service on a machine joined to a real slapd, whose users keep their calendars on a
// real Radicale with the same passwords: after the join and the default source, a user sees the
// calendar they keep there, kept up to date by their own pages; the calendar server's refusal,
// absence and slowness as the phone sees them; the events an administrator gets; no password in
// any file, log, trace, event or process listing; and two nodes that share nothing behind nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/calendar_servers.h"
#include "support/http_client.h"
#include "support/ldap_server.h"
#include "support/machine_folder.h"
#include "support/orva_service.h"
#include "support/run_program.h"
#include "win32/machine.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kSettings[] = "HKLM\\Software\\TARROW\\Orva";
constexpr char kDanaPassword[] = "Dana-Pw-31";
constexpr char kErikPassword[] = "Erik-Pw-42";
constexpr char kLoading[] = "Your calendar is being loaded.";
constexpr char kRefusedCard[] = "The calendar server refused your password.";
constexpr char kLogonRefusal[] = "Could not logon you";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void Setting(const char* name, int value) {
  Admin(
      {"reg", "add", kSettings, "/v", name, "/t", "REG_DWORD", "/d", std::to_string(value), "/f"});
}

// One Orva node: its machine folder, made the one orva-admin and the service use while it acts.
class Node {
 public:
  explicit Node(const MachineFolder& machine) : machine_(machine) {}
  void Use() const {
    setenv(win32::kMachineEnvironmentVariable, machine_.path().c_str(), 1);
    win32::SetMachineFolder(machine_.path());
  }
  // Prepared as an administrator would: the store, the service, the join, the default source.
  void Prepare(const SlapdServer& slapd, const std::string& default_source) {
    Use();
    ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
    ASSERT_NO_FATAL_FAILURE(InstallOrva(machine_));
    ASSERT_NO_FATAL_FAILURE(
        Admin({"domain", "join", slapd.LdapsUri(), "--base", SlapdServer::kSuffix, "--ca-file",
               slapd.ca_file(), "--user-filter", "(&(objectClass=inetOrgPerson)(uid=%u))",
               "--service-dn", SlapdServer::kServiceDn, "--password-stdin"},
              std::string(SlapdServer::kServicePassword) + "\n"));
    if (!default_source.empty()) {
      ASSERT_NO_FATAL_FAILURE(Admin({"calendar", "source", "default", "set", default_source}));
    }
  }
  void Start() {
    Use();
    orva_ = StartOrvaOnAFreePort(machine_, port_);
    ASSERT_TRUE(orva_);
  }
  void Stop() {
    Use();
    StopOrva(orva_);
  }
  std::string Page(const std::string& user, const std::string& password) const {
    return Fetch(port_, "GET /?U=" + user + "&P=" + password + " HTTP/1.0\r\n\r\n");
  }
  std::string Events() const {
    Use();
    return RunProgram({BuiltProgram("bin/orva-admin"), "events", "--source", "Orva"}).out;
  }
  int port() const { return port_; }
  const MachineFolder& machine() const { return machine_; }

 private:
  const MachineFolder& machine_;
  std::unique_ptr<ChildProcess> orva_;
  int port_ = 0;
};

class PassThroughServiceTest : public MachineTest {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<SlapdServer>(machine_.File("slapd"));
    slapd_->AddPerson("dana", kDanaPassword);
    slapd_->AddPerson("erik", kErikPassword);
    // The calendar server and the directory agree on every user's password, as in an
    // organisation.
    radicale_ = std::make_unique<RadicaleServer>(machine_.File("radicale"), "dana", kDanaPassword);
    radicale_->SetUser("erik", kErikPassword);
    for (const char* user : {"dana", "erik"}) {
      radicale_->ActAs(user);
      radicale_->MakeCalendar("cal", "Calendar");
      radicale_->Put("cal", "first",
                     SimpleEvent(std::string("first@") + user, "20270310T090000", "20270310T100000",
                                 std::string("Plan-") + user));
    }
    radicale_->ActAs("dana");
    default_source_ = radicale_->base() + "/%u/cal/";
  }
  void TearDown() override {
    for (auto* node : {&node_, &second_}) {
      if (*node) (*node)->Stop();
    }
    // The test's own folder again for the rest of the teardown.
    setenv(win32::kMachineEnvironmentVariable, machine_.path().c_str(), 1);
    win32::SetMachineFolder(machine_.path());
  }
  // This test's node, prepared with the settings given (name, value) before it starts.
  Node& StartNode(const std::vector<std::pair<const char*, int>>& settings = {}) {
    node_ = std::make_unique<Node>(machine_);
    node_->Prepare(*slapd_, default_source_);
    for (const auto& [name, value] : settings) Setting(name, value);
    node_->Start();
    return *node_;
  }

  std::unique_ptr<SlapdServer> slapd_;
  std::unique_ptr<RadicaleServer> radicale_;
  std::string default_source_;
  std::unique_ptr<MachineFolder> second_machine_;  // before the node that uses it
  std::unique_ptr<Node> node_, second_;
};

TEST_F(PassThroughServiceTest, AUserSeesTheCalendarTheyKeepOnTheServerAfterTheJoinAndTheDefault) {
  Node& node = StartNode({{"CalendarMaxAge", 1}});
  std::string page = node.Page("dana", kDanaPassword);
  EXPECT_THAT(page, HasSubstr("Plan-dana")) << "the first page waits for the first sync";
  EXPECT_THAT(page, Not(HasSubstr("Plan-erik")));

  radicale_->Put("cal", "second",
                 SimpleEvent("second@dana", "20270311T090000", "20270311T100000", "Review"));
  std::this_thread::sleep_for(1100ms);  // the age passes
  EXPECT_THAT(node.Page("dana", kDanaPassword), HasSubstr("Review"));
  radicale_->Delete("cal", "first");
  std::this_thread::sleep_for(1100ms);
  page = node.Page("dana", kDanaPassword);
  EXPECT_THAT(page, HasSubstr("Review"));
  EXPECT_THAT(page, Not(HasSubstr("Plan-dana")));

  EXPECT_THAT(node.Page("dana", "wrong"), HasSubstr(kLogonRefusal)) << "the directory decides";
  EXPECT_THAT(node.Page("erik", kErikPassword), HasSubstr("Plan-erik"));

  ProgramResult shown =
      RunProgram({BuiltProgram("bin/orva-admin"), "calendar", "source", "show", "dana"});
  EXPECT_THAT(shown.out, HasSubstr("pass-through"));
  EXPECT_THAT(shown.out, HasSubstr(radicale_->base() + "/dana/cal/"));
}

TEST_F(PassThroughServiceTest, ACalendarServerThatRefusesTheDirectorysPasswordSaysSo) {
  radicale_->SetUser("erik", "Another-Pw-5");
  Node& node = StartNode({{"CalendarMaxAge", 1}});
  for (int i = 0; i < 3; ++i) {
    std::string page = node.Page("erik", kErikPassword);
    EXPECT_THAT(page, HasSubstr(kRefusedCard));
    EXPECT_THAT(page, Not(HasSubstr(kLogonRefusal)));
    if (i == 1) std::this_thread::sleep_for(1100ms);  // a sync again, refused again
  }
  std::string events = node.Events();
  EXPECT_EQ(Count(events, "Event ID 132"), 1u) << events;
  EXPECT_THAT(events, HasSubstr("erik"));

  radicale_->SetUser("erik", kErikPassword);  // the two agree again
  std::this_thread::sleep_for(1100ms);
  EXPECT_THAT(node.Page("erik", kErikPassword), HasSubstr("Plan-erik"));
  EXPECT_EQ(Count(node.Events(), "Event ID 131"), 1u);
}

TEST_F(PassThroughServiceTest, AServerThatIsDownLeavesTheLastMirrorAndOneEventPerStreak) {
  Node& node = StartNode({{"CalendarMaxAge", 1}, {"CalendarSyncWait", 1000}});
  ASSERT_THAT(node.Page("dana", kDanaPassword), HasSubstr("Plan-dana"));
  radicale_->Stop();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1100ms);
    EXPECT_THAT(node.Page("dana", kDanaPassword), HasSubstr("Plan-dana"));
  }
  std::string events = node.Events();
  EXPECT_EQ(Count(events, "Event ID 130"), 1u) << events;
  // A user with no mirror yet learns that it cannot be loaded, and nothing else.
  std::string page = node.Page("erik", kErikPassword);
  EXPECT_THAT(page, HasSubstr("Your calendar cannot be loaded now."));
  EXPECT_THAT(page, HasSubstr("try again"));
}

TEST_F(PassThroughServiceTest, ASlowServerNeverHoldsAPagePastTheWait) {
  // An iCalendar file that nginx sends at 2 KiB a second.
  NginxServer slow(machine_.File("nginx"), "limit_rate 2k;");
  slow.WriteFile("dana.ics", SimpleEvent("a@x", "20270310T090000", "20270310T100000", "Kept"));
  Node& node = StartNode(
      {{"CalendarMaxAge", 1}, {"CalendarSyncWait", 500}, {"CalendarFirstSyncWait", 1500}});
  ASSERT_THAT(node.Page("dana", kDanaPassword), HasSubstr("Plan-dana"));
  ASSERT_NO_FATAL_FAILURE(
      Admin({"calendar", "source", "set", "dana", slow.base() + "/dana.ics", "--pass-through"}));
  ASSERT_THAT(node.Page("dana", kDanaPassword), HasSubstr("Kept"));

  // The file grows to a minute's worth of sending: the page serves the last good mirror.
  std::string big = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n";
  for (int i = 0; big.size() < 120'000; ++i)
    big +=
        "BEGIN:VEVENT\r\nUID:big" + std::to_string(i) +
        "@x\r\nDTSTART:20270401T090000\r\nDTEND:20270401T100000\r\nSUMMARY:New\r\nEND:VEVENT\r\n";
  slow.WriteFile("dana.ics", big + "END:VCALENDAR\r\n");
  std::this_thread::sleep_for(1100ms);
  auto started = std::chrono::steady_clock::now();
  std::string page = node.Page("dana", kDanaPassword);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not the minute of the download";
  EXPECT_THAT(page, HasSubstr("Kept"));

  // A first page gives up after its longer wait with a card that asks to try again.
  slow.WriteFile("erik.ics", big + "END:VCALENDAR\r\n");
  ASSERT_NO_FATAL_FAILURE(Admin({"calendar", "source", "default", "set", slow.base() + "/%u.ics"}));
  started = std::chrono::steady_clock::now();
  page = node.Page("erik", kErikPassword);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_THAT(page, HasSubstr(kLoading));
  EXPECT_THAT(page, HasSubstr("?U=erik&amp;P=" + std::string(kErikPassword) + "&amp;"))
      << "the link to try again is the request's own";
}

TEST_F(PassThroughServiceTest, PasswordsAppearInNoFileLogTraceEventOrProcessListing) {
  radicale_->SetUser("erik", "Another-Pw-5");
  Node& node = StartNode({{"CalendarMaxAge", 1}});
  std::atomic<bool> paging = true;
  std::string listings;
  std::thread sampler([&] {
    while (paging) {
      listings += RunProgram({"/bin/ps", "-eLo", "args"}).out;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(node.Page("dana", kDanaPassword), HasSubstr("Plan-dana"));
    EXPECT_THAT(node.Page("erik", kErikPassword), HasSubstr(kRefusedCard));
    std::this_thread::sleep_for(1100ms);
  }
  paging = false;
  sampler.join();
  ASSERT_THAT(node.Events(), HasSubstr("Event ID 132"));

  const char* secrets[] = {kDanaPassword, kErikPassword};
  for (const char* secret : secrets) EXPECT_THAT(listings, Not(HasSubstr(secret)));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.path())) {
    std::string path = entry.path().string();
    if (!entry.is_regular_file() || path.find("/slapd/") != std::string::npos ||
        path.find("/radicale/") != std::string::npos)
      continue;
    std::string content = ReadTextFile(path);
    // The request log and the trace hold the requests' passwords masked.
    for (const char* secret : secrets) EXPECT_THAT(content, Not(HasSubstr(secret))) << path;
  }
}

TEST_F(PassThroughServiceTest, TwoNodesThatShareNothingServeOnePhoneBehindNginx) {
  second_machine_ = std::make_unique<MachineFolder>();
  node_ = std::make_unique<Node>(machine_);
  second_ = std::make_unique<Node>(*second_machine_);
  for (Node* node : {node_.get(), second_.get()}) {
    ASSERT_NO_FATAL_FAILURE(node->Prepare(*slapd_, default_source_));
    Setting("CalendarMaxAge", 1);
    ASSERT_NO_FATAL_FAILURE(node->Start());
  }
  NginxServer balancer(machine_.File("balancer"), "location / { proxy_pass http://orva; }",
                       NginxServer::Scheme::kHttp,
                       "upstream orva { server 127.0.0.1:" + std::to_string(node_->port()) +
                           "; server 127.0.0.1:" + std::to_string(second_->port()) + "; }");
  auto page = [&](const char* user, const char* password) {
    return Fetch(balancer.port(),
                 std::string("GET /?U=") + user + "&P=" + password + " HTTP/1.0\r\n\r\n");
  };
  // Round robin: each of the first pages goes to another node, each with its own first sync.
  for (int i = 0; i < 4; ++i) EXPECT_THAT(page("dana", kDanaPassword), HasSubstr("Plan-dana"));

  radicale_->Put("cal", "added",
                 SimpleEvent("added@dana", "20270312T090000", "20270312T100000", "Added"));
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 2; ++i) EXPECT_THAT(page("dana", kDanaPassword), HasSubstr("Added"));

  second_->Stop();
  for (int i = 0; i < 4; ++i) {
    std::string shown = page("dana", kDanaPassword);
    EXPECT_THAT(shown, HasSubstr("Added")) << "from the node that runs";
    EXPECT_THAT(shown, Not(HasSubstr(kLogonRefusal)));
  }
  // Each node made its own mailbox and mirror: nothing was shared.
  for (Node* node : {node_.get(), second_.get()}) {
    node->Use();
    ProgramResult list = RunProgram({BuiltProgram("bin/orva-admin"), "mailbox", "list", "--json"});
    EXPECT_THAT(list.out, HasSubstr("\"alias\": \"dana\""));
  }
}

}  // namespace
}  // namespace orva::testing
