// orva-admin account as administrators use it: the real program on a machine folder of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/accounts.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Uses only letters, digits and a tilde, all of which a phone link carries unescaped, so commands
// that check for sendable characters accept it.
constexpr char kPassword[] = "Tr0ub4dor~3";

// Each test changes accounts by running the built program as a child process, then checks the
// effect by logging on from the test process itself. Both must therefore work on the same machine
// folder, and a passing check shows that the change was stored, not just reported.
class AccountProgramTest : public MachineTest {
 protected:
  // Callers give only the words after "account": {"list"} runs "orva-admin account list". The
  // vector is taken by value so that the two leading words can be inserted.
  static ProgramResult Account(std::vector<std::string> args, const ProgramOptions& options = {}) {
    args.insert(args.begin(), {BuiltProgram("bin/orva-admin"), "account"});
    return RunProgram(args, options);
  }

  // Adds no line end, so callers write their own. That keeps "" (no line at all) apart from "\n"
  // (an empty password), which the program reports differently.
  static ProgramOptions Input(const std::string& text) {
    ProgramOptions options;
    options.stdin_text = text;
    return options;
  }

  // False for every kind of refusal: unknown name, wrong password, disabled or locked account. A
  // wrong password also counts towards the lockout, so a call is not a neutral query; the reason
  // stays in GetLastError until the next win32 call.
  static bool CanLogOn(const char* name, const char* password) {
    win32::HANDLE token = nullptr;
    if (!win32::LogonUser(name, nullptr, password, win32::LOGON32_LOGON_NETWORK,
                          win32::LOGON32_PROVIDER_DEFAULT, &token)) {
      return false;
    }
    win32::CloseHandle(token);
    return true;
  }

  // Looks for kPassword alone, so it says nothing about steps that use another password.
  static void NeverShowsThePassword(const ProgramResult& r) {
    EXPECT_THAT(r.out, Not(HasSubstr(kPassword)));
    EXPECT_THAT(r.err, Not(HasSubstr(kPassword)));
  }
};

TEST_F(AccountProgramTest, AddListAndLogOn) {
  ProgramResult r =
      Account({"add", "Alice", "--password-stdin"}, Input(std::string(kPassword) + "\n"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "The account \"Alice\" was added.\n");
  NeverShowsThePassword(r);
  // Without a terminal the password is one line of standard input, also without the flag.
  r = Account({"add", "Bob"}, Input("other\r\n"));
  EXPECT_EQ(r.exit_code, 0) << r.err;

  r = Account({"list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string domain = win32::ComputerName();
  // The pattern must match the whole output, which fixes the order and allows no third account.
  // The machine's three SID numbers are left open, but the last part must count up from 1000 for
  // Alice to 1001 for Bob.
  EXPECT_THAT(
      r.out,
      MatchesRegex("\\[\\{\"name\": \"Alice\", \"domain\": \"" + domain +
                   "\", \"sid\": \"S-1-5-21-[0-9]+-[0-9]+-[0-9]+-1000\", "
                   "\"enabled\": true, \"locked\": false\\}, \\{\"name\": \"Bob\", .*-1001\", "
                   "\"enabled\": true, \"locked\": false\\}\\]\n"));
  // An encoded Argon2 hash carries the algorithm's name, so finding it here would mean that the
  // list shows stored password data.
  EXPECT_THAT(r.out, Not(HasSubstr("argon2")));
  NeverShowsThePassword(r);
  r = Account({"list"});
  EXPECT_THAT(r.out, HasSubstr("Alice"));
  EXPECT_THAT(r.out, Not(HasSubstr("argon2")));

  EXPECT_TRUE(CanLogOn("alice", kPassword));
  // Bob's input ended in "\r\n"; logging on with plain "other" shows that both characters were
  // stripped.
  EXPECT_TRUE(CanLogOn("Bob", "other"));
}

TEST_F(AccountProgramTest, PasswdDisableEnableRemove) {
  ASSERT_EQ(Account({"add", "Alice"}, Input("first\n")).exit_code, 0);
  // The steps run in order on one account, each starting from what the last one left. Enabling
  // brings back the password set by the first step, which shows that disabling keeps it.
  struct Step {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    bool logs_on_with_new_password;
  } steps[] = {
      {{"passwd", "alice", "--password-stdin"},
       std::string(kPassword) + "\n",
       "The password of \"alice\" was changed.\n",
       true},
      {{"disable", "ALICE"}, "", "The account \"ALICE\" was disabled.\n", false},
      {{"enable", "Alice"}, "", "The account \"Alice\" was enabled.\n", true},
      {{"remove", "Alice"}, "", "The account \"Alice\" was removed.\n", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args[0]);
    ProgramResult r = Account(s.args, Input(s.input));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The message repeats the name as typed, "ALICE" for example, although the account was added
    // as "Alice".
    EXPECT_EQ(r.out, s.out);
    NeverShowsThePassword(r);
    EXPECT_EQ(CanLogOn("Alice", kPassword), s.logs_on_with_new_password);
    // The old password must fail from the passwd step on. The whole loop makes at most six failed
    // logons, far below the default threshold of 100, so no lockout disturbs the results.
    EXPECT_FALSE(CanLogOn("Alice", "first"));
  }
  EXPECT_EQ(Account({"list"}).out, "No accounts.\n");
}

TEST_F(AccountProgramTest, ErrorsNameTheAccount) {
  ASSERT_EQ(Account({"add", "Alice"}, Input("first\n")).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    // Only the beginning of the error output; the entry for "a/b" stops before the line end,
    // leaving the rest of that message open.
    std::string err;
  } cases[] = {
      {{"add", "alice"}, "x\n", "ERROR: the account \"alice\" already exists.\n"},
      {{"add", "a/b"}, "x\n", "ERROR: \"a/b\" is not a valid account name"},
      {{"add", "Dave"}, "", "ERROR: no password for \"Dave\" on standard input.\n"},
      {{"add", "Dave"}, "\n", "ERROR: the password of \"Dave\" must not be empty.\n"},
      {{"passwd", "Dave"}, "x\n", "ERROR: there is no account \"Dave\".\n"},
      {{"disable", "Dave"}, "", "ERROR: there is no account \"Dave\".\n"},
      {{"enable", "Dave"}, "", "ERROR: there is no account \"Dave\".\n"},
      {{"remove", "Dave"}, "", "ERROR: there is no account \"Dave\".\n"},
  };
  // Order matters for "Dave": the later "there is no account" cases hold only because both
  // attempts to add him failed without leaving an account behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProgramResult r = Account(c.args, Input(c.input));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

// The service takes the password as it stands in the URL, and a phone escapes in its link every
// character but letters, digits and -._~: an account with any other could never log on from one.
TEST_F(AccountProgramTest, RefusesAPasswordAPhoneCannotSendWithoutShowingIt) {
  // Alice must exist and Bob must not, or passwd and add would fail over the name instead of the
  // password.
  ASSERT_EQ(Account({"add", "Alice"}, Input("first\n")).exit_code, 0);
  struct Case {
    const char* password;
    const char* why;
  } unsendable[] = {
      {"p&ss word%", "three characters a link cannot hold as they are"},
      {"Tr0ub4dor&3", "one is enough"},
      {"Secret+Phone", "a plus, which some read as a blank"},
      {"caf\xc3\xa9-Pw1", "a letter outside ASCII"},
      {"50%25off", "an escape that the service would not undo"},
      {"a/b?c=d#e", "a link's own delimiters"},
      {"tab\there", "a control character"},
  };
  const std::string why =
      " has a character that a phone cannot send: a phone escapes every character but the "
      "letters A-Z and a-z, the digits and \"-\", \".\", \"_\", \"~\" in its link, and the "
      "service takes the password as it stands there; nothing was changed.\n";
  for (const auto& [password, reason] : unsendable) {
    SCOPED_TRACE(reason);  // the password itself stays out of the test's output
    for (const char* command : {"add", "passwd"}) {
      const std::string name = command == std::string("add") ? "Bob" : "Alice";
      ProgramResult r =
          Account({command, name, "--password-stdin"}, Input(password + std::string("\n")));
      EXPECT_EQ(r.exit_code, 1) << command;
      EXPECT_EQ(r.out, "") << command;
      // Compared in full, not by its beginning, so nothing, such as the offending character, can
      // be added unnoticed.
      EXPECT_EQ(r.err, "ERROR: the password of \"" + name + "\"" + why) << command;
      EXPECT_THAT(r.err, Not(HasSubstr(password))) << command;
      EXPECT_FALSE(CanLogOn(name.c_str(), password)) << command;
    }
  }
  // The first password still works after seven refused changes and seven failed logons, so neither
  // the password nor the lock state was touched.
  EXPECT_TRUE(CanLogOn("Alice", "first"));
  EXPECT_THAT(Account({"list"}).out, Not(HasSubstr("Bob")));
  // Every character a phone sends as it is.
  const char* sendable = "AZaz09-._~";
  // Covers both ends of each allowed range, A-Z, a-z and 0-9, and all four permitted marks.
  ASSERT_EQ(Account({"passwd", "Alice"}, Input(sendable + std::string("\n"))).exit_code, 0);
  EXPECT_TRUE(CanLogOn("Alice", sendable));
}

TEST_F(AccountProgramTest, ThePasswordIsNeverAnArgument) {
  ProgramResult r = Account({"add", "Alice", kPassword});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("was not expected"));
  EXPECT_EQ(Account({"list"}).out, "No accounts.\n");
  // The first list names its type because the loop deduces the element type from it; the bare {}
  // then becomes an empty argument list, the case of no subcommand at all.
  for (std::vector<std::string> args : {std::vector<std::string>{"frobnicate"}, {}}) {
    r = Account(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr("A subcommand is required"));
  }
}

// The lockout policy as administrators set it (in minutes), a locked account in the list, and
// its unlock; a policy Windows would refuse is refused with the reason and changes nothing.
TEST_F(AccountProgramTest, ThePolicyLocksAfterItsThresholdAndUnlockEndsIt) {
  ASSERT_EQ(Account({"add", "Alice"}, Input("first\n")).exit_code, 0);
  ProgramResult r = Account({"policy"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Lockout threshold:  100 failed logons in a row\n"
            "Lockout duration:   15 minutes\n"
            "Reset window:       15 minutes\n");

  // Each case is checked against the stored defaults, since a refusal changes nothing: a window of
  // 16 is refused only because the duration is still 15.
  struct Refusal {
    std::vector<std::string> args;
    const char* reason;
  } refusals[] = {
      {{"--threshold", "1000"}, "--threshold 1000 is above 999"},
      {{"--window", "0"}, "--window 0 is not between 1 and 99999 minutes"},
      {{"--window", "16"},
       "the reset window (16 minutes) must not be longer than the lockout duration (15 minutes)"},
      {{"--duration", "100000"}, "--duration 100000 is above 99999 minutes"},
  };
  for (auto& c : refusals) {
    c.args.insert(c.args.begin(), "policy");
    r = Account(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.reason;
    EXPECT_EQ(r.err, std::string("ERROR: ") + c.reason + "; the lockout policy was not changed.\n");
  }

  // A duration of 0 means no automatic end, so the 15-minute window is accepted although it is
  // larger than 0. The window was not given and keeps its value.
  r = Account({"policy", "--threshold", "2", "--duration", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "The lockout policy was changed.\n"
            "Lockout threshold:  2 failed logons in a row\n"
            "Lockout duration:   0 (until orva-admin account unlock)\n"
            "Reset window:       15 minutes\n");
  EXPECT_FALSE(CanLogOn("Alice", "wrong"));
  EXPECT_FALSE(CanLogOn("Alice", "wrong"));
  // Two wrong passwords reach the threshold of 2, so now even the right one is refused. The error
  // must be read straight after this call, as it tells the lock apart from a wrong password.
  EXPECT_FALSE(CanLogOn("Alice", "first"));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCOUNT_LOCKED_OUT);
  EXPECT_THAT(Account({"list"}).out, MatchesRegex(".*Alice .* yes +until unlocked\n"));
  // In JSON "locked" is the boolean false for an unlocked account but a text for a locked one, so
  // readers must expect both types.
  EXPECT_THAT(Account({"list", "--json"}).out,
              HasSubstr("\"enabled\": true, \"locked\": \"until unlocked\"}"));

  r = Account({"unlock", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "The account \"alice\" was unlocked.\n");
  EXPECT_TRUE(CanLogOn("Alice", "first"));
  EXPECT_THAT(Account({"list"}).out, MatchesRegex(".*Alice .* yes +no\n"));
  r = Account({"unlock", "Mallory"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ERROR: there is no account \"Mallory\".\n");
}

TEST_F(AccountProgramTest, AnotherUserCannotChangeTheAccounts) {
  if (geteuid() != 0 || !HaveProgram("setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run as nobody";
  ASSERT_EQ(Account({"add", "Alice"}, Input("first\n")).exit_code, 0);
  // Other users may now enter and list this folder, though not write in it, so the refusal of
  // "list" below does not come from the folder's own mode.
  ASSERT_EQ(chmod(machine_.path().c_str(), 0755), 0);
  ProgramOptions as_nobody;
  // Clearing the groups drops root's supplementary groups, which could otherwise still give the
  // child access.
  as_nobody.prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  // Probes as nobody first: if the program could not even be started, every case below would fail
  // for a reason unrelated to accounts.
  if (RunProgram({"test", "-x", BuiltProgram("bin/orva-admin")}, as_nobody).exit_code != 0) {
    GTEST_SKIP() << "nobody cannot reach the program here";
  }
  struct Case {
    std::vector<std::string> args;
    std::string input;  // only for the commands that read a password
  } cases[] = {
      {{"add", "Mallory"}, "x\n"}, {{"passwd", "Alice"}, "x\n"},         {{"remove", "Alice"}, ""},
      {{"unlock", "Alice"}, ""},   {{"policy", "--threshold", "0"}, ""}, {{"list"}, ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Inserted after the trace is set, because the trace needs args[0] to be the subcommand.
    c.args.insert(c.args.begin(), {BuiltProgram("bin/orva-admin"), "account"});
    ProgramOptions options = as_nobody;
    options.stdin_text = c.input;
    ProgramResult r = RunProgram(c.args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("ERROR: "));
  }
  // The test process still runs as root and checks that nothing got through: Alice keeps her
  // account and password, Mallory was not added, and the threshold is still the default 100, not
  // the 0 asked for.
  EXPECT_TRUE(CanLogOn("Alice", "first"));
  EXPECT_FALSE(CanLogOn("Mallory", "x"));
  win32::LockoutPolicy policy;
  ASSERT_EQ(win32::GetLockoutPolicy(&policy), win32::ERROR_SUCCESS);
  EXPECT_EQ(policy.threshold, 100u);
}

}  // namespace
}  // namespace orva::testing
