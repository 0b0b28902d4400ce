// The machine's domain: LogonUser, LookupAccountSid and the lockout policy for the users of a real
// slapd on loopback, the escaping of names into filters and DNs, and the settings a join accepts.
#include "win32/domain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/ldap_server.h"
#include "support/machine_folder.h"
#include "win32/accounts.h"
#include "win32/ldap_directory.h"
#include "win32/registry.h"
#include "win32/token_handle.h"

namespace orva::win32 {
namespace {

using orva::testing::MachineTest;
using orva::testing::SlapdServer;

constexpr char kAlicePassword[] = "alice-pw-1";
// The name typed at logon takes the place of %u; alice gives
// uid=alice,ou=people,dc=example,dc=org.
constexpr char kPeopleTemplate[] = "uid=%u,ou=people,dc=example,dc=org";
constexpr char kPeopleFilter[] = "(&(objectClass=inetOrgPerson)(uid=%u))";

// The same names go through both escapings because the two syntaxes reserve different characters:
// a star is a wildcard in a filter but plain in a DN, and a comma is the reverse. Filters get a
// backslash and two hex digits, as in \2a, and this covers the bytes of an umlaut too. DNs mostly
// get a backslash before the character, a space just at either end and a # just at the start.
TEST(DomainEscapingTest, NamesAreEscapedForFiltersAndDns) {
  struct Case {
    const char* name;
    const char* filter;
    const char* dn;
  } cases[] = {
      {"alice", "alice", "alice"},
      {"*", "\\2a", "*"},
      {"al*", "al\\2a", "al*"},
      {"alice)(uid=*", "alice\\29\\28uid=\\2a", "alice)(uid\\=*"},
      {"x,ou=admins", "x,ou=admins", "x\\,ou\\=admins"},
      {"a\\b", "a\\5cb", "a\\\\b"},
      {"a+b<c>;\"d\"", "a+b<c>;\"d\"", "a\\+b\\<c\\>\\;\\\"d\\\""},
      {" lead", " lead", "\\ lead"},
      {"trail ", "trail ", "trail\\ "},
      {"#hash", "#hash", "\\#hash"},
      {"in#side", "in#side", "in#side"},
      {"nul\x01", "nul\\01", "nul\\01"},
      {"J\xc3\xb6rg", "J\\c3\\b6rg", "J\xc3\xb6rg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::EscapeFilterValue(c.name), c.filter) << c.name;
    EXPECT_EQ(detail::EscapeDnValue(c.name), c.dn) << c.name;
  }
  // The escaping is handed in as a function, so one expansion serves filters and DNs. Both places
  // of %u are filled, and %% comes out as a single percent sign.
  EXPECT_EQ(
      detail::ExpandUserPattern("(|(uid=%u)(mail=%u@x))100%%", "a*", detail::EscapeFilterValue),
      "(|(uid=a\\2a)(mail=a\\2a@x))100%");
}

TEST(DomainSettingsTest, OnlySafeAndCompleteSettingsAreJoined) {
  auto with = [](auto change) {
    DomainSettings s;
    s.uri = "ldaps://dc.example.org";
    s.base = "dc=example,dc=org";
    s.user_filter = kPeopleFilter;
    change(s);
    return s;
  };
  // The problem is a fragment to look for in the message, not its full wording.
  struct Case {
    const char* what;
    DomainSettings settings;
    bool allow_plain;
    const char* problem;  // "" when it is accepted
  } cases[] = {
      {"ldaps", with([](auto&) {}), false, ""},
      {"StartTLS", with([](auto& s) { s.uri = "ldap://dc.example.org:389"; }), false, ""},
      {"plain to another host", with([](auto& s) {
         s.uri = "ldap://dc.example.org";
         s.start_tls = false;
       }),
       false, "plain LDAP"},
      {"plain to another host, allowed", with([](auto& s) {
         s.uri = "ldap://dc.example.org";
         s.start_tls = false;
       }),
       true, ""},
      {"plain on loopback", with([](auto& s) {
         s.uri = "ldap://127.0.0.1:3389";
         s.start_tls = false;
       }),
       false, ""},
      {"two servers", with([](auto& s) { s.uri = "ldaps://a.example.org ldaps://b.example.org"; }),
       false, "no ldap://"},
      {"ldapi", with([](auto& s) { s.uri = "ldapi:///"; }), false, "no ldap://"},
      {"http", with([](auto& s) { s.uri = "http://dc.example.org"; }), false, "no ldap://"},
      {"a DN in the URI", with([](auto& s) { s.uri = "ldaps://dc.example.org/dc=x"; }), false,
       "no ldap://"},
      {"no base", with([](auto& s) { s.base.clear(); }), false, "base DN"},
      {"template and filter", with([](auto& s) { s.dn_template = kPeopleTemplate; }), false,
       "either"},
      {"neither", with([](auto& s) { s.user_filter.clear(); }), false, "either"},
      {"no %u", with([](auto& s) { s.user_filter = "(uid=alice)"; }), false, "has no %u"},
      {"filter without parentheses", with([](auto& s) { s.user_filter = "uid=%u"; }), false,
       "parentheses"},
      {"no dc for a name", with([](auto& s) { s.base = "o=example"; }), false, "domain's name"},
      {"the computer's name", with([](auto& s) { s.name = ComputerName(); }), false,
       "this computer's name"},
      {"a control character", with([](auto& s) { s.base = "dc=ex\nample"; }), false,
       "control character"},
  };
  for (const auto& c : cases) {
    std::string problem = DomainSettingsProblem(c.settings, c.allow_plain);
    // Accepted cases need a comparison of their own: searching for an empty fragment succeeds in
    // whatever message there is, so a wrong refusal would go unnoticed.
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "") << c.what;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
    }
  }
}

// A machine folder, a slapd with alice and bob, and the machine joined to it.
class DomainTest : public MachineTest {
 protected:
  // SetUp stops short of joining. The tests call Join themselves, with the settings they are
  // about.
  void SetUp() override {
    slapd_ = std::make_unique<SlapdServer>(machine_.File("slapd"));
    slapd_->AddPerson("alice", kAlicePassword);
    slapd_->AddPerson("bob", "bob-pw-2");
    TakeDomainReachabilityChange();  // what an earlier test in this process left
  }

  // Fills in either the filter or the template, since settings with both or with neither are
  // refused. A service DN set here makes Join hand over the service password as well. The timeout
  // of two seconds keeps the tests against a silent or stopped server short.
  DomainSettings Settings(bool search = false, bool service = false) const {
    DomainSettings s;
    s.uri = slapd_->LdapsUri();
    s.base = SlapdServer::kSuffix;
    s.ca_file = slapd_->ca_file();
    (search ? s.user_filter : s.dn_template) = search ? kPeopleFilter : kPeopleTemplate;
    if (service) s.service_dn = SlapdServer::kServiceDn;
    s.timeout_seconds = 2;
    return s;
  }

  // Joining again without leaving first replaces the settings, which the tests that loop over
  // several settings rely on. A failed ASSERT here leaves just this helper: the failure is
  // recorded, but the calling test goes on.
  void Join(const DomainSettings& s) {
    ASSERT_EQ(JoinDomain(s, s.service_dn.empty() ? "" : SlapdServer::kServicePassword, false),
              ERROR_SUCCESS);
  }

  // RegCreateKeyEx opens the key if it exists already, so this can be called before or after other
  // code has made it.
  static void SetLsaNumber(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", 0,
                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The user's identifier on success; empty with *error set otherwise.
  static std::vector<BYTE> Logon(const char* user, const char* password,
                                 const char* domain = nullptr, DWORD* error = nullptr) {
    HANDLE token = nullptr;
    // Reset first, so that a code found after a failure comes from this call and not from an
    // earlier one.
    SetLastError(ERROR_SUCCESS);
    BOOL ok =
        LogonUser(user, domain, password, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token);
    if (error) *error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok) return {};
    // The identifier is read while the token is open; the vector then outlives the handle.
    std::vector<BYTE> sid = GetTokenUserSid(token);
    CloseHandle(token);
    return sid;
  }

  // A failed lookup gives two empty strings, so a test comparing the result with real names fails
  // instead of reading unset buffers. The sizes go in as the buffers' capacity.
  static std::pair<std::string, std::string> NamesOf(const std::vector<BYTE>& sid) {
    char name[300], domain[64];
    DWORD name_size = sizeof name, domain_size = sizeof domain;
    int use = 0;
    if (!LookupAccountSid(nullptr, sid.data(), name, &name_size, domain, &domain_size, &use)) {
      return {};
    }
    return {name, domain};
  }

  std::unique_ptr<SlapdServer> slapd_;
};

TEST_F(DomainTest, DirectoryUsersLogOnByTemplateAndBySearchWithAStableIdentifier) {
  struct Case {
    const char* what;
    bool search;
    bool service;
    bool start_tls;
  } cases[] = {
      {"template over ldaps", false, false, false},
      {"anonymous search over ldaps", true, false, false},
      {"search as the service DN over StartTLS", true, true, true},
  };
  SetLsaNumber("LogonCacheSeconds", 0);  // every logon binds
  std::vector<BYTE> first;
  for (const auto& c : cases) {
    DomainSettings s = Settings(c.search, c.service);
    if (c.start_tls) s.uri = slapd_->LdapUri();
    Join(s);
    DWORD error = 0;
    std::vector<BYTE> sid = Logon("alice", kAlicePassword, nullptr, &error);
    ASSERT_FALSE(sid.empty()) << c.what << ": error " << error;
    // Set in the first round and kept, so the two search rounds are compared with the template
    // round.
    if (first.empty()) first = sid;
    EXPECT_EQ(sid, first) << c.what << ": the same entry is the same account";
    // Neither the case of the name nor that of the domain may lead to another account. This logon
    // has to come before the lookup below, which expects the name in capitals.
    EXPECT_EQ(Logon("ALICE", kAlicePassword, "example"), first) << c.what;
    EXPECT_EQ(NamesOf(sid), std::make_pair(std::string("ALICE"), std::string("EXAMPLE")))
        << c.what << ": the name last logged on by";
    EXPECT_TRUE(IsDomainAccountSid(sid));
    EXPECT_NE(Logon("bob", "bob-pw-2"), first) << c.what;
  }
  // Local accounts are asked for the computer's domain only.
  EXPECT_TRUE(Logon("alice", kAlicePassword, ComputerName().c_str()).empty());
  // Leaving keeps the identifiers; the users can no longer log on.
  ASSERT_EQ(LeaveDomain(), ERROR_SUCCESS);
  EXPECT_TRUE(Logon("alice", kAlicePassword).empty());
  EXPECT_EQ(NamesOf(first).first, "ALICE");
  // The first call has ended the membership, so a second one finds no domain to leave.
  EXPECT_EQ(LeaveDomain(), ERROR_NO_SUCH_DOMAIN);
}

TEST_F(DomainTest, RefusalsNeverLogAnyoneOn) {
  // uid=x,ou=admins,ou=people,... is what an unescaped "x,ou=admins" names in the template.
  slapd_->AddLdif(
      "dn: ou=admins,ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: admins\n");
  // This unit makes the entry uid=x,ou=admins,ou=people,dc=example,dc=org, the DN that the admins
  // template at the end of the test spells out.
  slapd_->AddPerson("x", "admin-pw", {}, "admins,ou=people");
  // The twins share a cn and a password, so a filter on cn finds two entries and either would
  // accept the password. What has to stop the logon is that the match is not unique.
  slapd_->AddPerson("twin1", "twin-pw", {"cn: twin"});
  slapd_->AddPerson("twin2", "twin-pw", {"cn: twin"});
  // The locked users are tried with their right passwords, which leaves the lock as the reason for
  // the refusal. The extensibleObject class lets the entry carry nsAccountLock, an attribute its
  // person class does not have.
  slapd_->AddPerson("locked", "locked-pw",
                    {"objectClass: extensibleObject", "nsAccountLock: TRUE"});
  slapd_->AddPerson("policed", "policed-pw", {"pwdAccountLockedTime: 000001010000Z"});
  struct Case {
    const char* what;
    bool search;
    const char* filter;  // nullptr: the people's filter
    const char* user;
    const char* password;
  } cases[] = {
      {"wrong password", false, nullptr, "alice", "alice-pw-2"},
      {"wrong password, search", true, nullptr, "alice", "alice-pw-2"},
      {"empty password", false, nullptr, "alice", ""},
      {"empty password, search", true, nullptr, "alice", ""},
      {"a wildcard", true, nullptr, "al*", kAlicePassword},
      {"a wildcard for everyone", true, nullptr, "*", kAlicePassword},
      {"a filter's end", true, nullptr, "alice)(uid=*", kAlicePassword},
      {"another DN", false, nullptr, "x,ou=admins", "admin-pw"},
      {"no entry", true, nullptr, "nobody", kAlicePassword},
      {"no entry, template", false, nullptr, "nobody", kAlicePassword},
      {"two entries", true, "(&(objectClass=inetOrgPerson)(cn=%u))", "twin", "twin-pw"},
      {"locked by nsAccountLock", true, nullptr, "locked", "locked-pw"},
      {"locked by nsAccountLock, template", false, nullptr, "locked", "locked-pw"},
      {"locked by the password policy", true, nullptr, "policed", "policed-pw"},
  };
  SetLsaNumber("LogonCacheSeconds", 0);
  for (const auto& c : cases) {
    DomainSettings s = Settings(c.search);
    if (c.filter) s.user_filter = c.filter;
    Join(s);
    DWORD error = 0;
    EXPECT_TRUE(Logon(c.user, c.password, nullptr, &error).empty()) << c.what;
    // An unknown name, a wrong password, an ambiguous match and a lock in the directory give the
    // same code, so the caller cannot tell from it which of them it was.
    EXPECT_EQ(error, ERROR_LOGON_FAILURE) << c.what;
  }
  // What the escaping keeps out is there: unescaped, each would have logged someone on.
  Join(Settings(false));
  EXPECT_FALSE(Logon("alice", kAlicePassword).empty());
  std::vector<DomainTestStep> steps;
  EXPECT_EQ(TestDomainLogon("x", "admin-pw", &steps), ERROR_LOGON_FAILURE);  // x is not in people
  // With a template for the admins' own unit the same name and password succeed. The entry was
  // usable all along, so the refusals above came from how the name was placed in the DN.
  DomainSettings admins = Settings(false);
  admins.dn_template = "uid=%u,ou=admins,ou=people,dc=example,dc=org";
  Join(admins);
  EXPECT_FALSE(Logon("x", "admin-pw").empty());
}

// An LDAP simple bind with a DN and no password counts as unauthenticated, and a server may answer
// it with success. An empty password therefore has to be refused before a server is asked.
TEST_F(DomainTest, AnEmptyPasswordNeverReachesTheDirectory) {
  Join(Settings(true));
  // With the server stopped the two outcomes can be told apart: a refusal made locally gives
  // ERROR_LOGON_FAILURE, while asking the directory gives ERROR_NO_LOGON_SERVERS, as the second
  // logon shows.
  slapd_->Stop();
  DWORD error = 0;
  EXPECT_TRUE(Logon("alice", "", nullptr, &error).empty());
  EXPECT_EQ(error, ERROR_LOGON_FAILURE) << "refused here, not for want of a server";
  EXPECT_FALSE(TakeDomainReachabilityChange()) << "nobody asked the directory";
  EXPECT_TRUE(Logon("alice", kAlicePassword, nullptr, &error).empty());
  EXPECT_EQ(error, ERROR_NO_LOGON_SERVERS);
}

TEST_F(DomainTest, CertificatesAreVerified) {
  DomainSettings s = Settings();
  s.ca_file.clear();  // the system's store does not know the test's CA
  Join(s);
  DWORD error = 0;
  EXPECT_TRUE(Logon("alice", kAlicePassword, nullptr, &error).empty());
  // A server whose certificate cannot be verified counts as no server at all, not as a wrong
  // password.
  EXPECT_EQ(error, ERROR_NO_LOGON_SERVERS);
  s.uri = slapd_->LdapUri();  // StartTLS meets the same certificate
  Join(s);
  EXPECT_TRUE(Logon("alice", kAlicePassword, nullptr, &error).empty());
  EXPECT_EQ(error, ERROR_NO_LOGON_SERVERS);
  s.ca_file = slapd_->ca_file();
  // The URI is still the StartTLS one and just the CA file has come back, so it was the
  // certificate that made the difference.
  Join(s);
  EXPECT_FALSE(Logon("alice", kAlicePassword).empty());
}

TEST_F(DomainTest, AStoppedDirectoryIsReportedOncePerStreakWhileRememberedLogonsGoOn) {
  Join(Settings(true, true));
  ASSERT_FALSE(Logon("alice", kAlicePassword).empty());  // remembered for the cache's lifetime
  EXPECT_FALSE(TakeDomainReachabilityChange());
  slapd_->Stop();
  EXPECT_FALSE(Logon("alice", kAlicePassword).empty()) << "a remembered logon goes on";
  DWORD error = 0;
  // Bob has not logged on before, so nothing is remembered for him and his three tries have to go
  // to the directory.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Logon("bob", "bob-pw-2", nullptr, &error).empty());
    EXPECT_EQ(error, ERROR_NO_LOGON_SERVERS);
  }
  auto down = TakeDomainReachabilityChange();
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->reachable);
  EXPECT_EQ(down->uri, slapd_->LdapsUri());
  EXPECT_FALSE(down->error.empty());
  EXPECT_FALSE(TakeDomainReachabilityChange()) << "one report per streak";
  // Taking the report does not reset the state behind it: the health still says unreachable until
  // a logon gets through again.
  EXPECT_FALSE(GetDomainHealth().reachable);

  slapd_->Start();
  EXPECT_FALSE(Logon("bob", "bob-pw-2").empty()) << "a pooled connection that died is replaced";
  // The return is a change of its own and is handed out once, like the failure before it.
  auto back = TakeDomainReachabilityChange();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->reachable);
  EXPECT_FALSE(TakeDomainReachabilityChange());
}

TEST_F(DomainTest, AServerThatNeverAnswersCostsTheTimeoutAndIsReported) {
  // A port whose listen queue takes the connection and nobody ever reads from it.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address leaves the port at 0, so the system picks a free one; getsockname reads it back
  // for the URI.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Over ldaps the client waits for the TLS handshake, over ldap for the answer to StartTLS. Both
  // waits have to end with the timeout.
  for (bool ldaps : {true, false}) {
    DomainSettings s = Settings(true);
    s.uri = std::string(ldaps ? "ldaps" : "ldap") +
            "://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    s.timeout_seconds = 1;
    // Join expects success although the server stays silent, so joining must not depend on an
    // answer from it.
    Join(s);
    auto start = std::chrono::steady_clock::now();
    DWORD error = 0;
    EXPECT_TRUE(Logon("alice", kAlicePassword, nullptr, &error).empty());
    EXPECT_EQ(error, ERROR_NO_LOGON_SERVERS) << ldaps;
    // Bounded by the timeout (a hang would never return); the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << ldaps;
    // The second round expects a report of its own with no successful logon in between, so a new
    // join has to start a new streak.
    auto down = TakeDomainReachabilityChange();
    ASSERT_TRUE(down) << ldaps;
    EXPECT_FALSE(down->reachable);
  }
  close(listener);
}

TEST_F(DomainTest, ALocalAccountWinsOverTheDirectoryUserOfItsName) {
  Join(Settings());
  // Added as Bob and used as bob below: local names match without regard to case.
  ASSERT_EQ(AddAccount("Bob", "local-pw"), ERROR_SUCCESS);
  DWORD error = 0;
  // Without a domain the local account is the one asked and its refusal is final; the directory is
  // not tried with a password it would have accepted.
  EXPECT_TRUE(Logon("bob", "bob-pw-2", nullptr, &error).empty()) << "the directory's password";
  EXPECT_EQ(error, ERROR_LOGON_FAILURE);
  std::vector<BYTE> local = Logon("bob", "local-pw");
  ASSERT_FALSE(local.empty());
  EXPECT_FALSE(IsDomainAccountSid(local));
  EXPECT_EQ(NamesOf(local).second, ComputerName());
  // Asked for by the directory's domain, the directory's bob answers.
  std::vector<BYTE> directory = Logon("bob", "bob-pw-2", "EXAMPLE");
  ASSERT_FALSE(directory.empty());
  EXPECT_TRUE(IsDomainAccountSid(directory));
}

TEST_F(DomainTest, TheLockoutPolicyCountsDirectoryUsers) {
  Join(Settings(true));
  ASSERT_EQ(SetLockoutPolicy({3, 0, 900}), ERROR_SUCCESS);
  // A good logon comes first so that the password is remembered. The lock then has to be checked
  // before the remembered logon is used.
  ASSERT_FALSE(Logon("alice", kAlicePassword).empty());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Logon("alice", "guess").empty());
  DWORD error = 0;
  EXPECT_TRUE(Logon("alice", kAlicePassword, nullptr, &error).empty())
      << "locked, also for the remembered password";
  EXPECT_EQ(error, ERROR_ACCOUNT_LOCKED_OUT);
  std::vector<AccountInfo> accounts;
  ASSERT_EQ(ListAccounts(&accounts), ERROR_SUCCESS);
  // Bob is in the directory too but has not logged on, so the machine has no account to list for
  // him.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_TRUE(accounts[0].from_directory);
  EXPECT_EQ(accounts[0].domain, "EXAMPLE");
  EXPECT_EQ(accounts[0].locked_until, kLockedUntilUnlocked);
  ASSERT_EQ(UnlockAccount("Alice"), ERROR_SUCCESS);
  EXPECT_FALSE(Logon("alice", kAlicePassword).empty());
}

TEST_F(DomainTest, ManyLogonsShareABoundedPool) {
  DomainSettings s = Settings(true, true);
  s.pool_size = 3;
  Join(s);
  SetLsaNumber("LogonCacheSeconds", 0);
  slapd_->AddPeople(20);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        char user[16];
        // Thread t takes user (t + i) % 20 + 1 in round i: t = 11 and i = 4 give user0016.
        // Neighbouring threads so meet on the same users.
        std::snprintf(user, sizeof user, "user%04d", (t + i) % 20 + 1);
        if (Logon(user, (std::string("pw-") + user).c_str()).empty()) ++failures;
        // The wrong password follows directly on a good logon of the same user, so a result left
        // over on a shared connection would show up here as a failure.
        if (!Logon(user, "wrong").empty()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Twelve threads get by on the three connections of pool_size; at least one has to be kept open
  // after the last logon.
  EXPECT_LE(GetDomainHealth().connections, 3u);
  EXPECT_GE(GetDomainHealth().connections, 1u);
}

TEST_F(DomainTest, PasswordsStayOutOfTheMachineFolderButTheOwnerOnlyAccounts) {
  Join(Settings(true, true));
  ASSERT_FALSE(Logon("alice", kAlicePassword).empty());
  // A refused password must leave no trace either; it is searched for below along with the
  // accepted one.
  EXPECT_TRUE(Logon("bob", "bob-wrong-pw").empty());
  std::vector<DomainTestStep> steps;
  EXPECT_EQ(TestDomainLogon("alice", kAlicePassword, &steps), ERROR_SUCCESS);
  for (const auto& step : steps) {
    EXPECT_TRUE(step.ok) << step.name << ": " << step.detail;
    EXPECT_EQ(step.detail.find(kAlicePassword), std::string::npos);
    EXPECT_EQ(step.detail.find(SlapdServer::kServicePassword), std::string::npos);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.path())) {
    // SetUp placed the slapd's folder inside the machine folder. Its files belong to the
    // directory, not to the machine, and are left out.
    if (!entry.is_regular_file() || entry.path().string().find("/slapd/") != std::string::npos)
      continue;
    std::string content = orva::testing::ReadTextFile(entry.path());
    EXPECT_EQ(content.find(kAlicePassword), std::string::npos) << entry.path();
    EXPECT_EQ(content.find("bob-wrong-pw"), std::string::npos) << entry.path();
    // Files whose names begin with accounts.db may hold the service password, and in return have
    // to be readable by their owner alone. Elsewhere in the folder it must not appear.
    if (entry.path().filename().string().starts_with("accounts.db")) {  // with its journal
      struct stat st {};
      ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(content.find(SlapdServer::kServicePassword), std::string::npos) << entry.path();
    }
  }
  ASSERT_EQ(LeaveDomain(), ERROR_SUCCESS);
  EXPECT_FALSE(HasDomainServicePassword());
}

TEST_F(DomainTest, LookupFindsADirectoryUserWithoutAPassword) {
  for (bool search : {false, true}) {
    Join(Settings(search));
    std::vector<BYTE> found;
    ASSERT_EQ(LookupDomainAccount("bob", &found), ERROR_SUCCESS) << search;
    // In the first round bob has not logged on yet, so the lookup settles his identifier and the
    // logon after it has to arrive at the same one.
    EXPECT_EQ(Logon("bob", "bob-pw-2"), found) << "the logon's identifier";
    // A template yields a DN for whatever name it is given, so this result in the template round
    // means that the entry's existence was checked.
    EXPECT_EQ(LookupDomainAccount("nobody", &found), ERROR_NONE_MAPPED) << search;
  }
}

}  // namespace
}  // namespace orva::win32
