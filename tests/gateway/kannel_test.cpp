// The whole program behind a real WAP gateway: Debian's Kannel (bearerbox and wapbox) in front
// of Orva, and Kannel's fake phone fetching the logon card, a refusal, a calendar list page and
// a detail page reached through the list's link. Each deck must reach the phone compiled to
// WBXML; one the gateway cannot compile arrives as text/vnd.wap.wml.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gateway/phone_reply.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/machine_folder.h"
#include "support/orva_service.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kBearerbox = "/usr/sbin/bearerbox";
constexpr const char* kWapbox = "/usr/sbin/wapbox";
constexpr const char* kFakewap = "/usr/lib/kannel/test/fakewap";
constexpr const char* kMailbox = "anna";
constexpr const char* kPassword = "Gateway7";
constexpr int kStartAttempts = 3;  // a port another test took between our choice and our bind

// The phone side of this test process: an address of its own on the loopback network, since
// the gateway's UDP ports 9200 and 9201 are fixed. Made of the process id, which no other test
// running now has.
std::string PhoneSideAddress() {
  unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(64 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) +
         "." + std::to_string(pid & 255);
}

// Appointments in the coming days (none today, so the first list item is known). The first one
// carries the characters WML gives a meaning to, which the gateway's compiler must see escaped.
std::string CalendarText() {
  auto event = [](const std::string& uid, const std::string& times, const std::string& rest) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "@gateway.orva.invalid\r\nDTSTAMP:20260101T000000Z\r\n" +
           times + rest + "END:VEVENT\r\n";
  };
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orva//gateway test//EN\r\n" +
         event("tea",
               "DTSTART:" + LocalDate(1) + "T090000\r\nDTEND:" + LocalDate(1) + "T100000\r\n",
               "SUMMARY:Tea & cake\r\nLOCATION:Room $5\r\nDESCRIPTION:Bring <cups> \"now\"\r\n") +
         event("review",
               "DTSTART:" + LocalDate(2) + "T140000\r\nDTEND:" + LocalDate(2) + "T153000\r\n",
               "SUMMARY:Budget talk\r\nLOCATION:Board room\r\n") +
         event(
             "party",
             "DTSTART;VALUE=DATE:" + LocalDate(3) + "\r\nDTEND;VALUE=DATE:" + LocalDate(4) + "\r\n",
             "SUMMARY:Summer party\r\n") +
         "END:VCALENDAR\r\n";
}

// bearerbox and wapbox with a configuration of their own: every TCP port on loopback and
// chosen now, the phone side on the address given.
class KannelGateway {
 public:
  KannelGateway(std::string folder, std::string phone_address)
      : folder_(std::move(folder)), phone_address_(std::move(phone_address)) {}
  ~KannelGateway() { Stop(); }

  // An empty text when both boxes run and bearerbox has wapbox on-line; else what went wrong.
  std::string Start() {
    std::string failure;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      failure = StartOnce();
      if (failure.empty()) return failure;
      Stop();
    }
    return failure;
  }

  // wapbox first: bearerbox alone ends at once, while bearerbox with a box attached takes 1-3 s
  // to wind it down. Whatever is left after the wait is killed.
  void Stop() {
    if (wapbox_) wapbox_->Stop(SIGTERM, 10s);
    if (bearerbox_) bearerbox_->Stop(SIGTERM, 10s);
    wapbox_.reset();
    bearerbox_.reset();
  }

  std::string WapboxLog() const { return folder_ + "/wapbox.log"; }
  std::string BearerboxLog() const { return folder_ + "/bearerbox.log"; }
  const std::string& phone_address() const { return phone_address_; }

 private:
  std::string StartOnce() {
    admin_port_ = FreePort();
    int wapbox_port = FreePort();
    std::string config = folder_ + "/kannel.conf";
    std::ofstream(config, std::ios::trunc) << "group = core\n"
                                           << "admin-port = " << admin_port_ << "\n"
                                           << "admin-interface = 127.0.0.1\n"
                                           << "admin-password = " << kAdminPassword << "\n"
                                           << "admin-allow-ip = \"127.0.0.1\"\n"
                                           << "wapbox-port = " << wapbox_port << "\n"
                                           << "box-deny-ip = \"*.*.*.*\"\n"
                                           << "box-allow-ip = \"127.0.0.1\"\n"
                                           << "wdp-interface-name = \"" << phone_address_ << "\"\n"
                                           << "log-file = \"" << BearerboxLog() << "\"\n"
                                           << "log-level = 0\n\n"
                                           << "group = wapbox\n"
                                           << "bearerbox-host = 127.0.0.1\n"
                                           << "log-file = \"" << WapboxLog() << "\"\n"
                                           << "log-level = 0\n"
                                           << "syslog-level = none\n"
                                           << "access-log = \"" << folder_ << "/wap-access.log\"\n"
                                           << "http-timeout = 10\n";
    std::filesystem::remove(BearerboxLog());
    std::filesystem::remove(WapboxLog());

    bearerbox_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kBearerbox, "-v", "4", config}, folder_ + "/bearerbox.out");
    if (!WaitUntil(
            [&] { return !bearerbox_->Running() || Logged(BearerboxLog(), "Start-up done"); },
            20s) ||
        !bearerbox_->Running()) {
      return "bearerbox did not start:\n" + ReadTextFile(folder_ + "/bearerbox.out") +
             LinesContaining(BearerboxLog(), "", 15);
    }
    wapbox_ = std::make_unique<ChildProcess>(std::vector<std::string>{kWapbox, "-v", "4", config},
                                             folder_ + "/wapbox.out");
    if (!WaitUntil(
            [&] { return !wapbox_->Running() || Logged(WapboxLog(), "Connected to bearerbox"); },
            20s) ||
        !wapbox_->Running()) {
      return "wapbox did not connect to bearerbox:\n" + ReadTextFile(folder_ + "/wapbox.out") +
             LinesContaining(WapboxLog(), "", 15);
    }
    // bearerbox routes the phone's datagrams to wapbox once it lists the box as on-line.
    if (!WaitUntil([&] { return WapboxOnline(); }, 20s))
      return "bearerbox never listed wapbox as on-line";
    return {};
  }

  static bool Logged(const std::string& log, const std::string& what) {
    return ReadTextFile(log).find(what) != std::string::npos;
  }

  bool WapboxOnline() const {
    if (!Listening(admin_port_)) return false;
    std::string status = Fetch(admin_port_, std::string("GET /status.txt?password=") +
                                                kAdminPassword + " HTTP/1.0\r\n\r\n");
    return status.find("wapbox, IP 127.0.0.1 (on-line") != std::string::npos;
  }

  static constexpr const char* kAdminPassword = "orva-test";
  std::string folder_;
  std::string phone_address_;
  int admin_port_ = 0;
  std::unique_ptr<ChildProcess> bearerbox_;
  std::unique_ptr<ChildProcess> wapbox_;
};

// What the fake phone got for one URL.
struct PhoneFetch {
  std::optional<WspReply> reply;
  std::string body;    // the reply's body as the phone received it
  std::string output;  // fakewap's own output, for failure messages
};

class KannelGatewayTest : public MachineTest {
 protected:
  void SetUp() override {
    for (const char* program : {kBearerbox, kWapbox, kFakewap}) {
      if (::access(program, X_OK) != 0) {
        GTEST_SKIP()
            << program
            << " is missing: install Debian's kannel and kannel-extras (scripts/install-deps)";
      }
    }
    ASSERT_NO_FATAL_FAILURE(PrepareMachine());
    ASSERT_NO_FATAL_FAILURE(StartOrvaOnFreePort());
    std::string kannel = machine_.File("kannel");
    ASSERT_EQ(::mkdir(kannel.c_str(), 0700), 0);
    gateway_ = std::make_unique<KannelGateway>(kannel, PhoneSideAddress());
    std::string failure = gateway_->Start();
    ASSERT_EQ(failure, "");
  }

  void TearDown() override {
    if (gateway_) gateway_->Stop();
    gateway_.reset();
    StopOrva(orva_);
  }

  void PrepareMachine() {
    ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
    ASSERT_NO_FATAL_FAILURE(
        Admin({"account", "add", kMailbox, "--password-stdin"}, std::string(kPassword) + "\n"));
    ASSERT_NO_FATAL_FAILURE(
        Admin({"mailbox", "add", kMailbox, "--account", kMailbox, "--display-name", "Anna"}));
    std::string calendar = machine_.File("calendar.ics");
    std::ofstream(calendar, std::ios::binary | std::ios::trunc) << CalendarText();
    ASSERT_NO_FATAL_FAILURE(Admin({"calendar", "import", kMailbox, calendar}));
    ASSERT_NO_FATAL_FAILURE(InstallOrva(machine_));
  }

  void StartOrvaOnFreePort() {
    orva_ = StartOrvaOnAFreePort(machine_, port_);
    ASSERT_TRUE(orva_);
  }

  std::string Url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
  }

  // One GET through the gateway: connect, GET, disconnect over WTP, as a phone does.
  PhoneFetch PhoneGet(const std::string& url) {
    std::string name = machine_.File("kannel/fetch" + std::to_string(++fetches_));
    ChildProcess fakewap({kFakewap, "-g", gateway_->phone_address(), "-M", "1", "-m", "1", "-D",
                          "2", "-w", name + ".wbxml", url},
                         name + ".out");
    // Its exit says nothing about the reply; the wait only bounds a phone that hears nothing.
    EXPECT_TRUE(fakewap.Wait(40s)) << "fakewap still waits for " << url << "; killed";
    fakewap.Stop(SIGKILL, 5s);
    PhoneFetch fetch;
    fetch.output = ReadTextFile(name + ".out");
    fetch.reply = ParseFakewapOutput(fetch.output);
    fetch.body = ReadTextFile(name + ".wbxml");
    return fetch;
  }

  // The deck behind url, which must reach the phone with status 200 as compiled WML.
  WmlDeck CompiledDeck(const std::string& url) {
    PhoneFetch fetch = PhoneGet(url);
    if (!fetch.reply) {
      ADD_FAILURE() << "no WSP reply for " << url << "; fakewap said:\n" << fetch.output;
      return {};
    }
    EXPECT_EQ(fetch.reply->status, 200) << url;
    EXPECT_EQ(fetch.reply->content_type, kCompiledWml)
        << url << ": the gateway could not compile the deck; wapbox logged:\n"
        << LinesContaining(gateway_->WapboxLog(), "compil") << "the deck as the phone got it:\n"
        << fetch.body;
    if (fetch.reply->content_type != kCompiledWml) return {};
    WmlDeck deck = ReadCompiledDeck(fetch.body);
    EXPECT_EQ(deck.error, "") << url;
    return deck;
  }

  // A link of a deck made absolute against the page it was on (our links are "?query").
  static std::string Follow(const std::string& page_url, const std::string& href) {
    if (!href.starts_with("?")) return href;
    return page_url.substr(0, page_url.find('?')) + href;
  }

  std::unique_ptr<ChildProcess> orva_;
  std::unique_ptr<KannelGateway> gateway_;
  int port_ = 0;
  int fetches_ = 0;
};

std::string Query(const std::string& password, const std::string& view, int item) {
  return std::string("/?U=") + kMailbox + "&P=" + password + "&E=" + view +
         "&X=" + std::to_string(item);
}

TEST_F(KannelGatewayTest, LogonCardAndRefusalArriveCompiled) {
  struct Case {
    const char* name;
    std::string query;
    std::string href;  // the deck's one link, as the phone's browser sees it
  } cases[] = {
      // The phone fills in the variables from the card's input fields.
      {"logon card", "/", "?U=$(U)&P=$(P)&"},
      {"refusal of a wrong password", Query("wrong", "CA", 0), "?U=&P=&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WmlDeck deck = CompiledDeck(Url(c.query));
    EXPECT_THAT(deck.hrefs, ::testing::ElementsAre(c.href));
  }
}

TEST_F(KannelGatewayTest, ListAndDetailPagesArriveCompiledAndLinked) {
  std::string list_url = Url(Query(kPassword, "CA", 0));
  WmlDeck list = CompiledDeck(list_url);
  EXPECT_THAT(list.text, HasSubstr("09:00 Tea & cake"));
  EXPECT_THAT(list.text, HasSubstr("14:00 Budget talk"));
  EXPECT_THAT(list.text, HasSubstr("--:-- Summer party"));
  std::string detail_href;
  for (const auto& href : list.hrefs) {
    if (href.find("E=CO") != std::string::npos) {
      detail_href = href;
      break;
    }
  }
  ASSERT_NE(detail_href, "") << "the list page has no link to a detail page";
  EXPECT_THAT(detail_href, StartsWith("?U=anna&P=" + std::string(kPassword) + "&"));

  std::string detail_url = Follow(list_url, detail_href);
  WmlDeck detail = CompiledDeck(detail_url);
  // The characters WML gives a meaning to come through as text.
  EXPECT_THAT(detail.text, HasSubstr("Tea & cake"));
  EXPECT_THAT(detail.text, HasSubstr("Room $5"));
  EXPECT_THAT(detail.text, HasSubstr("Bring <cups> \"now\""));
  // Back to the list, and on to the next appointment.
  EXPECT_THAT(detail.hrefs, Contains(HasSubstr("E=CA")));
  EXPECT_THAT(detail.hrefs, Contains(HasSubstr("E=CO&X=1")));
}

}  // namespace
}  // namespace orva::testing
