// orva-admin domain join, show, test and leave against a real slapd on loopback: what a join
// checks before it writes, what the settings look like in the registry, and that no password is
// ever printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ldap_server.h"
#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUp gives this password to bob and ExpectNoSecret searches the output for it, so both must use
// the same constant.
constexpr char kBobPassword[] = "Bob-Pw-77";

class DomainProgramTest : public MachineTest {
 protected:
  // The LDAP server works in a folder inside the test's machine folder. The store is created here
  // because the tests go on to use accounts and mailboxes; if that fails, the ASSERT ends the test
  // before its body runs.
  void SetUp() override {
    slapd_ = std::make_unique<SlapdServer>(machine_.File("slapd"));
    slapd_->AddPerson("bob", kBobPassword);
    ASSERT_EQ(Admin({"store", "init"}).exit_code, 0);
  }

  // The input becomes the program's stdin, which is how the tests hand over passwords for
  // --password-stdin without putting them among the arguments.
  static ProgramResult Admin(std::vector<std::string> arguments, const std::string& input = {}) {
    arguments.insert(arguments.begin(), BuiltProgram("bin/orva-admin"));
    ProgramOptions options;
    options.stdin_text = input;
    return RunProgram(arguments, options);
  }

  // Everything a command printed must be free of both passwords.
  static void ExpectNoSecret(const ProgramResult& result) {
    for (const std::string* text : {&result.out, &result.err}) {
      EXPECT_THAT(*text, Not(HasSubstr(kBobPassword)));
      EXPECT_THAT(*text, Not(HasSubstr(SlapdServer::kServicePassword)));
    }
  }

  // As a member of the derived class it is destroyed before machine_ of the base class, so the
  // server is gone before the folder object it was started from.
  std::unique_ptr<SlapdServer> slapd_;
};

// The steps build on each other: a refused join, a join, the commands that need one, then leave.
// Moving a step changes what the later ones find.
TEST_F(DomainProgramTest, JoinsShowsTestsAndLeaves) {
  // Unlike the join below, this one passes no --ca-file for the server's certificate. The failed
  // step is reported on stdout and the outcome on stderr, and the show that follows proves that no
  // settings were written.
  ProgramResult untrusted = Admin({"domain", "join", slapd_->LdapsUri(), "--base",
                                   SlapdServer::kSuffix, "--user-filter", "(uid=%u)"});
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_THAT(untrusted.out, HasSubstr("FAILED"));
  EXPECT_THAT(untrusted.err, HasSubstr("has not joined"));
  EXPECT_THAT(Admin({"domain", "show"}).out, HasSubstr("joined no directory"));

  // The line break after the password ends the line read from stdin and is not part of the
  // password.
  ProgramResult joined =
      Admin({"domain", "join", slapd_->LdapsUri(), "--base", SlapdServer::kSuffix, "--user-filter",
             "(&(objectClass=inetOrgPerson)(uid=%u))", "--service-dn", SlapdServer::kServiceDn,
             "--password-stdin", "--ca-file", slapd_->ca_file()},
            std::string(SlapdServer::kServicePassword) + "\n");
  ASSERT_EQ(joined.exit_code, 0) << joined.out << joined.err;
  EXPECT_THAT(joined.out, HasSubstr("service bind"));
  // No option names the domain. EXAMPLE corresponds to the first part of the suffix
  // dc=example,dc=org.
  EXPECT_THAT(joined.out, HasSubstr("as the domain EXAMPLE"));
  ExpectNoSecret(joined);

  ProgramResult shown = Admin({"domain", "show"});
  EXPECT_THAT(shown.out, HasSubstr(slapd_->LdapsUri()));
  EXPECT_THAT(shown.out, HasSubstr("(password stored)"));
  ExpectNoSecret(shown);
  ProgramResult json = Admin({"domain", "show", "--json"});
  EXPECT_THAT(json.out, HasSubstr("\"servicePasswordStored\": true"));
  EXPECT_THAT(json.out, HasSubstr("\"tls\": \"ldaps\""));
  // The settings are the registry's, as reg export shows them; the password is not.
  ProgramResult exported =
      Admin({"reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa\\Directory"});
  // Finding UserFilter shows that the query really printed the settings; without it, the password
  // check below would pass on empty output.
  EXPECT_THAT(exported.out, HasSubstr("UserFilter"));
  ExpectNoSecret(exported);

  ProgramResult test =
      Admin({"domain", "test", "bob", "--password-stdin"}, std::string(kBobPassword) + "\n");
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
  // The two leading spaces tell the steps apart: "  bind" does not match inside "  service bind",
  // where only one space precedes bind. The order of the steps is not checked.
  for (const char* step : {"connect", "TLS", "service bind", "DN found", "bind", "entry"}) {
    EXPECT_THAT(test.out, HasSubstr(std::string("  ") + step)) << test.out;
  }
  EXPECT_THAT(test.out, HasSubstr("uid=bob,ou=people,dc=example,dc=org"));
  ExpectNoSecret(test);
  // A wrong password is a result of the test and is reported on stdout, with exit code 1.
  ProgramResult wrong = Admin({"domain", "test", "bob", "--password-stdin"}, "nope\n");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_THAT(wrong.out, HasSubstr("the directory refused"));
  ProgramResult symbol = Admin({"domain", "test", "bob", "--password-stdin"}, "Bob+Pw\n");
  EXPECT_THAT(symbol.out, Not(HasSubstr("WARNING")));  // refused before a phone matters

  // mailbox add finds a directory user by name, with no logon.
  ProgramResult mailbox = Admin({"mailbox", "add", "bobs", "--account", "bob"});
  EXPECT_EQ(mailbox.exit_code, 0) << mailbox.err;
  EXPECT_THAT(Admin({"account", "list"}).out, HasSubstr("EXAMPLE"));

  // status asks the directory now.
  ProgramResult status = Admin({"status"});
  EXPECT_THAT(status.out, HasSubstr("Directory:   healthy")) << status.out << status.err;
  // bob is the only directory user this test has used so far, hence the count of 1.
  EXPECT_THAT(status.out, HasSubstr("1 have logged on here"));
  ExpectNoSecret(status);
  // The same command reported a healthy directory a moment ago, so stopping the server proves that
  // status does not repeat an earlier answer. The server is started again so that leave does not
  // run against a dead one.
  slapd_->Stop();
  ProgramResult down = Admin({"status", "--json"});
  EXPECT_THAT(down.out, HasSubstr("\"healthy\": false")) << down.out << down.err;
  slapd_->Start();

  ProgramResult left = Admin({"domain", "leave"});
  EXPECT_EQ(left.exit_code, 0) << left.err;
  EXPECT_THAT(Admin({"domain", "show", "--json"}).out, HasSubstr("\"joined\": false"));
  // With the join gone there is nothing left to leave or to test against, so both commands must
  // fail.
  EXPECT_EQ(Admin({"domain", "leave"}).exit_code, 1);
  EXPECT_EQ(Admin({"domain", "test", "bob", "--password-stdin"}, "x\n").exit_code, 1);
}

TEST_F(DomainProgramTest, PlainLdapOnlyToThisMachineOrWhenAllowed) {
  // The rows that name dc.example.org pass --offline, as no such server is there to answer the
  // test. says is a piece of text expected on either stream, so it can be a remark on a successful
  // join or the reason for a refusal.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool joins;
    const char* says;
  } cases[] = {
      {"StartTLS",
       {slapd_->LdapUri(), "--ca-file", slapd_->ca_file()},
       true,
       "StartTLS, certificate verified"},
      {"plain on loopback", {slapd_->LdapUri(), "--no-starttls"}, true, "plain LDAP"},
      {"plain to another host",
       {"ldap://dc.example.org", "--no-starttls", "--offline"},
       false,
       "--allow-plain"},
      {"plain to another host, allowed",
       {"ldap://dc.example.org", "--no-starttls", "--allow-plain", "--offline"},
       true,
       "WARNING: plain LDAP"},
      {"not LDAP", {"https://dc.example.org", "--offline"}, false, "no ldap://"},
      {"a template and a filter",
       {slapd_->LdapsUri(), "--user-filter", "(uid=%u)", "--offline"},
       false,
       "excludes"},
  };
  // The rows share one machine and none of them leaves, so a later row that joins does so over the
  // settings of an earlier one.
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"domain", "join"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Every row gets --user-template here. That is what makes the last row a conflict, as it
    // brings a --user-filter of its own.
    arguments.insert(arguments.end(), {"--base", SlapdServer::kSuffix, "--user-template",
                                       "uid=%u,ou=people,dc=example,dc=org"});
    ProgramResult result = Admin(arguments);
    // Any exit code other than 0 counts as a refusal.
    EXPECT_EQ(result.exit_code == 0, c.joins) << c.what << "\n" << result.out << result.err;
    EXPECT_THAT(result.out + result.err, HasSubstr(c.says)) << c.what;
  }
}

}  // namespace
}  // namespace orva::testing
