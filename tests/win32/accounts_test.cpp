// Accounts and logon: LogonUser, LookupAccountSid, identifiers, the administration calls and
// the logon cache, on a machine folder of each test's own.
#include "win32/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "support/machine_folder.h"
#include "win32/accounts_testing.h"
#include "win32/errno_error.h"
#include "win32/logon_cache.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/token_handle.h"

namespace orva::win32 {
namespace {

using orva::testing::MachineTest;

// Exercises logon, account administration, identifier conversion and lockout through the public
// calls, and the logon cache both through those calls and directly. Tests built on AccountsTest
// start from the same three accounts, and LockoutTest adds a scripted run of logons on top of
// them. Much of the work is done by tables walked in order, and in several of them a row depends
// on the state the rows before it left. The count of Argon2id checks, read before and after a
// logon, tells a cache hit from a full verification. Changes made in a second process show that
// accounts and locks are shared through the machine folder.
constexpr char kAlicePassword[] = "correct horse";
constexpr char kBobPassword[] = "battery staple";

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Sets the cache lifetime through the registry, which is why callers do it before their first
// logon. An ASSERT in here returns only from this helper, so the calling test carries on after a
// failure.
void SetCacheSeconds(DWORD seconds) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", 0,
                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, "LogonCacheSeconds", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&seconds), sizeof seconds),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Runs change in a child process (its own connection to the machine folder) and waits for it.
void ChangeInAnotherProcess(const std::string& machine, const std::function<DWORD()>& change) {
  // Only success or failure comes back from the child: the lambda reduces the error code to a
  // bool, so a failed change does not show which error it met.
  orva::testing::InAnotherProcess(machine, [&] { return change() == ERROR_SUCCESS; });
}

// Alice (enabled), Bob (disabled) and Carol (removed).
class AccountsTest : public MachineTest {
 protected:
  // The order of the additions fixes the identifiers that later tests spell out: Alice gets 1000,
  // Bob 1001 and Carol 1002. Disabling "bob" and removing "CAROL" also relies on names matching in
  // any case.
  void SetUp() override {
    ASSERT_EQ(AddAccount("Alice", kAlicePassword), ERROR_SUCCESS);
    ASSERT_EQ(AddAccount("Bob", kBobPassword), ERROR_SUCCESS);
    ASSERT_EQ(SetAccountEnabled("bob", false), ERROR_SUCCESS);
    ASSERT_EQ(AddAccount("Carol", "gone"), ERROR_SUCCESS);
    ASSERT_EQ(RemoveAccount("CAROL"), ERROR_SUCCESS);
  }

  // Logs on and returns the token (null on failure, with the last error in *error).
  static HANDLE Logon(const char* user, const char* password, const char* domain = nullptr,
                      DWORD* error = nullptr) {
    // Starts as a value that is not null, so that the check below catches a failed LogonUser that
    // leaves the output untouched instead of setting it to null.
    HANDLE token = INVALID_HANDLE_VALUE;
    // Clears what an earlier call left, so that a stale error cannot pass for the result of this
    // logon.
    SetLastError(ERROR_SUCCESS);
    BOOL ok =
        LogonUser(user, domain, password, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token);
    // Read before anything else runs, since a later call could overwrite the last error.
    if (error) *error = GetLastError();
    EXPECT_EQ(ok != FALSE, token != nullptr);
    return ok ? token : nullptr;
  }

  // Whether a logon succeeds, and how many Argon2id checks it ran.
  static std::pair<bool, std::uint64_t> CountedLogon(const char* user, const char* password) {
    // The result is the difference of two readings, so earlier logons in the test do not matter,
    // but no other thread may log on between them.
    std::uint64_t before = testing::VerificationCount();
    HANDLE token = Logon(user, password);
    if (token) CloseHandle(token);
    return {token != nullptr, testing::VerificationCount() - before};
  }

  // Finds the identifier by listing the accounts and comparing names in lower case. An unknown
  // name gives an empty vector, so a caller that passes data() on must name an account that
  // exists.
  static std::vector<BYTE> SidOf(const std::string& name) {
    std::vector<AccountInfo> accounts;
    EXPECT_EQ(ListAccounts(&accounts), ERROR_SUCCESS);
    for (auto& a : accounts) {
      if (Lower(a.name) == Lower(name)) return a.sid;
    }
    return {};
  }
};

TEST_F(AccountsTest, LogonUserSucceedsOnlyForAnEnabledAccountWithItsPassword) {
  // Both strings must outlive the table, because its rows keep the pointers that c_str() returns.
  const std::string computer = ComputerName();
  const std::string computer_lower = Lower(computer);
  struct Case {
    const char* what;
    const char* user;
    const char* domain;
    const char* password;
    bool ok;
  } cases[] = {
      {"right password", "Alice", nullptr, kAlicePassword, true},
      {"name in another case", "aLICE", nullptr, kAlicePassword, true},
      {"empty domain", "Alice", "", kAlicePassword, true},
      {"dot domain", "Alice", ".", kAlicePassword, true},
      {"computer name", "Alice", computer.c_str(), kAlicePassword, true},
      {"computer name in lower case", "Alice", computer_lower.c_str(), kAlicePassword, true},
      {"another domain", "Alice", "ELSEWHERE", kAlicePassword, false},
      {"wrong password", "Alice", nullptr, "correct horse ", false},
      {"password in another case", "Alice", nullptr, "CORRECT HORSE", false},
      {"empty password", "Alice", nullptr, "", false},
      {"unknown account", "Dave", nullptr, kAlicePassword, false},
      {"disabled account, right password", "Bob", nullptr, kBobPassword, false},
      {"removed account", "Carol", nullptr, "gone", false},
      {"invalid name", "a/b", nullptr, kAlicePassword, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t before = testing::VerificationCount();
    DWORD error = 0;
    HANDLE token = Logon(c.user, c.password, c.domain, &error);
    // Successes are not held to a number of checks: once the first row has logged Alice on, later
    // rows with the same password may be answered from the cache.
    if (c.ok) {
      ASSERT_NE(token, nullptr);
      EXPECT_EQ(GetTokenUserSid(token), SidOf("Alice"));
      EXPECT_TRUE(CloseHandle(token));
    } else {
      EXPECT_EQ(token, nullptr);
      // One error covers every refused row, so a caller cannot tell an unknown, disabled or
      // removed account from a wrong password.
      EXPECT_EQ(error, ERROR_LOGON_FAILURE);
      // Every failure pays one full check, whatever the reason.
      EXPECT_EQ(testing::VerificationCount() - before, 1u);
    }
  }
}

TEST_F(AccountsTest, LogonUserRefusesBadArguments) {
  HANDLE token = nullptr;
  struct Case {
    const char* user;
    const char* password;
    DWORD type;
    DWORD provider;
    HANDLE* out;
  } cases[] = {
      {nullptr, kAlicePassword, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token},
      {"Alice", nullptr, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token},
      {"Alice", kAlicePassword, 5, LOGON32_PROVIDER_DEFAULT, &token},
      {"Alice", kAlicePassword, LOGON32_LOGON_INTERACTIVE, 3, &token},
      {"Alice", kAlicePassword, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, nullptr},
  };
  // Each row spoils one argument and keeps the rest valid: a null user, a null password, logon
  // type 5, provider 3 and a null output pointer. The refusal can therefore be pinned on that
  // argument.
  for (const auto& c : cases) {
    EXPECT_FALSE(LogonUser(c.user, nullptr, c.password, c.type, c.provider, c.out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The interactive type succeeds with good arguments, so it was not the type that made the last
  // two rows fail.
  ASSERT_TRUE(LogonUser("Alice", nullptr, kAlicePassword, LOGON32_LOGON_INTERACTIVE,
                        LOGON32_PROVIDER_DEFAULT, &token));
  CloseHandle(token);
}

TEST_F(AccountsTest, TokenIsAHandleThatCloseHandleReleasesAndNobodyWaitsOn) {
  HANDLE token = Logon("Alice", kAlicePassword);
  ASSERT_NE(token, nullptr);
  // A live token is a valid handle but not one to wait on: the wait fails at once and does not
  // report a timeout.
  EXPECT_EQ(WaitForSingleObject(token, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(CloseHandle(token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A closed token and a live handle of another kind, the event below, both give an empty
  // identifier, so a caller can test for empty in either case.
  EXPECT_TRUE(GetTokenUserSid(token).empty());
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(GetTokenUserSid(event).empty());
  CloseHandle(event);
}

TEST_F(AccountsTest, AccountsShareTheMachinePartAndNeverReuseAnIdentifier) {
  ASSERT_EQ(AddAccount("Carol", "back again"), ERROR_SUCCESS);
  std::vector<AccountInfo> accounts;
  ASSERT_EQ(ListAccounts(&accounts), ERROR_SUCCESS);
  // Alice, Bob and the new Carol: the Carol removed in SetUp is not listed.
  ASSERT_EQ(accounts.size(), 3u);
  std::vector<std::string> texts;
  for (const auto& a : accounts) {
    EXPECT_EQ(a.domain, ComputerName());
    texts.push_back(SidToText(a.sid.data()));
  }
  // Cuts the last number off the first identifier but keeps the hyphen, so S-1-5-21-a-b-c-1000
  // becomes S-1-5-21-a-b-c- and account numbers can be appended directly.
  const std::string machine = texts[0].substr(0, texts[0].rfind('-') + 1);
  EXPECT_EQ(machine.rfind("S-1-5-21-", 0), 0u);
  // Seven hyphens mean exactly three machine numbers after 21: one hyphen follows each of S, 1, 5,
  // 21 and the three numbers.
  EXPECT_EQ(std::count(machine.begin(), machine.end(), '-'), 7);
  // By name: Alice 1000, Bob 1001, Carol again 1003 (her first identifier, 1002, stays dead).
  EXPECT_EQ(texts,
            (std::vector<std::string>{machine + "1000", machine + "1001", machine + "1003"}));
  EXPECT_EQ(accounts[0].name, "Alice");
  EXPECT_FALSE(accounts[1].enabled);
  // The new Carol starts enabled; nothing carries over from the account that had the name before.
  EXPECT_TRUE(accounts[2].enabled);
}

TEST_F(AccountsTest, AdministrationRefusesBadNamesDuplicatesAndUnknownAccounts) {
  // The calls differ in their parameters, so each row wraps its own in a function without any, and
  // one loop can compare all the error codes.
  struct Case {
    const char* what;
    std::function<DWORD()> call;
    DWORD expected;
  } cases[] = {
      {"empty name", [] { return AddAccount("", "p"); }, ERROR_INVALID_ACCOUNT_NAME},
      {"21 characters", [] { return AddAccount(std::string(21, 'a'), "p"); },
       ERROR_INVALID_ACCOUNT_NAME},
      {"slash", [] { return AddAccount("a/b", "p"); }, ERROR_INVALID_ACCOUNT_NAME},
      {"at sign", [] { return AddAccount("a@b", "p"); }, ERROR_INVALID_ACCOUNT_NAME},
      {"only dots", [] { return AddAccount("..", "p"); }, ERROR_INVALID_ACCOUNT_NAME},
      {"control character", [] { return AddAccount("a\tb", "p"); }, ERROR_INVALID_ACCOUNT_NAME},
      {"same name in another case", [] { return AddAccount("ALICE", "p"); }, ERROR_USER_EXISTS},
      {"empty password", [] { return AddAccount("Dave", ""); }, ERROR_INVALID_PARAMETER},
      {"password of an unknown account", [] { return SetAccountPassword("Dave", "p"); },
       ERROR_NO_SUCH_USER},
      {"empty new password", [] { return SetAccountPassword("Alice", ""); },
       ERROR_INVALID_PARAMETER},
      {"enable an unknown account", [] { return SetAccountEnabled("Carol", true); },
       ERROR_NO_SUCH_USER},
      {"remove an unknown account", [] { return RemoveAccount("Carol"); }, ERROR_NO_SUCH_USER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  // Two accounts must be left, Alice and Bob, since SetUp removed Carol before the table ran. That
  // removal is also why the rows on Carol expect an unknown account.
  std::vector<AccountInfo> accounts;
  ASSERT_EQ(ListAccounts(&accounts), ERROR_SUCCESS);
  EXPECT_EQ(accounts.size(), 2u);  // nothing was added
}

TEST_F(AccountsTest, TheDatabaseHoldsArgon2idVerifiersAndNoPassword) {
  std::ifstream in(machine_.File("accounts.db"), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // SQLite keeps recent changes in the write-ahead log until a checkpoint moves them to the main
  // file. Searching the main file alone could miss both the verifiers and a leaked password.
  std::ifstream wal(machine_.File("accounts.db-wal"), std::ios::binary);
  // If there is no log to read, this only sets the stream's fail state; the bytes of the main file
  // stay in it and str() still returns them.
  bytes << wal.rdbuf();
  const std::string content = bytes.str();
  // The verifier text names its own cost: 19456 KiB (19 MiB) of memory, two passes and one lane. A
  // change to the cost settings must be made here too.
  EXPECT_NE(content.find("$argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos);
  EXPECT_EQ(content.find(kAlicePassword), std::string::npos);
  EXPECT_EQ(content.find(kBobPassword), std::string::npos);
}

TEST_F(AccountsTest, PasswordChangeAndEnableTakeEffect) {
  ASSERT_EQ(SetAccountPassword("ALICE", "new one"), ERROR_SUCCESS);
  ASSERT_EQ(SetAccountEnabled("Bob", true), ERROR_SUCCESS);
  // The new password replaces the old one and does not join it, so the old one has to fail as well
  // as the new one succeed.
  EXPECT_FALSE(CountedLogon("Alice", kAlicePassword).first);
  EXPECT_TRUE(CountedLogon("Alice", "new one").first);
  EXPECT_TRUE(CountedLogon("Bob", kBobPassword).first);
}

TEST_F(AccountsTest, LookupAccountSidFollowsTheBufferRules) {
  const std::vector<BYTE> sid = SidOf("Alice");
  const std::string domain = ComputerName();
  // The needed sizes count the terminating null: "Alice" has 5 characters and needs 6.
  const DWORD name_needed = 6, domain_needed = static_cast<DWORD>(domain.size() + 1);
  struct Case {
    const char* what;
    DWORD name_size;
    DWORD domain_size;
    bool ok;
  } cases[] = {
      {"no buffers", 0, 0, false},
      {"name one short", name_needed - 1, domain_needed, false},
      {"domain one short", name_needed, domain_needed - 1, false},
      {"exact sizes", name_needed, domain_needed, true},
      {"larger buffers", 64, 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char name[64] = {}, dom[64] = {};
    DWORD name_size = c.name_size, domain_size = c.domain_size;
    int use = 0;
    // A size of zero goes with a null buffer, which makes the first row the usual way to ask for
    // the sizes before allocating.
    BOOL ok = LookupAccountSid(nullptr, sid.data(), c.name_size ? name : nullptr, &name_size,
                               c.domain_size ? dom : nullptr, &domain_size, &use);
    if (c.ok) {
      ASSERT_TRUE(ok);
      EXPECT_STREQ(name, "Alice");
      EXPECT_EQ(dom, domain);
      // On success the sizes come back without the terminating null, 5 for "Alice"; on failure
      // they include it, 6. Code that reuses the variables must allow for the difference.
      EXPECT_EQ(name_size, 5u);
      EXPECT_EQ(domain_size, domain.size());
      EXPECT_EQ(use, SidTypeUser);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      // Both needed sizes are reported even when only one buffer was short, so a single retry with
      // them is enough.
      EXPECT_EQ(name_size, name_needed);
      EXPECT_EQ(domain_size, domain_needed);
    }
  }
}

TEST_F(AccountsTest, LookupAccountSidMapsNoOtherIdentifier) {
  std::string machine = SidToText(SidOf("Alice").data());
  // Leaves the machine part with its trailing hyphen, ready for other account numbers.
  machine.resize(machine.rfind('-') + 1);
  const std::string others[] = {
      machine + "1002",       // Carol, removed
      machine + "1004",       // never given out
      machine + "500",        // below the first RID
      "S-1-5-21-1-2-3-1000",  // another machine
      "S-1-5-32-544",         // a built-in group
      machine + "1000-1",     // one sub-authority too many
  };
  for (const auto& text : others) {
    SCOPED_TRACE(text);
    auto sid = SidFromText(text);
    // Each text must parse, so that the refusal below comes from the lookup and not from a
    // malformed identifier.
    ASSERT_TRUE(sid);
    char name[64], domain[64];
    DWORD name_size = 64, domain_size = 64;
    int use = 0;
    EXPECT_FALSE(
        LookupAccountSid(nullptr, sid->data(), name, &name_size, domain, &domain_size, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  }
  // Revision 2 makes this identifier malformed, which is a different error from a well-formed one
  // that maps to no account.
  const BYTE bad[8] = {2, 0, 0, 0, 0, 0, 0, 5};
  char name[64], domain[64];
  DWORD name_size = 64, domain_size = 64;
  int use = 0;
  EXPECT_FALSE(LookupAccountSid(nullptr, bad, name, &name_size, domain, &domain_size, &use));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
  // The identifier is Alice's and would map, so the refusal comes from the system name, which the
  // successful lookups pass as null.
  EXPECT_FALSE(LookupAccountSid("SERVER", SidOf("Alice").data(), name, &name_size, domain,
                                &domain_size, &use));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SidTest, BinaryLayoutIsWindows) {
  auto sid = SidFromText("S-1-5-21-1-258-4294967295-1000");
  ASSERT_TRUE(sid);
  // The numbers are chosen to expose the byte order: 258 is 0x0102 and is stored as 2, 1, 0, 0,
  // and 1000 is 0x3E8 and is stored as 0xE8, 3, 0, 0. The value 4294967295 fills all four bytes.
  const std::vector<BYTE> expected = {
      1,  5, 0, 0, 0,    0,    0,    5,  // revision, count, authority 5 big-endian
      21, 0, 0, 0, 1,    0,    0,    0,  // sub-authorities little-endian
      2,  1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 3, 0, 0};
  EXPECT_EQ(*sid, expected);
  // Eight bytes of header (revision, count and a six-byte authority) and five sub-authorities of
  // four bytes: 8 + 5 * 4 = 28.
  EXPECT_EQ(GetLengthSid(sid->data()), 28u);
  EXPECT_TRUE(IsValidSid(sid->data()));
}

TEST(SidTest, TextRoundTrips) {
  // The rows include the limits: no sub-authority at all, the maximum of 15, and an authority too
  // large for 32 bits, which is written in hexadecimal.
  const char* texts[] = {
      "S-1-5-21-1970734852-1361054575-1144695586-1000",
      "S-1-5-32-544",
      "S-1-1-0",
      "S-1-5",
      "S-1-0x123456789ABC-1",
      "S-1-15-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto sid = SidFromText(text);
    ASSERT_TRUE(sid);
    EXPECT_EQ(GetLengthSid(sid->data()), sid->size());
    EXPECT_EQ(SidToText(sid->data()), text);
  }
  // Parsing is looser than printing: a small s, 0X and leading zeros are accepted, but the result
  // is printed in one form, with the small authority 0xA in decimal as 10.
  EXPECT_EQ(SidToText(SidFromText("s-1-0X00000000000A-7")->data()), "S-1-10-7");
}

TEST(SidTest, MalformedTextsAndBinariesAreRefused) {
  // Some rows lie one past a limit: 4294967296 is 2^32, too large for a sub-authority;
  // 281474976710656 is 2^48, too large for the six-byte authority; and the last row has 16
  // sub-authorities where 15 are allowed.
  const char* texts[] = {
      "",
      "S-1",
      "S-1-",
      "S-2-5-21",
      "X-1-5",
      "S-1-5-",
      "S-1-5--1",
      "S-1-5-21-4294967296",
      "S-1-281474976710656",
      "S-1-5-x",
      "S-1-5-21 ",
      "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SidFromText(text));
  }
  const BYTE wrong_revision[8] = {2, 0, 0, 0, 0, 0, 0, 5};
  // The header claims 16 sub-authorities but the array ends after its eight bytes, so the count
  // must be refused before any sub-authority is read.
  const BYTE too_many[8] = {1, 16, 0, 0, 0, 0, 0, 5};
  for (const BYTE* sid : {wrong_revision, too_many}) {
    EXPECT_FALSE(IsValidSid(sid));
    EXPECT_EQ(GetLengthSid(sid), 0u);
    EXPECT_EQ(SidToText(sid), "");
  }
  EXPECT_FALSE(IsValidSid(nullptr));
}

// --- The logon cache, as LogonUser uses it.

TEST_F(AccountsTest, RepeatedLogonIsServedFromTheCacheButNeverAFailure) {
  // The steps share one cache and must run in this order. The hits need the first logon, and the
  // hit after the wrong passwords shows that a failed logon does not drop the entry.
  struct Step {
    const char* what;
    const char* user;
    const char* password;
    bool ok;
    std::uint64_t checks;
  } steps[] = {
      {"first logon verifies", "Alice", kAlicePassword, true, 1},
      {"second is a hit", "Alice", kAlicePassword, true, 0},
      {"another case of the name is a hit", "ALICE", kAlicePassword, true, 0},
      {"a wrong password verifies and fails", "Alice", "wrong", false, 1},
      {"and fails again at full cost", "Alice", "wrong", false, 1},
      {"the right one still hits", "Alice", kAlicePassword, true, 0},
      {"a disabled account is never cached", "Bob", kBobPassword, false, 1},
      {"nor on a second try", "Bob", kBobPassword, false, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Success with no check run means that the cache answered; a failure always has to show one
    // check.
    auto [ok, checks] = CountedLogon(s.user, s.password);
    EXPECT_EQ(ok, s.ok);
    EXPECT_EQ(checks, s.checks);
  }
}

TEST_F(AccountsTest, AChangeByAnotherProcessEndsACachedLogonAtOnce) {
  const std::string path = machine_.path();
  struct Case {
    const char* what;
    std::function<DWORD()> change;
    const char* password_after;
    bool ok_after;
  } cases[] = {
      {"password changed", [] { return SetAccountPassword("Alice", "changed"); }, kAlicePassword,
       false},
      {"password changed back", [] { return SetAccountPassword("Alice", kAlicePassword); },
       kAlicePassword, true},
      {"disabled", [] { return SetAccountEnabled("Alice", false); }, kAlicePassword, false},
      {"enabled", [] { return SetAccountEnabled("Alice", true); }, kAlicePassword, true},
      {"removed and added again",
       [] {
         // The account comes back with the same name and password but a new identifier, so a
         // cached logon matched by name and password alone would wrongly survive. The addition
         // runs only if the removal returned zero, which is success.
         DWORD rc = RemoveAccount("Alice");
         return rc ? rc : AddAccount("Alice", kAlicePassword);
       },
       kAlicePassword, true},
      {"removed", [] { return RemoveAccount("Alice"); }, kAlicePassword, false},
  };
  // The rows act on one account in turn: "password changed back" undoes the row before it, and
  // "enabled" undoes "disabled".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is ignored because this logon may fail: at the start of the "password changed
    // back" row the password is still "changed".
    CountedLogon("Alice", kAlicePassword);  // cached where the account may log on
    ChangeInAnotherProcess(path, c.change);
    auto [ok, checks] = CountedLogon("Alice", c.password_after);
    EXPECT_EQ(ok, c.ok_after);
    EXPECT_EQ(checks, 1u) << "the cached logon must not survive the change";
  }
}

TEST_F(AccountsTest, CachedLogonsExpire) {
  SetCacheSeconds(1);
  EXPECT_EQ(CountedLogon("Alice", kAlicePassword).second, 1u);
  EXPECT_EQ(CountedLogon("Alice", kAlicePassword).second, 0u);
  // Slightly longer than the lifetime of one second, so the entry is certainly too old.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(CountedLogon("Alice", kAlicePassword), std::make_pair(true, std::uint64_t{1}));
}

TEST_F(AccountsTest, LifetimeZeroTurnsTheCacheOff) {
  SetCacheSeconds(0);
  // The first logon would verify in any case; only the second shows that nothing was kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(CountedLogon("Alice", kAlicePassword), std::make_pair(true, std::uint64_t{1}));
  }
}

// The lockout policy, step by step: each step waits, logs on as Alice and expects a result.
class LockoutTest : public AccountsTest {
 protected:
  struct Step {
    const char* what;
    const char* password;
    DWORD expected;  // ERROR_SUCCESS, ERROR_LOGON_FAILURE or ERROR_ACCOUNT_LOCKED_OUT
    // Slept before the logon of this step, not after it.
    int wait_ms = 0;
  };
  // Sets the policy again on every call, but that does not clear failures or locks. Tests rely on
  // this when they call Run a second time to look at a lock made earlier.
  static void Run(const LockoutPolicy& policy, const std::vector<Step>& steps) {
    ASSERT_EQ(SetLockoutPolicy(policy), ERROR_SUCCESS);
    for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.wait_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.wait_ms));
      DWORD error = ERROR_SUCCESS;
      HANDLE token = Logon("Alice", s.password, nullptr, &error);
      if (token) CloseHandle(token);
      // After a success the expected value is compared with ERROR_SUCCESS directly, so whatever
      // the last error holds then does not matter.
      EXPECT_EQ(token ? ERROR_SUCCESS : error, s.expected);
    }
  }
  static constexpr DWORD kOk = ERROR_SUCCESS;
  static constexpr DWORD kWrong = ERROR_LOGON_FAILURE;
  static constexpr DWORD kLocked = ERROR_ACCOUNT_LOCKED_OUT;
};

TEST_F(LockoutTest,
       ThePolicyDefaultsToAHundredFailuresAndFifteenMinutesAndRefusesWhatWindowsRefuses) {
  // Filled with ones, which differ from each default, so the checks below fail unless all three
  // fields are written.
  LockoutPolicy policy{1, 1, 1};
  ASSERT_EQ(GetLockoutPolicy(&policy), ERROR_SUCCESS);
  EXPECT_EQ(policy.threshold, 100u);
  EXPECT_EQ(policy.duration, 900u);
  EXPECT_EQ(policy.window, 900u);
  struct Case {
    const char* why;
    LockoutPolicy policy;
    DWORD expected;
  } cases[] = {
      {"off", {0, 900, 900}, ERROR_SUCCESS},
      {"until unlocked, any window", {5, 0, 99999 * 60}, ERROR_SUCCESS},
      {"a threshold above 999", {1000, 900, 900}, ERROR_INVALID_PARAMETER},
      {"no window", {5, 900, 0}, ERROR_INVALID_PARAMETER},
      {"a window longer than the lock", {5, 900, 901}, ERROR_INVALID_PARAMETER},
      {"a lock longer than 99999 minutes", {5, 99999 * 60 + 1, 900}, ERROR_INVALID_PARAMETER},
  };
  // Times are in seconds: 99999 minutes are 5999940, and one second more is refused. The window
  // may not exceed the duration, except when the duration is zero, since such a lock has no end to
  // compare with.
  for (const auto& c : cases) EXPECT_EQ(SetLockoutPolicy(c.policy), c.expected) << c.why;
  // Only the first two rows are accepted. The duration must still be the second row's 0, not the
  // 900 of a row refused after it.
  ASSERT_EQ(GetLockoutPolicy(&policy), ERROR_SUCCESS);
  EXPECT_EQ(policy.duration, 0u);  // the last one taken
}

TEST_F(LockoutTest, ALockRefusesEvenTheRightAndTheCachedPasswordUntilItEnds) {
  // The right password is cached first, so its refusal shows that the lock counts even where the
  // cache could answer. The lock lasts 2 seconds, but times are kept in whole seconds, so the wait
  // allows one more and a margin: 3100 ms. Then two failures, a success and no lock show that the
  // count began again.
  Run({3, 2, 2}, {{"the right password, now cached", kAlicePassword, kOk},
                  {"first failure", "wrong", kWrong},
                  {"second failure", "wrong", kWrong},
                  {"the third failure locks, and fails as a failure", "wrong", kWrong},
                  {"the cached password is refused", kAlicePassword, kLocked},
                  {"and a wrong one too", "wrong", kLocked},
                  {"the lock has ended (whole seconds)", kAlicePassword, kOk, 3100},
                  {"the success ended the count: two more failures", "wrong", kWrong},
                  {"do not lock", "wrong", kWrong},
                  {"yet", kAlicePassword, kOk}});
}

TEST_F(LockoutTest, FailuresCountInARowOnlyWithinTheWindow) {
  // The count goes 1, 2, then back to 1 because the 3100 ms wait outlasts the window of 2 seconds,
  // then 2 and 3, which locks. The lock of 60 seconds is long enough not to end before the last
  // step.
  Run({3, 60, 2}, {{"first failure", "wrong", kWrong},
                   {"second failure", "wrong", kWrong},
                   {"third, after the window: the count starts again", "wrong", kWrong, 3100},
                   {"fourth", "wrong", kWrong},
                   {"fifth: three within the window lock", "wrong", kWrong},
                   {"locked", kAlicePassword, kLocked}});
}

TEST_F(LockoutTest, ThresholdZeroNeverLocks) {
  // Five failures in a row, then the right password at once: with a threshold of zero, the
  // duration and window given below have no effect.
  std::vector<Step> steps(5, Step{"failure", "wrong", kWrong});
  steps.push_back({"the right password", kAlicePassword, kOk});
  Run({0, 900, 900}, steps);
}

TEST_F(LockoutTest, DurationZeroLocksUntilAnAdministratorUnlocks) {
  Run({2, 0, 900}, {{"failure", "wrong", kWrong},
                    {"failure that locks", "wrong", kWrong},
                    {"locked", kAlicePassword, kLocked}});
  std::vector<AccountInfo> accounts;
  ASSERT_EQ(ListAccounts(&accounts), ERROR_SUCCESS);
  EXPECT_EQ(accounts[0].name, "Alice");
  // A lock without an end is stored as a special value instead of a time, and 0, as Bob has below,
  // means not locked. Code that shows or compares the field must handle both.
  EXPECT_EQ(accounts[0].locked_until, kLockedUntilUnlocked);
  EXPECT_EQ(accounts[1].locked_until, 0);
  EXPECT_EQ(UnlockAccount("ALICE"), ERROR_SUCCESS);
  EXPECT_EQ(UnlockAccount("Carol"), ERROR_NO_SUCH_USER);
  Run({2, 0, 900}, {{"unlocked", kAlicePassword, kOk}});
}

// Guessers at once, as a flood of requests makes them: two failures, then three more at the same
// moment. All three read "not locked" before the first of them locks (the check takes tens of
// milliseconds); the two that end after it fail into the lock and must not end it.
TEST_F(LockoutTest, FailuresAtOnceNeverEndALock) {
  // Brings the count to one below the threshold, so whichever of the three guesses ends first sets
  // the lock.
  Run({3, 900, 900}, {{"first failure", "wrong", kWrong}, {"second failure", "wrong", kWrong}});
  std::latch start(3);
  std::vector<std::thread> guessers;
  for (int t = 0; t < 3; ++t) {
    guessers.emplace_back([&start] {
      // Holds each thread until all three have arrived; starting the threads one by one could let
      // the first finish before the last begins.
      start.arrive_and_wait();
      HANDLE token = nullptr;
      // Only the failure is checked, not its error: a thread that starts late may find the account
      // already locked and get a different code.
      EXPECT_FALSE(LogonUser("Alice", nullptr, "wrong", LOGON32_LOGON_NETWORK,
                             LOGON32_PROVIDER_DEFAULT, &token));
    });
  }
  for (auto& g : guessers) g.join();
  // The right password is the telling one: had a late failure restarted the count or cleared the
  // lock, it would log on here.
  Run({3, 900, 900}, {{"still locked", kAlicePassword, kLocked}});
}

TEST_F(LockoutTest, FailuresInAnotherProcessCountAndItsLockHoldsHere) {
  ASSERT_EQ(SetLockoutPolicy({3, 900, 900}), ERROR_SUCCESS);
  CountedLogon("Alice", kAlicePassword);  // cached here
  // Two failures, one below the threshold, made over the child's own connection. The child stops
  // with an error if a guess succeeds or fails for another reason, so the count is known to be
  // exactly two.
  ChangeInAnotherProcess(machine_.path(), [] {
    for (int i = 0; i < 2; ++i) {
      HANDLE token = nullptr;
      if (LogonUser("Alice", nullptr, "wrong", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT,
                    &token) ||
          GetLastError() != ERROR_LOGON_FAILURE) {
        return ERROR_GEN_FAILURE;
      }
    }
    return ERROR_SUCCESS;
  });
  // One failure here is enough to lock only if the two from the other process were counted with
  // it.
  Run({3, 900, 900},
      {{"the third failure, here, locks", "wrong", kWrong}, {"locked", kAlicePassword, kLocked}});
  // The opposite direction: the lock set by this process must refuse even the right password in
  // another. Both a successful logon and any other error count as failure of the test.
  ChangeInAnotherProcess(machine_.path(), [] {
    HANDLE token = nullptr;
    return LogonUser("Alice", nullptr, kAlicePassword, LOGON32_LOGON_NETWORK,
                     LOGON32_PROVIDER_DEFAULT, &token) ||
                   GetLastError() != ERROR_ACCOUNT_LOCKED_OUT
               ? ERROR_GEN_FAILURE
               : ERROR_SUCCESS;
  });
}

TEST_F(AccountsTest, ManyThreadsLogOnAtOnce) {
  constexpr int kThreads = 8;
  // The threads only add to this tally, and the test checks it once after they have all been
  // joined.
  std::atomic<int> wrong_results{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong_results] {
      for (int i = 0; i < 3; ++i) {
        // The parity mixes both kinds within every thread: thread 0 goes right, wrong, right and
        // thread 1 wrong, right, wrong. That makes 12 wrong passwords out of 24 logons, far below
        // the default threshold of 100, so no lock disturbs the results.
        bool right = (t + i) % 2 == 0;
        HANDLE token = nullptr;
        BOOL ok = LogonUser(right ? "Alice" : "alice", ".", right ? kAlicePassword : "nope",
                            LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token);
        // BOOL is an integer, so it is turned into a bool before the comparison. The last error is
        // read on the thread that made the call.
        if ((ok != FALSE) != right || (!ok && GetLastError() != ERROR_LOGON_FAILURE))
          ++wrong_results;
        if (ok) CloseHandle(token);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong_results.load(), 0);
}

TEST(LogonCacheTest, HitsOnlyTheSameAccountVersionAndPassword) {
  detail::LogonCache cache(4);
  // Stored under the key with identifier 1000 and password version 7, for one minute; a hit needs
  // all of these and the password to match.
  cache.Put("alice", 1000, 7, "pw", std::chrono::minutes(1));
  struct Case {
    const char* what;
    const char* key;
    std::int64_t rid;
    std::int64_t version;
    const char* password;
    bool hit;
  } cases[] = {
      {"same", "alice", 1000, 7, "pw", true},
      {"other password", "alice", 1000, 7, "pW", false},
      {"other account", "bob", 1000, 7, "pw", false},
      {"other rid: the name was given again", "alice", 1003, 7, "pw", false},
  };
  // The order matters: a wrong password leaves the entry in place, but the last row, with another
  // identifier, removes it. That row must stay last for the check after the loop to mean anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cache.Hit(c.key, c.rid, c.version, c.password), c.hit);
  }
  EXPECT_FALSE(cache.Hit("alice", 1000, 7, "pw")) << "a stale entry goes";
  cache.Put("alice", 1000, 7, "pw", std::chrono::minutes(1));
  // Version 8 is asked for while 7 is stored, as after a password change. The miss also drops the
  // entry, so asking for version 7 again does not bring it back.
  EXPECT_FALSE(cache.Hit("alice", 1000, 8, "pw")) << "a newer password version";
  EXPECT_FALSE(cache.Hit("alice", 1000, 7, "pw")) << "and the entry is gone";
  // A lifetime of zero has run out by the time of the next call, so expiry can be tested without a
  // sleep.
  cache.Put("alice", 1000, 7, "pw", std::chrono::seconds(0));
  EXPECT_FALSE(cache.Hit("alice", 1000, 7, "pw")) << "expired";
}

TEST(LogonCacheTest, TheLeastRecentlyUsedEntryGoesFirst) {
  // Room for two entries, so the third Put must push one out.
  detail::LogonCache cache(2);
  cache.Put("a", 1, 1, "pa", std::chrono::minutes(1));
  cache.Put("b", 2, 1, "pb", std::chrono::minutes(1));
  // Without this hit, a would be the oldest entry and would go instead of b when c is added.
  EXPECT_TRUE(cache.Hit("a", 1, 1, "pa"));  // a is now the most recent
  cache.Put("c", 3, 1, "pc", std::chrono::minutes(1));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Hit("b", 2, 1, "pb"));
  EXPECT_TRUE(cache.Hit("a", 1, 1, "pa"));
  EXPECT_TRUE(cache.Hit("c", 3, 1, "pc"));
}

}  // namespace
}  // namespace orva::win32
