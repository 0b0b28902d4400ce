// The running service on a machine joined to a real slapd: a user who exists only in the
// directory reads their calendar page after nothing but the join, the directory's refusals and
// absence as a phone sees them, the events an administrator gets, and no password in any file,
// log, trace, event or process listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/http_client.h"
#include "support/ldap_server.h"
#include "support/machine_folder.h"
#include "support/orva_service.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kDanaPassword[] = "Dana-Pw-31";
constexpr char kRefusal[] = "Could not logon you";
// Stands for a successful logon: no test here puts an appointment into a calendar, so a page that
// opens shows this text.
constexpr char kList[] = "no appointments";

// Each test gets a machine with Orva installed but neither joined nor started, and a directory
// with dana and erik, who have no local account or mailbox. Tests call Join, set any policy and
// then Start.
class DirectoryServiceTest : public MachineTest {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<SlapdServer>(machine_.File("slapd"));
    slapd_->AddPerson("dana", kDanaPassword);
    slapd_->AddPerson("erik", "Erik-Pw-42");
    ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
    ASSERT_NO_FATAL_FAILURE(InstallOrva(machine_));
  }
  void TearDown() override { StopOrva(orva_); }

  // The service password goes in through standard input, which keeps it off the command line that
  // a process listing shows. Options in extra are added at the end.
  void Join(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"domain",
                                     "join",
                                     slapd_->LdapsUri(),
                                     "--base",
                                     SlapdServer::kSuffix,
                                     "--ca-file",
                                     slapd_->ca_file(),
                                     "--user-filter",
                                     "(&(objectClass=inetOrgPerson)(uid=%u))",
                                     "--service-dn",
                                     SlapdServer::kServiceDn,
                                     "--password-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(Admin(args, std::string(SlapdServer::kServicePassword) + "\n"));
  }
  // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void Start() {
    orva_ = StartOrvaOnAFreePort(machine_, port_);
    ASSERT_TRUE(orva_);
  }

  // Both values go into the URL as they are, so a caller must percent-encode special characters
  // itself.
  std::string Page(const std::string& user, const std::string& password) {
    return Fetch(port_, "GET /?U=" + user + "&P=" + password + " HTTP/1.0\r\n\r\n");
  }
  static std::string Events() {
    return RunProgram({BuiltProgram("bin/orva-admin"), "events", "--source", "Orva"}).out;
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<SlapdServer> slapd_;
  std::unique_ptr<ChildProcess> orva_;
  int port_ = 0;
};

TEST_F(DirectoryServiceTest, ADirectoryUserReadsTheirCalendarAfterNothingButTheJoin) {
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_THAT(Page("dana", "wrong"), HasSubstr(kRefusal));
  // In LDAP a simple bind with a name and an empty password can succeed as an anonymous one, so an
  // empty password must not count as a logon.
  EXPECT_THAT(Page("dana", ""), HasSubstr(kRefusal));
  // %2A is an asterisk, a wildcard in an LDAP filter: put in unescaped, uid=d* would find dana,
  // and the password is hers.
  EXPECT_THAT(Page("d%2A", kDanaPassword), HasSubstr(kRefusal));
  EXPECT_THAT(Page("dana", kDanaPassword), HasSubstr(kList));
  EXPECT_THAT(Page("dana", kDanaPassword), HasSubstr(kList)) << "the mailbox made at first";

  ProgramResult list = RunProgram({BuiltProgram("bin/orva-admin"), "mailbox", "list", "--json"});
  EXPECT_THAT(list.out, HasSubstr("\"alias\": \"dana\""));
  EXPECT_THAT(list.out, HasSubstr("\"fromDirectory\": true"));
  // Dana's is the only mailbox on this machine, so a null here would mean that her logon was not
  // recorded.
  EXPECT_THAT(list.out, Not(HasSubstr("\"lastUse\": null")));
  EXPECT_THAT(list.out, Not(HasSubstr("wrong"))) << "no mailbox for a refused logon";
  // A second node of the same machine folder would find the same mailbox; a restart too.
  StopOrva(orva_);
  ASSERT_NO_FATAL_FAILURE(Start());
  // The other spelling after a restart must find the existing mailbox; a second one made for DANA
  // would raise the count below to 2.
  EXPECT_THAT(Page("DANA", kDanaPassword), HasSubstr(kList));
  EXPECT_EQ(Count(RunProgram({BuiltProgram("bin/orva-admin"), "mailbox", "list"}).out, "directory"),
            1u);
}

TEST_F(DirectoryServiceTest, WithoutDirectoryMailboxesOnlyAddedMailboxesLogOn) {
  ASSERT_NO_FATAL_FAILURE(Join({"--no-mailboxes"}));
  ASSERT_NO_FATAL_FAILURE(Start());
  // The password is right; what is missing is a mailbox, and --no-mailboxes keeps the logon from
  // making one.
  EXPECT_THAT(Page("dana", kDanaPassword), HasSubstr(kRefusal));
  // Added while the service runs, and the next logon must find it without a restart.
  ASSERT_NO_FATAL_FAILURE(Admin({"mailbox", "add", "dana", "--account", "dana"}));
  EXPECT_THAT(Page("dana", kDanaPassword), HasSubstr(kList));
  EXPECT_THAT(Page("erik", "Erik-Pw-42"), HasSubstr(kRefusal));
}

TEST_F(DirectoryServiceTest, ALocalAccountOfTheSameNameWins) {
  ASSERT_NO_FATAL_FAILURE(Admin({"account", "add", "dana", "--password-stdin"}, "Local-Pw-1\n"));
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_THAT(Page("dana", kDanaPassword), HasSubstr(kRefusal))
      << "the local dana has no mailbox, and the directory's dana is not asked";
  ASSERT_NO_FATAL_FAILURE(Admin({"mailbox", "add", "dana", "--account", "dana"}));
  EXPECT_THAT(Page("dana", "Local-Pw-1"), HasSubstr(kList));
  // Having a mailbox now changes nothing for the directory's password: a wrong local password does
  // not fall back to the directory.
  EXPECT_THAT(Page("dana", kDanaPassword), HasSubstr(kRefusal));
}

TEST_F(DirectoryServiceTest, AStoppedDirectoryIsOneEventPerStreakWhileRememberedLogonsGoOn) {
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_NO_FATAL_FAILURE(Start());
  // Must come before Stop, since it is this logon that the cache remembers.
  ASSERT_THAT(Page("dana", kDanaPassword), HasSubstr(kList));
  slapd_->Stop();
  EXPECT_THAT(Page("dana", kDanaPassword), HasSubstr(kList)) << "remembered by the logon cache";
  // Erik has not logged on yet, so nothing is remembered for him and his right password is
  // refused. The three failures make up one streak and so one event 150.
  for (int i = 0; i < 3; ++i) EXPECT_THAT(Page("erik", "Erik-Pw-42"), HasSubstr(kRefusal));
  std::string events = Events();
  EXPECT_EQ(Count(events, "Event ID 150"), 1u) << events;
  EXPECT_THAT(events, HasSubstr("The directory " + slapd_->LdapsUri() + " cannot be reached"));

  slapd_->Start();
  // The first logon that reaches the directory again ends the streak: one event 151 is added, and
  // the count of 150 stays at 1.
  EXPECT_THAT(Page("erik", "Erik-Pw-42"), HasSubstr(kList));
  events = Events();
  EXPECT_EQ(Count(events, "Event ID 151"), 1u) << events;
  EXPECT_EQ(Count(events, "Event ID 150"), 1u) << events;
}

TEST_F(DirectoryServiceTest, TheLockoutPolicyCountsDirectoryUsers) {
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_NO_FATAL_FAILURE(Admin({"account", "policy", "--threshold", "2"}));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_THAT(Page("dana", kDanaPassword), HasSubstr(kList));
  EXPECT_THAT(Page("dana", "guess1"), HasSubstr(kRefusal));
  EXPECT_THAT(Page("dana", "guess2"), HasSubstr(kRefusal));
  // The two guesses reach the threshold of 2, so even the password that opened the page just
  // before is refused.
  EXPECT_THAT(Page("dana", kDanaPassword), HasSubstr(kRefusal));
  EXPECT_THAT(Events(), HasSubstr("is locked out"));
}

TEST_F(DirectoryServiceTest, PasswordsAppearInNoFileLogTraceEventOrProcessListing) {
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_THAT(Page("dana", kDanaPassword), HasSubstr(kList));
  EXPECT_THAT(Page("erik", "Erik-Wrong-7"), HasSubstr(kRefusal));
  slapd_->Stop();
  // Together with the two logons above, this covers an accepted password, a wrong one and a right
  // one that could not be checked, each of which might leave its own traces.
  EXPECT_THAT(Page("erik", "Erik-Pw-42"), HasSubstr(kRefusal));
  ASSERT_THAT(Events(), HasSubstr("cannot be reached"));

  const char* secrets[] = {kDanaPassword, "Erik-Wrong-7", "Erik-Pw-42",
                           SlapdServer::kServicePassword};
  // Lists the full command lines of the running processes, where a password passed as an argument
  // would be seen.
  std::string listing = RunProgram({"/bin/ps", "-eo", "args"}).out;
  for (const char* secret : secrets) EXPECT_THAT(listing, Not(HasSubstr(secret)));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.path())) {
    std::string path = entry.path().string();
    // The slapd folder lies inside the machine folder but belongs to the test's directory server,
    // so what it stores does not count.
    if (!entry.is_regular_file() || path.find("/slapd/") != std::string::npos) continue;
    // Matching the start of the name also takes in files that SQLite keeps beside a database, such
    // as accounts.db-wal.
    bool accounts = entry.path().filename().string().starts_with("accounts.db");
    std::string content = ReadTextFile(path);
    for (const char* secret : secrets) {
      // Only the service password is excused, and only here; the users' passwords must not be
      // found in accounts.db either.
      if (accounts && secret == SlapdServer::kServicePassword) continue;  // its owner-only home
      // The request log and the trace hold the requests' passwords masked.
      EXPECT_THAT(content, Not(HasSubstr(secret))) << path;
    }
  }
}

}  // namespace
}  // namespace orva::testing
