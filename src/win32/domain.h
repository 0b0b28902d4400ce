// The machine's domain: an LDAP directory the machine has joined, whose users log on beside the
// machine's own accounts (accounts.h), as a Windows machine's domain users do.
//
// The settings live in the registry under HKLM\SYSTEM\CurrentControlSet\Control\Lsa\Directory
// (so that `reg export` shows them): Uri, BaseDn, DomainName, UserDnTemplate or UserFilter,
// ServiceDn, StartTls, CaFile, TimeoutSeconds, PoolSize and DirectoryMailboxes. The service DN's
// password is the exception: it lives with the accounts in accounts.db, which is owner-only.
//
// LogonUser asks the directory for a name that is no local account (a local account always wins
// over a directory user of the same name), or for any name when the domain given is the
// directory's DomainName. A directory user's account is its entry: the entry's entryUUID (or
// objectGUID, nsUniqueId) is mapped once to a RID of the machine's S-1-5-21-a-b-c form, so the
// user's identifier stays the same across logons, restarts and renames, and LookupAccountSid
// answers it with the name last used and the directory's DomainName. The lockout policy and the
// logon cache hold for directory users as for local ones; a logon the cache remembers works
// while the directory cannot be reached. A logon the directory could not answer (down, timed
// out, a TLS failure) fails with ERROR_NO_LOGON_SERVERS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace orva::win32 {

inline constexpr DWORD ERROR_NO_LOGON_SERVERS = 1311;
inline constexpr DWORD ERROR_NO_SUCH_DOMAIN = 1355;

inline constexpr std::string_view kDomainKey = "SYSTEM\\CurrentControlSet\\Control\\Lsa\\Directory";

struct DomainSettings {
  std::string uri;          // ldaps://host[:port] or ldap://host[:port]
  std::string base;         // the search base, e.g. dc=example,dc=org
  std::string name;         // the domain's name (e.g. EXAMPLE); default: the base's first dc
  std::string dn_template;  // e.g. uid=%u,ou=people,dc=example,dc=org; empty: a search
  std::string user_filter;  // e.g. (&(objectClass=inetOrgPerson)(uid=%u)), below base
  std::string service_dn;   // searches bind as this DN; empty: anonymous
  bool start_tls = true;    // ldap:// only; false: plain LDAP
  std::string ca_file;      // the CAs to trust (PEM); empty: the system's store
  DWORD timeout_seconds = 5;
  DWORD pool_size = 4;
  bool directory_mailboxes = true;  // a directory user's first logon creates its mailbox

  bool operator==(const DomainSettings&) const = default;
};

// Why settings cannot be joined ("" when they can). allow_plain lets a plain ldap:// to another
// host than this one through.
std::string DomainSettingsProblem(const DomainSettings& settings, bool allow_plain);

// Joins the directory: checks the settings (ERROR_INVALID_PARAMETER), then writes them and the
// service password (stored only with a service DN). Replaces an earlier join's settings; the
// directory users' identifiers stay.
DWORD JoinDomain(const DomainSettings& settings, std::string_view service_password,
                 bool allow_plain);
// Leaves the directory: the settings and the service password go; the mapping of directory users
// to identifiers stays, for a later join. ERROR_NO_SUCH_DOMAIN when none is joined.
DWORD LeaveDomain();
// The settings; ERROR_NO_SUCH_DOMAIN when the machine has joined none.
DWORD GetDomainSettings(DomainSettings* settings);
// Whether a service password is stored.
bool HasDomainServicePassword();

// One step of a logon, as `orva-admin domain test` shows them.
struct DomainTestStep {
  std::string name;  // connect, TLS, service bind, DN found, bind, entry
  bool ok = false;
  std::string detail;
};
// Connects to the directory of settings, starts TLS and binds as its service DN (with
// service_password) or checks an anonymous connection, step by step: ERROR_SUCCESS, or
// ERROR_NO_LOGON_SERVERS when a step failed (the last step says why).
DWORD ProbeDomain(const DomainSettings& settings, std::string_view service_password,
                  std::vector<DomainTestStep>* steps);
// ProbeDomain for the directory joined, with the service password stored; ERROR_NO_SUCH_DOMAIN
// when none is joined.
DWORD ProbeJoinedDomain(std::vector<DomainTestStep>* steps);
// Logs name on at the joined directory on a connection of its own, step by step, without the
// local accounts, the cache, the lockout policy or any identifier mapped.
DWORD TestDomainLogon(std::string_view name, std::string_view password,
                      std::vector<DomainTestStep>* steps);

// The identifier of a directory user found without a password (by the search, or a read of the
// template's DN), mapped now when it was not. ERROR_NONE_MAPPED when the directory has no such
// single enabled entry, ERROR_NO_LOGON_SERVERS when it cannot be asked.
DWORD LookupDomainAccount(std::string_view name, std::vector<BYTE>* sid);
// Whether sid is a directory user's identifier.
bool IsDomainAccountSid(const std::vector<BYTE>& sid);

// The directory as this process's logons last found it.
struct DomainHealth {
  bool joined = false;
  bool reachable = true;     // the last attempt reached it (true before any)
  std::int64_t last_ok = 0;  // UTC seconds of the last logon it answered; 0: none yet
  std::int64_t last_error_time = 0;
  std::string last_error;       // why the last failed attempt could not reach it
  std::size_t connections = 0;  // open in the pool
};
DomainHealth GetDomainHealth();

// A change of reachability that nobody has reported yet: each reachable -> unreachable change
// (with the error) and back is handed out once, so that the service writes one event per streak.
struct DomainReachabilityChange {
  bool reachable = false;
  std::string uri;
  std::string error;
};
std::optional<DomainReachabilityChange> TakeDomainReachabilityChange();

}  // namespace orva::win32
