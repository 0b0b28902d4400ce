// The machine's domain as an LDAP directory (OpenLDAP's client library): a user's password is
// checked by binding as that user, as mail servers do, with the user's entry found from a DN
// template (uid=%u,ou=people,dc=example,dc=org) or by a search (a filter with %u, anonymous or
// as a service DN).
//
// Every connection is TLS with a verified certificate (ldaps://, or ldap:// with StartTLS) unless
// the settings say plain; connecting and every operation are bounded by the settings' timeout.
// Connections are kept in a small pool for the next logon. A connection is "at home" while it is
// bound as the service DN (or anonymously); a user's bind takes it away from home only for the
// reading of that user's own entry, and it goes home again before it runs any search of its
// own, so no search ever runs with a user's rights.
//
// A user counts as found only when a search finds exactly one entry (none or two are refusals),
// and as disabled when the entry says so in the attributes that 389 DS and FreeIPA
// (nsAccountLock) and Active Directory (userAccountControl's ACCOUNTDISABLE) use; a lock of
// OpenLDAP's password policy (pwdAccountLockedTime) is the server's to enforce at the bind, which
// also lifts it when it has run out. An empty password is refused before any bind: a simple bind
// with a DN and no password is an unauthenticated bind, which servers may answer with success.
//
// The DN and the facts a logon found of a name are remembered for a minute, so that the next
// logon of that name is one bind; a refused bind forgets them and looks the name up again.
//
// Thread-safe: a connection serves one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "win32/domain.h"

namespace orva::win32::detail {

// RFC 4515: a value inside a filter, with *, (, ), \ and NUL (and every byte that is not
// printable ASCII) as \XX.
std::string EscapeFilterValue(std::string_view value);
// RFC 4514: an attribute value inside a DN, with , + " \ < > ; = (and a leading # or space, a
// trailing space, NUL and control characters) escaped.
std::string EscapeDnValue(std::string_view value);
// pattern with every %u replaced by escape(name) and %% by %.
std::string ExpandUserPattern(std::string_view pattern, std::string_view name,
                              std::string (*escape)(std::string_view));

// Whether the URI's host is a loopback address (127.0.0.0/8, ::1 or localhost).
bool IsLoopbackUri(std::string_view uri);
// Whether the URI is a well-formed ldap:// or ldaps:// URI with a host and nothing after it but
// an optional port and "/".
bool IsDirectoryUri(std::string_view uri);

enum class LdapOutcome {
  kAccepted,     // the password is the user's and the entry is enabled
  kRefused,      // wrong password, no such user, several entries, a disabled entry, no password
  kUnreachable,  // the directory could not be asked (down, timed out, TLS, a failed search)
};

struct LdapLogon {
  LdapOutcome outcome = LdapOutcome::kRefused;
  std::string dn;        // the user's entry, once found
  std::string identity;  // what stays the same for that entry: "entryUUID:...", "objectGUID:...",
                         // or "dn:" and the DN in lower case where the directory gives neither
  std::string error;     // why, for the administrator (never holds the password)
};

// One step of a logon, as `orva-admin domain test` shows them.
struct LdapStep {
  std::string name;  // "connect", "TLS", "service bind", "DN found", "bind", "entry"
  bool ok = false;
  std::string detail;
};
using LdapStepObserver = std::function<void(const LdapStep&)>;

class LdapConnection;

// What an entry says of itself.
struct EntryFacts {
  std::string identity;
  bool disabled = false;
  std::string why_disabled;
};

// The connections to one directory. The service password is read when a connection binds home,
// through the callback, and wiped after the bind.
class LdapDirectory {
 public:
  using SecretReader = std::function<std::string()>;
  LdapDirectory(DomainSettings settings, SecretReader service_password);
  ~LdapDirectory();
  LdapDirectory(const LdapDirectory&) = delete;
  LdapDirectory& operator=(const LdapDirectory&) = delete;

  const DomainSettings& settings() const { return settings_; }

  // Checks name's password: the DN from the template or a search, a bind as the user, and the
  // user's own entry for its identity and whether it is disabled. observer (when given) sees
  // each step.
  LdapLogon Logon(std::string_view name, std::string_view password,
                  const LdapStepObserver& observer = {});
  // Finds name's entry without a password (a search, or a read of the template's DN, at home):
  // kAccepted with dn and identity, kRefused when there is no single enabled entry.
  LdapLogon Find(std::string_view name);

  // Connects, starts TLS and binds home on a connection of its own, step by step: "" when all
  // went well, else why not.
  std::string Probe(const LdapStepObserver& observer);

  // Connections now open (in the pool or in use), for benchmarks and status.
  std::size_t OpenConnections();

 private:
  class Lease;
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRememberedFor{60};
  static constexpr std::size_t kMaxRemembered = 4096;
  struct RememberedUser {
    std::string dn;
    EntryFacts facts;
    Clock::time_point until;
  };

  // An idle connection, preferring one at home (home) or away; a new one while the pool has
  // room; else waits for one up to the timeout.
  std::unique_ptr<LdapConnection> Take(bool home, std::string* error);
  void Give(std::unique_ptr<LdapConnection> connection);
  LdapLogon Run(std::string_view name, std::string_view password, bool with_password,
                const LdapStepObserver& observer);
  std::optional<RememberedUser> Recall(std::string_view name);
  void Remember(std::string_view name, const std::string& dn, const EntryFacts& facts);
  void Forget(std::string_view name);

  const DomainSettings settings_;
  const SecretReader service_password_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<LdapConnection>> idle_;  // guarded by mutex_
  std::size_t open_ = 0;                               // guarded by mutex_
  std::mutex remembered_mutex_;
  std::unordered_map<std::string, RememberedUser> remembered_;  // by name as typed
};

}  // namespace orva::win32::detail
