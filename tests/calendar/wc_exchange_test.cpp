#include "calendar/wc_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calendar/wml_deck.h"
#include "deck_test_support.h"
#include "exchange/information_store.h"
#include "logging/appl_log.h"
#include "support/run_program.h"
#include "win32/accounts.h"
#include "win32/eventlog.h"
#include "win32/registry.h"

namespace orva::calendar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Peer : public TClientConnection {
 public:
  std::string PeerAddress() const override { return "10.0.0.7"; }
};

// An account "anna" with password "secret" and her mailbox with one appointment tomorrow.
class TWCExchangeTest : public testing::ConfiguredTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(win32::AddAccount("anna", "secret"), win32::ERROR_SUCCESS);
    std::vector<win32::AccountInfo> accounts;
    ASSERT_EQ(win32::ListAccounts(&accounts), win32::ERROR_SUCCESS);
    exchange::InformationStore::AddMailbox("anna", "Anna",
                                           std::string(accounts[0].sid.begin(), accounts[0].sid.end()));
    exchange::InformationStore::AddMailbox("ghost", "Ghost", std::string("\x01\x01\x00\x00\x00\x00\x00\x05\x07\x00\x00\x00", 12));
    Configure(2);
    logging::EventLog = std::make_unique<logging::TWCEventLog>("", "Orva");
  }
  void TearDown() override {
    logging::EventLog.reset();
    ConfiguredTest::TearDown();
  }

  std::string Respond(const std::string& mailbox, const std::string& password, const std::string& view = "") {
    TWCExchange exchange(peer_);
    exchange.Mailbox = mailbox;
    exchange.Password = password;
    exchange.View = view;
    return exchange.BuildResponse();
  }

  static std::vector<win32::EventRecord> Events(win32::DWORD id) {
    win32::EventLogQuery query;
    query.event_id = id;
    return win32::ReadEventLog(query);
  }

  Peer peer_;
};

TEST_F(TWCExchangeTest, NoMailboxGetsTheLogonFormWithoutALogon) {
  std::string response = Respond("", "secret");
  EXPECT_EQ(response, ComposeResponse(LogonFormContent()));
  EXPECT_TRUE(Events(122).empty());
}

TEST_F(TWCExchangeTest, AWrongPasswordOrAnUnknownMailboxIsRefusedWithEvent122) {
  for (const char* mailbox : {"anna", "nobody", "ghost"}) {
    std::string response = Respond(mailbox, "wrong");
    EXPECT_EQ(response, ComposeResponse(RefusalContent("Could not logon you"))) << mailbox;
  }
  auto events = Events(122);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().strings, (std::vector<std::string>{"10.0.0.7", "anna"}));  // newest first
  EXPECT_EQ(events.back().type, win32::EVENTLOG_ERROR_TYPE);
  EXPECT_FALSE(Events(50).empty());  // the ghost's account is unknown: the exception report
  std::string traced = Traced();
  EXPECT_THAT(traced, HasSubstr(" Request rejected: Could not logon you MailBox: anna\r\n"));
  EXPECT_THAT(traced, Not(HasSubstr("secret")));
}

TEST_F(TWCExchangeTest, TheRightPasswordOpensTheViewTheRequestAsksFor) {
  EXPECT_THAT(Respond("anna", "secret"), HasSubstr("no appointments"));
  EXPECT_THAT(Respond("ANNA", "secret", "co"), HasSubstr("no appointments"));
  EXPECT_THAT(Traced(), HasSubstr(" Login successful\r\n"));
  EXPECT_TRUE(Events(122).empty());
}

TEST_F(TWCExchangeTest, SessionIdsDifferAmongLiveObjects) {
  TWCExchange one(peer_), two(peer_);
  EXPECT_NE(one.SessionId(), two.SessionId());
  EXPECT_EQ(one.SessionId().size(), 9u);
  EXPECT_EQ(one.SessionId()[0], '$');
}

TEST_F(TWCExchangeTest, TheVersionChecks) {
  EXPECT_TRUE(CheckCdoVersion());
  // No store registered: the service's own program is read, whose version is no 5.5.
  EXPECT_FALSE(CheckExchangeVersion());
  ASSERT_FALSE(Events(125).empty());


  {
    win32::HKEY key;
    ASSERT_EQ(win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", 0,
                                    nullptr, 0, win32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              win32::ERROR_SUCCESS);
    std::string store = orva::testing::BuiltProgram("bin/orva-store");
    ASSERT_EQ(win32::RegSetValueEx(key, "ImagePath", 0, win32::REG_SZ, reinterpret_cast<const win32::BYTE*>(store.c_str()),
                                   static_cast<win32::DWORD>(store.size() + 1)),
              win32::ERROR_SUCCESS);
    win32::RegCloseKey(key);
  }
  EXPECT_TRUE(CheckExchangeVersion());
}

}  // namespace
}  // namespace orva::calendar
