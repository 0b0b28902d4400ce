// A real OpenLDAP slapd for tests, on free loopback ports with its configuration, database and
// certificates in a folder of the test's own, stopped (never by name) when the object goes.
//
// The directory holds the suffix dc=example,dc=org with ou=people, ou=admins and ou=service, and
// the entry kServiceDn (password kServicePassword) that may read every entry, its userPassword
// hashes included. Anonymous clients may search and read every entry but userPassword (which
// they may only bind with); a bound user may read its own entry and write its own userPassword.
// Passwords are stored hashed ({CRYPT} SHA-512), so no file of the server's holds one in the
// clear; the manager's password (a constant of the fixture's) is only in an owner-only file that
// ldapadd reads.
//
// It listens on ldap:// (StartTLS offered) and ldaps://, both with a certificate for 127.0.0.1
// and localhost signed by a CA of the object's own (ca_file()). The ppolicy overlay is loaded
// with a default policy (ou=policies) that has pwdLockout TRUE and no failure limit: slapd 2.5
// only honours pwdAccountLockedTime when the policy has pwdLockout, so an entry with
// pwdAccountLockedTime 000001010000Z is refused by the server itself (invalidCredentials, and
// accountLocked in a password policy response control), while wrong passwords never lock an
// entry. The schema also knows 389 DS's nsAccountLock, which slapd stores but does not enforce:
// slapd takes no operational attribute from a schema file, so it is a user attribute allowed by
// the auxiliary class orvaTestAccount, which every entry of AddPerson has.
//
// slapd starts in a few tens of milliseconds; the certificates take about as long, once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orva::testing {

class SlapdServer {
 public:
  static constexpr const char* kSuffix = "dc=example,dc=org";
  static constexpr const char* kServiceDn = "cn=orva,ou=service,dc=example,dc=org";
  static constexpr const char* kServicePassword = "service-secret-4711";
  // The directory's manager (slapd's rootdn), which ACLs do not bind.
  static constexpr const char* kManagerDn = "cn=manager,dc=example,dc=org";

  // Starts slapd and waits until both ports answer; fails the test (and throws) otherwise.
  explicit SlapdServer(const std::string& folder);
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  std::string LdapUri() const;   // ldap://127.0.0.1:PORT
  std::string LdapsUri() const;  // ldaps://127.0.0.1:PORT
  int ldap_port() const { return ldap_port_; }
  int ldaps_port() const { return ldaps_port_; }
  // The PEM file of the CA that signed the server's certificate.
  const std::string& ca_file() const { return ca_file_; }

  // uid=UID,ou=OU,dc=example,dc=org
  static std::string PersonDn(const std::string& uid, const std::string& ou = "people");
  // A userPassword value for the password: {CRYPT} with a fresh SHA-512 salt (1000 rounds, so
  // that a thousand entries hash in half a second).
  static std::string HashPassword(const std::string& password);

  // Adds an inetOrgPerson uid=UID,ou=OU,dc=example,dc=org (cn and sn UID) with the password,
  // and extra LDIF attribute lines ("mail: x@example.org", "nsAccountLock: TRUE", ...).
  void AddPerson(const std::string& uid, const std::string& password,
                 const std::vector<std::string>& extra = {}, const std::string& ou = "people");
  // Adds the entries of an LDIF text (as the directory's manager); fails the test otherwise.
  void AddLdif(const std::string& ldif);
  // Applies an LDIF text of changes (changetype: modify, delete, ...) as the manager; fails the
  // test otherwise.
  void ModifyLdif(const std::string& ldif);
  // Adds count people user0001 ... (password "pw-" + uid) in one go, for benchmarks.
  void AddPeople(int count, const std::string& prefix = "user");

  // Stops the server (SIGTERM, then SIGKILL) and starts it again on the same ports with the same
  // data, waiting until it answers.
  void Stop();
  void Start();
  bool Running();

 private:
  void WriteFiles();
  std::string MakeCertificates();  // what went wrong; empty when the files are there
  bool Launch();  // one start on the chosen ports; false when slapd ended or never answered
  void RunAsManager(const std::string& tool, const std::string& ldif);

  std::string folder_, ca_file_;
  int ldap_port_ = 0, ldaps_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orva::testing
