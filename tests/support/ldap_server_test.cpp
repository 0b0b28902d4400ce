// The slapd fixture against libldap, as the service's directory client will meet it: binds over
// StartTLS and ldaps checked against the fixture's CA, the server's own password policy, the ACLs,
// a restart on the same ports, and no person's password in clear in any of its files.
#include "support/ldap_server.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/machine_folder.h"

namespace orva::testing {
namespace {

// unique_ptr does not call its deleter for a null pointer, so the unbind runs once for each handle
// that was really created, on early returns too.
struct Unbind {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Connection = std::unique_ptr<LDAP, Unbind>;

enum class Transport { kPlain, kStartTls, kLdaps };

// A connection to the server; ca empty: only the system's CAs are trusted. rc says why none.
Connection Connect(const SlapdServer& server, Transport transport, const std::string& ca, int& rc) {
  // ldap_initialize only reads the URI and allocates the handle; it sends nothing. With kPlain and
  // kLdaps a handle therefore comes back even when no server listens, and the first network or TLS
  // error shows in Bind. kStartTls already talks to the server here.
  LDAP* raw = nullptr;
  rc = ldap_initialize(
      &raw, (transport == Transport::kLdaps ? server.LdapsUri() : server.LdapUri()).c_str());
  // Owned before rc is looked at, so no return below can leak the handle.
  Connection ld(raw);
  if (rc != LDAP_SUCCESS) return nullptr;
  int version = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_DEMAND, new_context = 0;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  if (!ca.empty()) ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
  // Must follow the TLS options above: it builds the handle's own TLS context from the values set
  // so far, and 0 asks for a client context. Set earlier, it would miss the CA file.
  ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &new_context);
  if (transport == Transport::kStartTls) {
    rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return nullptr;
  }
  return ld;
}

struct BindOutcome {
  int rc = -1;
  bool account_locked = false;  // the server's password policy response says so
};

// A simple bind that asks for the password policy response.
BindOutcome Bind(LDAP* ld, const std::string& dn, const std::string& password) {
  BindOutcome outcome;
  LDAPControl* request = nullptr;
  if (ldap_create_passwordpolicy_control(ld, &request) != LDAP_SUCCESS) return outcome;
  LDAPControl* controls[] = {request, nullptr};
  berval credentials{password.size(), const_cast<char*>(password.data())};
  int id = 0;
  // The asynchronous call is needed for its reply message: ldap_sasl_bind_s would hand back no
  // response controls, and they alone tell a lock from a wrong password. At this point rc says
  // only whether the request went out.
  outcome.rc =
      ldap_sasl_bind(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, controls, nullptr, &id);
  ldap_control_free(request);
  if (outcome.rc != LDAP_SUCCESS) return outcome;
  LDAPMessage* result = nullptr;
  timeval timeout{10, 0};
  // ldap_result gives 0 when the ten seconds pass and -1 on an error. Both become LDAP_TIMEOUT
  // here, so that code alone does not prove that time ran out.
  if (ldap_result(ld, id, LDAP_MSG_ALL, &timeout, &result) <= 0) {
    outcome.rc = LDAP_TIMEOUT;
    return outcome;
  }
  LDAPControl** response = nullptr;
  // Two codes are at work: outcome.rc receives the server's answer to the bind, while parsed says
  // whether the message could be read, and replaces the answer if not. The final 1 frees result,
  // so no ldap_msgfree follows.
  int parsed = ldap_parse_result(ld, result, &outcome.rc, nullptr, nullptr, nullptr, &response, 1);
  if (parsed != LDAP_SUCCESS) outcome.rc = parsed;
  // A reply without the policy control leaves account_locked false, whatever the bind's code.
  if (LDAPControl* policy =
          ldap_control_find(LDAP_CONTROL_PASSWORDPOLICYRESPONSE, response, nullptr)) {
    LDAPPasswordPolicyError error = PP_noError;
    ber_int_t expire = -1, grace = -1;
    if (ldap_parse_passwordpolicy_control(ld, policy, &expire, &grace, &error) == LDAP_SUCCESS)
      outcome.account_locked = error == PP_accountLocked;
  }
  ldap_controls_free(response);
  return outcome;
}

// The values of attribute of the entry dn as the connection may read them; empty when none.
std::vector<std::string> Values(LDAP* ld, const std::string& dn, const char* attribute) {
  std::vector<std::string> values;
  char* attributes[] = {const_cast<char*>(attribute), nullptr};
  LDAPMessage* result = nullptr;
  // Base scope reads the entry dn alone. An attribute hidden by the ACLs is just absent from the
  // entry, so a missing entry, a missing attribute and a forbidden one all give an empty vector.
  if (ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                        nullptr, nullptr, 0, &result) == LDAP_SUCCESS) {
    if (LDAPMessage* entry = ldap_first_entry(ld, result)) {
      if (berval** found = ldap_get_values_len(ld, entry, attribute)) {
        for (berval** v = found; *v; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(found);
      }
    }
  }
  // Outside the if, because a search that fails can still leave a result to free.
  ldap_msgfree(result);
  return values;
}

// The DNs a subtree search from the suffix finds.
std::vector<std::string> Find(LDAP* ld, const std::string& filter) {
  std::vector<std::string> dns;
  char* no_attributes[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
  LDAPMessage* result = nullptr;
  if (ldap_search_ext_s(ld, SlapdServer::kSuffix, LDAP_SCOPE_SUBTREE, filter.c_str(), no_attributes,
                        0, nullptr, nullptr, nullptr, 0, &result) == LDAP_SUCCESS) {
    for (LDAPMessage* e = ldap_first_entry(ld, result); e; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      dns.emplace_back(dn);
      ldap_memfree(dn);
    }
  }
  ldap_msgfree(result);
  return dns;
}

// Every file under folder that holds what.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& what) {
  std::vector<std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    // A plain substring search: the secret counts only as consecutive bytes, not in a hashed or
    // encoded form.
    if (ReadTextFile(item.path()).find(what) != std::string::npos)
      files.push_back(item.path().string());
  }
  return files;
}

class SlapdServerTest : public MachineTest {
 protected:
  // The order of members matters: machine_ in the base class exists before folder_, and server_ is
  // built from folder_. Destruction runs in reverse, so the server goes before its folder is
  // deleted. GoogleTest makes a new fixture for each test, so people added in one are unknown to
  // the others.
  std::string folder_ = machine_.File("slapd");
  SlapdServer server_{folder_};
};

TEST_F(SlapdServerTest, APersonBindsWithItsPasswordOverTlsAndTheServerRefusesALockedOne) {
  server_.AddPerson("alice", "alice-pw-1");
  server_.AddPerson("locked", "locked-pw-1", {"pwdAccountLockedTime: 000001010000Z"});
  server_.AddPerson("inactive", "inactive-pw-1", {"nsAccountLock: TRUE"});
  const std::string ca = server_.ca_file();
  // A wrong password for alice and the right one for locked both give LDAP_INVALID_CREDENTIALS;
  // only account_locked, false for the first and true for the second, separates the two cases.
  struct Row {
    const char* why;
    Transport transport;
    std::string ca, uid, password;
    int rc;
    bool account_locked;
  } rows[] = {
      {"StartTLS", Transport::kStartTls, ca, "alice", "alice-pw-1", LDAP_SUCCESS, false},
      {"ldaps", Transport::kLdaps, ca, "alice", "alice-pw-1", LDAP_SUCCESS, false},
      {"wrong password", Transport::kStartTls, ca, "alice", "alice-pw-2", LDAP_INVALID_CREDENTIALS,
       false},
      {"ppolicy lock, right password", Transport::kLdaps, ca, "locked", "locked-pw-1",
       LDAP_INVALID_CREDENTIALS, true},
      {"nsAccountLock is stored, not enforced", Transport::kStartTls, ca, "inactive",
       "inactive-pw-1", LDAP_SUCCESS, false},
      {"plain ldap", Transport::kPlain, ca, "alice", "alice-pw-1", LDAP_SUCCESS, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    int rc = 0;
    Connection ld = Connect(server_, row.transport, row.ca, rc);
    ASSERT_TRUE(ld) << ldap_err2string(rc);
    BindOutcome outcome = Bind(ld.get(), SlapdServer::PersonDn(row.uid), row.password);
    EXPECT_EQ(outcome.rc, row.rc) << ldap_err2string(outcome.rc);
    EXPECT_EQ(outcome.account_locked, row.account_locked);
  }
  // A client that does not trust the fixture's CA gets no TLS session.
  for (Transport transport : {Transport::kStartTls, Transport::kLdaps}) {
    int rc = 0;
    Connection ld = Connect(server_, transport, "", rc);
    // The refusal comes at different places. With StartTLS Connect returns null and rc holds the
    // handshake's error; with ldaps the handle exists and the handshake fails inside Bind, whose
    // code then replaces rc.
    if (ld) rc = Bind(ld.get(), SlapdServer::PersonDn("alice"), "alice-pw-1").rc;
    EXPECT_NE(rc, LDAP_SUCCESS) << "TLS without the CA";
  }
  int rc = 0;
  // No bind follows: an LDAPv3 connection that has not bound is anonymous, so the search below
  // also shows what the ACLs let anyone see.
  Connection anonymous = Connect(server_, Transport::kPlain, "", rc);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(Find(anonymous.get(), "(nsAccountLock=true)"),
            std::vector<std::string>{SlapdServer::PersonDn("inactive")});

  // Locked while the server runs, as an administrator would.
  server_.ModifyLdif("dn: " + SlapdServer::PersonDn("alice") +
                     "\nchangetype: modify\nadd: pwdAccountLockedTime\n"
                     "pwdAccountLockedTime: 000001010000Z\n");
  // alice has bound with this same password in the table above, so a refusal now can come only
  // from the lock just added.
  Connection ld = Connect(server_, Transport::kStartTls, ca, rc);
  ASSERT_TRUE(ld);
  BindOutcome locked = Bind(ld.get(), SlapdServer::PersonDn("alice"), "alice-pw-1");
  EXPECT_EQ(locked.rc, LDAP_INVALID_CREDENTIALS);
  EXPECT_TRUE(locked.account_locked);
}

// Each reader binds, then reads bob's mail and userPassword. The mail must be visible to all
// three, which proves that the entry was found and that an empty userPassword means the ACL
// withheld it.
TEST_F(SlapdServerTest, OnlyTheServiceAndThePersonReadAPassword) {
  server_.AddPerson("bob", "bob-pw-1", {"mail: bob@example.org"});
  server_.AddPerson("carol", "carol-pw-1");
  const std::string bob = SlapdServer::PersonDn("bob");
  struct Row {
    const char* why;
    std::string dn, password;
    bool reads_password;
  } rows[] = {
      {"anonymous", "", "", false},
      {"the service", SlapdServer::kServiceDn, SlapdServer::kServicePassword, true},
      {"the person", bob, "bob-pw-1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    int rc = 0;
    Connection ld = Connect(server_, Transport::kPlain, "", rc);
    ASSERT_TRUE(ld);
    // The first row's empty DN and password make an anonymous simple bind, which must succeed too.
    ASSERT_EQ(Bind(ld.get(), row.dn, row.password).rc, LDAP_SUCCESS);
    EXPECT_EQ(Values(ld.get(), bob, "mail"), std::vector<std::string>{"bob@example.org"});
    std::vector<std::string> hashes = Values(ld.get(), bob, "userPassword");
    EXPECT_EQ(hashes.size(), row.reads_password ? 1u : 0u);
    // Runs zero times for the anonymous row. rfind from position 0 is a prefix test, and the
    // message prints ten characters, just the length of the expected prefix, so a failure does not
    // spill the hash.
    for (const auto& hash : hashes)
      EXPECT_EQ(hash.rfind("{CRYPT}$6$", 0), 0u) << hash.substr(0, 10);
    // The service may read every person's hash, so only the anonymous reader and bob are held to
    // seeing nothing of carol.
    if (row.dn != SlapdServer::kServiceDn) {
      EXPECT_TRUE(Values(ld.get(), SlapdServer::PersonDn("carol"), "userPassword").empty())
          << "another person's password";
    }
  }
}

TEST_F(SlapdServerTest, AStoppedServerRefusesAndStartsAgainWithItsData) {
  server_.AddPeople(3);
  server_.Stop();
  EXPECT_FALSE(server_.Running());
  EXPECT_FALSE(Listening(server_.ldap_port()));
  EXPECT_FALSE(Listening(server_.ldaps_port()));
  int rc = 0;
  Connection refused = Connect(server_, Transport::kPlain, "", rc);
  // The handle exists although nothing listens, since creating it sends nothing; the bind makes
  // the first connection attempt and reports LDAP_SERVER_DOWN.
  if (refused) rc = Bind(refused.get(), SlapdServer::kServiceDn, SlapdServer::kServicePassword).rc;
  EXPECT_EQ(rc, LDAP_SERVER_DOWN);

  server_.Start();
  ASSERT_TRUE(server_.Running());
  Connection ld = Connect(server_, Transport::kLdaps, server_.ca_file(), rc);
  ASSERT_TRUE(ld) << ldap_err2string(rc);
  // user0002 was added before the stop, so this bind proves that both the entry and its password
  // outlived the restart.
  EXPECT_EQ(Bind(ld.get(), SlapdServer::PersonDn("user0002"), "pw-user0002").rc, LDAP_SUCCESS);
}

// Written, bound with, stopped (so the database is on disk) and searched: no file of the
// server's holds a person's password or the service's in clear.
TEST_F(SlapdServerTest, NoFileHoldsAPasswordInClear) {
  const std::string password = "dave-Pw-8143-clear";
  server_.AddPerson("dave", password);
  server_.AddPeople(2, "erin");
  int rc = 0;
  // The first element spells out the pair type so that the braces after it can take it.
  for (const auto& [dn, secret] :
       {std::pair<std::string, std::string>{SlapdServer::PersonDn("dave"), password},
        {SlapdServer::PersonDn("erin0001"), "pw-erin0001"},
        {SlapdServer::kServiceDn, SlapdServer::kServicePassword}}) {
    Connection ld = Connect(server_, Transport::kStartTls, server_.ca_file(), rc);
    ASSERT_TRUE(ld);
    EXPECT_EQ(Bind(ld.get(), dn, secret).rc, LDAP_SUCCESS) << dn;
  }
  server_.Stop();
  // erin0002 never bound, so the search covers a password that was only stored as well as those
  // sent in a bind. Comparing with an empty vector makes a failure list the offending files.
  for (const std::string& secret :
       {password, std::string("pw-erin0002"), std::string(SlapdServer::kServicePassword)})
    EXPECT_EQ(FilesHolding(folder_, secret), std::vector<std::string>{}) << secret;
}

}  // namespace
}  // namespace orva::testing
