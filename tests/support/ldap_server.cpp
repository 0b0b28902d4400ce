#include "support/ldap_server.h"

#include <crypt.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/http_client.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kStartTimeout = 20s;
constexpr auto kStopTimeout = 5s;
// The rootdn's password: a test constant, hashed in slapd.conf and in clear only in the
// owner-only file ldapadd reads (-y), never on a command line.
constexpr const char* kManagerPassword = "manager-secret-0815";
constexpr int kHashRounds = 1000;  // the least SHA-512 crypt takes; slapd checks binds as fast

// 389 Directory Server's account lock, as a user attribute: slapd refuses operational attributes
// from schema files. 1.3.6.1.4.1.4203.666 is OpenLDAP's arc for experiments.
constexpr const char* kSchema = R"(attributetype ( 2.16.840.1.113730.3.1.610 NAME 'nsAccountLock'
  DESC '389 Directory Server: the account is inactivated'
  EQUALITY caseIgnoreMatch
  SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.4203.666.100.1 NAME 'orvaTestAccount'
  DESC 'Orva tests: an entry that may carry 389 Directory Server account attributes'
  AUXILIARY MAY nsAccountLock )
)";

// -d none below keeps slapd in the foreground, printing errors only; it listens only once its
// database is open. ppolicy_use_lockout: a bind to a locked entry gets accountLocked in the
// password policy response (the result stays invalidCredentials). ppolicy_hash_cleartext and
// password-hash: a password a client writes in clear is stored as AddPerson stores one. dbnosync:
// a test's data need not survive a crash of the machine (a thousand adds: one second, not five).
constexpr const char* kConfig = R"(include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
include {folder}/orva-test.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload ppolicy
pidfile {folder}/slapd.pid
argsfile {folder}/slapd.args
TLSCACertificateFile {folder}/ca.pem
TLSCertificateFile {folder}/server.pem
TLSCertificateKeyFile {folder}/server-key.pem
password-hash {{CRYPT}}
password-crypt-salt-format "$6$rounds={rounds}$%.16s"

database mdb
suffix "{suffix}"
rootdn "{manager}"
rootpw {manager_hash}
directory {folder}/data
dbnosync
maxsize 268435456
overlay ppolicy
ppolicy_default "cn=default,ou=policies,{suffix}"
ppolicy_hash_cleartext
ppolicy_use_lockout
access to attrs=userPassword
  by self write
  by anonymous auth
  by dn.exact="{service}" read
  by * none
access to *
  by * read
)";

// slapd 2.5's ppolicy honours pwdAccountLockedTime only under a policy with pwdLockout; without
// pwdMaxFailure no count of wrong passwords locks an entry.
constexpr const char* kBaseLdif = R"(dn: {suffix}
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: ou=people,{suffix}
objectClass: organizationalUnit
ou: people

dn: ou=admins,{suffix}
objectClass: organizationalUnit
ou: admins

dn: ou=service,{suffix}
objectClass: organizationalUnit
ou: service

dn: ou=policies,{suffix}
objectClass: organizationalUnit
ou: policies

dn: cn=default,ou=policies,{suffix}
objectClass: organizationalRole
objectClass: pwdPolicy
cn: default
pwdAttribute: userPassword
pwdLockout: TRUE

dn: {service}
objectClass: applicationProcess
objectClass: simpleSecurityObject
cn: orva
userPassword: {service_hash}
)";

// Created with its mode, so that an owner-only file is never readable by others for a moment.
void WriteWithMode(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0) ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

void Fail(const std::string& what) {
  ADD_FAILURE() << what;
  throw std::runtime_error(what);
}

}  // namespace

std::string SlapdServer::PersonDn(const std::string& uid, const std::string& ou) {
  return "uid=" + uid + ",ou=" + ou + "," + kSuffix;
}

std::string SlapdServer::HashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$6$", kHashRounds, nullptr, 0, salt, sizeof salt))
    throw std::runtime_error("crypt_gensalt_rn made no SHA-512 salt");
  auto data = std::make_unique<crypt_data>();  // 32 KiB: not on the stack
  const char* hash = crypt_r(password.c_str(), salt, data.get());
  if (!hash || hash[0] == '*') throw std::runtime_error("crypt_r made no SHA-512 hash");
  std::string value = std::string("{CRYPT}") + hash;
  explicit_bzero(data.get(), sizeof *data);
  return value;
}

SlapdServer::SlapdServer(const std::string& folder)
    : folder_(folder), ca_file_(folder + "/ca.pem") {
  std::filesystem::create_directories(folder_ + "/data");
  WriteFiles();
  if (std::string error = MakeCertificates(); !error.empty()) Fail(error);
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    ldap_port_ = FreePort();
    do {
      ldaps_port_ = FreePort();
    } while (ldaps_port_ == ldap_port_);
    if (Launch()) break;
    if (LinesContaining(folder_ + "/slapd.log", "Address already in use").empty()) break;
  }
  if (!process_) Fail("slapd did not start: " + ReadTextFile(folder_ + "/slapd.log"));
  AddLdif(fmt::format(kBaseLdif, fmt::arg("suffix", kSuffix), fmt::arg("service", kServiceDn),
                      fmt::arg("service_hash", HashPassword(kServicePassword))));
}

SlapdServer::~SlapdServer() {
  if (process_) process_->Stop(SIGTERM, kStopTimeout);
}

void SlapdServer::WriteFiles() {
  WriteWithMode(folder_ + "/orva-test.schema", kSchema);
  // ldapadd takes the password file as it is.
  WriteWithMode(folder_ + "/manager.pw", kManagerPassword, 0600);
  WriteWithMode(folder_ + "/slapd.conf",
                fmt::format(kConfig, fmt::arg("folder", folder_), fmt::arg("suffix", kSuffix),
                            fmt::arg("manager", kManagerDn),
                            fmt::arg("manager_hash", HashPassword(kManagerPassword)),
                            fmt::arg("service", kServiceDn), fmt::arg("rounds", kHashRounds)),
                0600);
}

std::string SlapdServer::MakeCertificates() {
  // EC keys: made in milliseconds, where RSA keys take a noticeable part of a second.
  const std::vector<std::string> new_key = {"/usr/bin/openssl",
                                            "req",
                                            "-x509",
                                            "-newkey",
                                            "ec",
                                            "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1",
                                            "-nodes",
                                            "-days",
                                            "2"};
  std::vector<std::string> ca = new_key;
  ca.insert(ca.end(), {"-subj", "/CN=Orva test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout",
                       folder_ + "/ca-key.pem", "-out", ca_file_});
  std::vector<std::string> server = new_key;
  server.insert(server.end(),
                {"-subj", "/CN=localhost", "-CA", ca_file_, "-CAkey", folder_ + "/ca-key.pem",
                 "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext",
                 "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth",
                 "-keyout", folder_ + "/server-key.pem", "-out", folder_ + "/server.pem"});
  for (const auto& argv : {ca, server}) {
    ProgramResult r = RunProgram(argv);
    if (r.exit_code != 0) return "openssl made no certificate (" + argv.back() + "): " + r.err;
  }
  return {};
}

bool SlapdServer::Launch() {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/slapd", "-d", "none", "-f", folder_ + "/slapd.conf", "-h",
                               LdapUri() + "/ " + LdapsUri() + "/"},
      folder_ + "/slapd.log");
  bool up = WaitUntil(
      [&] { return !process_->Running() || (Listening(ldap_port_) && Listening(ldaps_port_)); },
      kStartTimeout);
  if (up && process_->Running()) return true;
  process_.reset();
  return false;
}

std::string SlapdServer::LdapUri() const {
  return "ldap://127.0.0.1:" + std::to_string(ldap_port_);
}

std::string SlapdServer::LdapsUri() const {
  return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_);
}

void SlapdServer::RunAsManager(const std::string& tool, const std::string& ldif) {
  ProgramOptions options;
  options.stdin_text = ldif;
  // Neither /etc/ldap/ldap.conf nor the test's LDAP* variables apply to the fixture's own calls.
  options.environment = {"LDAPNOINIT=1"};
  ProgramResult r = RunProgram(
      {tool, "-x", "-H", LdapUri(), "-D", kManagerDn, "-y", folder_ + "/manager.pw"}, options);
  if (r.exit_code != 0) {
    // The last entry ldapadd names is the one it failed on.
    std::string out = r.out.size() > 400 ? r.out.substr(r.out.size() - 400) : r.out;
    ADD_FAILURE() << tool << " failed (" << r.exit_code << "): " << r.err << out;
  }
}

void SlapdServer::AddLdif(const std::string& ldif) { RunAsManager("/usr/bin/ldapadd", ldif); }

void SlapdServer::ModifyLdif(const std::string& ldif) { RunAsManager("/usr/bin/ldapmodify", ldif); }

namespace {

std::string PersonLdif(const std::string& uid, const std::string& password,
                       const std::vector<std::string>& extra, const std::string& ou) {
  std::string ldif = "dn: " + SlapdServer::PersonDn(uid, ou) +
                     "\nobjectClass: inetOrgPerson\nobjectClass: orvaTestAccount\nuid: " + uid +
                     "\ncn: " + uid + "\nsn: " + uid +
                     "\nuserPassword: " + SlapdServer::HashPassword(password) + "\n";
  for (const auto& line : extra) ldif += line + "\n";
  return ldif;
}

}  // namespace

void SlapdServer::AddPerson(const std::string& uid, const std::string& password,
                            const std::vector<std::string>& extra, const std::string& ou) {
  AddLdif(PersonLdif(uid, password, extra, ou));
}

void SlapdServer::AddPeople(int count, const std::string& prefix) {
  std::string ldif;
  for (int i = 1; i <= count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", i);
    const std::string uid = prefix + number;
    if (!ldif.empty()) ldif += "\n";
    ldif += PersonLdif(uid, "pw-" + uid, {}, "people");
  }
  AddLdif(ldif);
}

void SlapdServer::Stop() {
  if (process_) process_->Stop(SIGTERM, kStopTimeout);
  process_.reset();
}

void SlapdServer::Start() {
  if (Running()) return;
  if (!Launch())
    ADD_FAILURE() << "slapd did not start again: " << ReadTextFile(folder_ + "/slapd.log");
}

bool SlapdServer::Running() { return process_ && process_->Running(); }

}  // namespace orva::testing
