/*
 * Sends logon requests through TWCExchange and runs the two version checks against a test machine
 * with its own accounts, mailboxes, registry and event log. The fixture adds the account before
 * its mailbox, because the mailbox is tied to the account by SID. A test then sets the mailbox,
 * password and view, takes the response text, and compares it with the expected card and with the
 * events and trace lines left behind. Accounts, registry values and events last through a whole
 * test, so later steps in a test build on earlier ones.
 */
#include "calendar/wc_exchange.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calendar/wml_deck.h"
#include "deck_test_support.h"
#include "exchange/information_store.h"
#include "logging/appl_log.h"
#include "support/resource_files.h"
#include "support/run_program.h"
#include "win32/accounts.h"
#include "win32/eventlog.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace orva::calendar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives requests a fixed client address, which is expected back as the first string of events 122
// and 123.
class Peer : public TClientConnection {
 public:
  std::string PeerAddress() const override { return "10.0.0.7"; }
};

// An account "anna" with password "secret" and her mailbox with one appointment tomorrow.
class TWCExchangeTest : public testing::ConfiguredTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(win32::AddAccount("anna", "secret"), win32::ERROR_SUCCESS);
    // The mailbox needs the SID the new account was given, so it is read back from the account
    // list. Taking entry 0 relies on anna being the first account listed.
    std::vector<win32::AccountInfo> accounts;
    ASSERT_EQ(win32::ListAccounts(&accounts), win32::ERROR_SUCCESS);
    exchange::InformationStore::AddMailbox(
        "anna", "Anna", std::string(accounts[0].sid.begin(), accounts[0].sid.end()));
    // This SID belongs to no account added here, which reaches the path where a mailbox exists but
    // its owner cannot be found.
    exchange::InformationStore::AddMailbox(
        "ghost", "Ghost", std::string("\x01\x01\x00\x00\x00\x00\x00\x05\x07\x00\x00\x00", 12));
    Configure(2);
    logging::EventLog = std::make_unique<logging::TWCEventLog>("", "Orva");
  }
  void TearDown() override {
    logging::EventLog.reset();
    ConfiguredTest::TearDown();
  }

  std::string Respond(const std::string& mailbox, const std::string& password,
                      const std::string& view = "") {
    // Each request gets a new object, so whatever carries over between calls lives outside it,
    // such as the failed logons that end in a locked account.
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
  // An empty mailbox settles the answer even though a password is given: the form comes back and
  // no failed logon is recorded.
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
  // The oldest of the three records is the last one, so back() belongs to the loop's first pass,
  // the one with anna.
  EXPECT_EQ(events.back().strings, (std::vector<std::string>{"10.0.0.7", "anna"}));  // newest first
  EXPECT_EQ(events.back().type, win32::EVENTLOG_ERROR_TYPE);
  EXPECT_FALSE(Events(50).empty());  // the ghost's account is unknown: the exception report
  std::string traced = Traced();
  EXPECT_THAT(traced, HasSubstr(" Request rejected: Could not logon you MailBox: anna\r\n"));
  EXPECT_THAT(traced, Not(HasSubstr("secret")));
}

// A hundred wrong passwords in a row lock the account (the default policy): the right one then
// gets the same refusal card, and the administrator an event of its own instead of event 122.
TEST_F(TWCExchangeTest, ALockedAccountGetsTheRefusalCardAndItsOwnEvent) {
  // Passes 0 to 99 are the hundred failures, and the last of them is still an ordinary refusal
  // with event 122. The lock shows from the next request on, so event 123 must still be absent
  // after the loop.
  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(Respond("anna", "guess" + std::to_string(i)), HasSubstr(kLogonRefusal)) << i;
  }
  EXPECT_EQ(Events(122).size(), 100u);
  EXPECT_TRUE(Events(123).empty());

  std::string locked = Respond("anna", "secret");
  EXPECT_EQ(locked, Respond("anna", "guess"));  // the same card, right password or not
  EXPECT_THAT(locked, HasSubstr(kLogonRefusal));
  EXPECT_EQ(Events(122).size(), 100u);
  auto events = Events(123);
  // One event for the right password and one for the wrong one, both sent while the account was
  // locked. Event 122 stays at 100 because neither of them is counted there.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, win32::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"10.0.0.7", "anna", "anna"}));
  EXPECT_THAT(Traced(), HasSubstr("Request rejected: Could not logon you MailBox: anna"));

  // Unlocking is enough for the unchanged password to work again.
  ASSERT_EQ(win32::UnlockAccount("anna"), win32::ERROR_SUCCESS);
  EXPECT_THAT(Respond("anna", "secret"), Not(HasSubstr(kLogonRefusal)));
}

TEST_F(TWCExchangeTest, TheRightPasswordOpensTheViewTheRequestAsksFor) {
  EXPECT_THAT(Respond("anna", "secret"), HasSubstr("no appointments"));
  // The mailbox name is matched without regard to case, so ANNA logs on to the account added as
  // anna.
  EXPECT_THAT(Respond("ANNA", "secret", "co"), HasSubstr("no appointments"));
  EXPECT_THAT(Traced(), HasSubstr(" Login successful\r\n"));
  EXPECT_TRUE(Events(122).empty());
}

TEST_F(TWCExchangeTest, SessionIdsDifferAmongLiveObjects) {
  // Both objects are alive while their ids are compared, so the test promises nothing about an id
  // coming back once its object is gone.
  TWCExchange one(peer_), two(peer_);
  EXPECT_NE(one.SessionId(), two.SessionId());
  EXPECT_EQ(one.SessionId().size(), 9u);
  EXPECT_EQ(one.SessionId()[0], '$');
}

TEST_F(TWCExchangeTest, TheVersionChecks) {
  // The order of the steps matters, because registry changes stay in force until the test ends:
  // the check without a registered store has to come before the key is written, and the comma
  // setting comes last.
  EXPECT_TRUE(CheckCdoVersion());
  // No store registered: the service's own program is read, whose version is no 5.5.
  EXPECT_FALSE(CheckExchangeVersion());
  ASSERT_FALSE(Events(125).empty());

  {
    win32::HKEY key;
    ASSERT_EQ(win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE,
                                    "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", 0, nullptr,
                                    0, win32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              win32::ERROR_SUCCESS);
    std::string store = orva::testing::BuiltProgram("bin/orva-store");
    // The size includes the closing zero byte, which belongs to the data of a REG_SZ value.
    ASSERT_EQ(win32::RegSetValueEx(key, "ImagePath", 0, win32::REG_SZ,
                                   reinterpret_cast<const win32::BYTE*>(store.c_str()),
                                   static_cast<win32::DWORD>(store.size() + 1)),
              win32::ERROR_SUCCESS);
    win32::RegCloseKey(key);
  }
  EXPECT_TRUE(CheckExchangeVersion());

  // Where the decimal separator is a comma, "1.21" is no number: the error path and event 120.
  {
    rtl::TRegistry international;
    ASSERT_TRUE(international.OpenKey("Control Panel\\International", true));
    international.WriteString("sDecimal", ",");
  }
  // Setting the same folder again makes the changed separator take effect; without it
  // CheckCdoVersion would go on reading "1.21" with a point and pass.
  win32::SetMachineFolder(machine_.path());  // regional settings are read at start
  logging::EventLog = std::make_unique<logging::TWCEventLog>("", "Orva");
  EXPECT_FALSE(CheckCdoVersion());
  auto events = Events(120);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings,
            std::vector<std::string>{"'1.21' is not a valid floating point value"});
}

// The store's path cannot even be read (ImagePath of the wrong type): the check fails the way an
// unreadable version does, with event 125 and its trace line, and no version found.
TEST_F(TWCExchangeTest, AStorePathThatCannotBeReadIsAWrongVersion) {
  win32::HKEY key;
  ASSERT_EQ(win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE,
                                  "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", 0, nullptr,
                                  0, win32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            win32::ERROR_SUCCESS);
  win32::DWORD one = 1;
  ASSERT_EQ(win32::RegSetValueEx(key, "ImagePath", 0, win32::REG_DWORD,
                                 reinterpret_cast<const win32::BYTE*>(&one), sizeof one),
            win32::ERROR_SUCCESS);
  win32::RegCloseKey(key);
  EXPECT_FALSE(CheckExchangeVersion());
  auto events = Events(125);
  ASSERT_EQ(events.size(), 1u);
  // The version found comes first and the required one second. Nothing could be read, so the first
  // is empty.
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"", "5.5"}));
  EXPECT_THAT(Traced(), HasSubstr("Wrong Exchange Server Version: \r\n"));
}

TEST_F(TWCExchangeTest, TheStoresVersionAndServicePackDecide) {
  // The product version is compared as a number, so "5.50" equals 5.5 while "5.5.2653" does not
  // parse and fails. The service pack is the text after the words "Service Pack", leading space
  // included, and must be at least 2: " 1" is refused. Without those words the text from the
  // twelfth character on is taken, so "0123456789A 3" yields " 3" and passes, while "Build 2653",
  // ten characters long, yields an empty string.
  struct Case {
    const char* product_version;
    const char* comments;
    bool passes;
    win32::DWORD event;
    std::vector<std::string> strings;
  } cases[] = {
      {"5.5", "Build 2653.19, Service Pack 4", true, 0, {}},
      {"5.50", "Service Pack 2", true, 0, {}},
      {"5.5", "Build 2653.19, Service Pack 1", false, 126, {" 1", "2"}},
      {"5.5", "Build 2653", false, 126, {"", "2"}},  // no service pack at all
      {"5.5", "0123456789A 3", true, 0, {}},         // from the twelfth character on
      {"6.0", "Service Pack 4", false, 125, {"6.0", "5.5"}},
      {"5.5.2653", "Service Pack 4", false, 125, {"5.5.2653", "5.5"}},  // not a number
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string store = machine_.File("store" + std::to_string(n++));
    // Builds a program file that carries only the version resource under test. The script is a
    // format string, so its literal braces are doubled and just the two single pairs are filled
    // in. The block name and the Translation value have to agree: 040904E4 is language 0x409
    // followed by code page 0x4E4, which is 1252.
    orva::testing::WriteBytes(
        store, orva::testing::ElfWithResources(
                   orva::testing::CompileResources(machine_.path(),
                                                   fmt::format(R"(VERSIONINFO BEGIN
                                                     BLOCK "StringFileInfo" {{ BLOCK "040904E4" {{
                                                       VALUE "ProductVersion", "{}" VALUE "Comments", "{}" }} }}
                                                     BLOCK "VarFileInfo" {{ VALUE "Translation", 0x409, 1252 }}
                                                   END)",
                                                               c.product_version, c.comments)),
                   true));
    // The first pass creates the key and later passes open it again, each replacing the ImagePath
    // of the case before.
    win32::HKEY key;
    ASSERT_EQ(win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE,
                                    "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", 0, nullptr,
                                    0, win32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              win32::ERROR_SUCCESS);
    win32::RegSetValueEx(key, "ImagePath", 0, win32::REG_SZ,
                         reinterpret_cast<const win32::BYTE*>(store.c_str()),
                         static_cast<win32::DWORD>(store.size() + 1));
    win32::RegCloseKey(key);
    // Events pile up over the cases, so each case is judged by the increase. The fourth case, for
    // example, expects one more event 126 than the third left behind.
    std::size_t before125 = Events(125).size(), before126 = Events(126).size();
    EXPECT_EQ(CheckExchangeVersion(), c.passes) << c.product_version << " / " << c.comments;
    if (c.event == 0) {
      EXPECT_EQ(Events(125).size() + Events(126).size(), before125 + before126) << c.comments;
    } else {
      auto events = Events(c.event);
      ASSERT_EQ(events.size(), (c.event == 125 ? before125 : before126) + 1) << c.comments;
      EXPECT_EQ(events.front().strings, c.strings) << c.comments;  // newest first
    }
  }
}

}  // namespace
}  // namespace orva::calendar
