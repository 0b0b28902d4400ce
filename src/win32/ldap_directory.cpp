#include "win32/ldap_directory.h"

#include <ldap.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/ascii_case.h"

namespace orva::win32::detail {
namespace {

// The attributes that identify an entry for good and that say it is disabled.
constexpr const char* kEntryUuid = "entryUUID";
constexpr const char* kObjectGuid = "objectGUID";
constexpr const char* kNsUniqueId = "nsUniqueId";
constexpr const char* kNsAccountLock = "nsAccountLock";
constexpr const char* kAccountControl = "userAccountControl";
constexpr unsigned kAccountDisable = 0x2;  // Active Directory's ADS_UF_ACCOUNTDISABLE

const char* kEntryAttributes[] = {kEntryUuid,     kObjectGuid,     kNsUniqueId,
                                  kNsAccountLock, kAccountControl, nullptr};

constexpr char kHex[] = "0123456789abcdef";

bool NeedsFilterEscape(unsigned char c) {
  return c == '*' || c == '(' || c == ')' || c == '\\' || c < 0x20 || c >= 0x7f;
}

void AppendHexEscape(std::string& out, unsigned char c) {
  out += '\\';
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

std::string ValueText(const berval* value) { return std::string(value->bv_val, value->bv_len); }

EntryFacts FactsOf(LDAP* ld, LDAPMessage* entry, std::string_view dn) {
  EntryFacts facts;
  auto first = [&](const char* attribute) -> std::optional<std::string> {
    berval** values = ldap_get_values_len(ld, entry, attribute);
    if (!values) return std::nullopt;
    std::optional<std::string> text;
    if (values[0]) text = ValueText(values[0]);
    ldap_value_free_len(values);
    return text;
  };
  if (auto uuid = first(kEntryUuid)) {
    facts.identity = std::string(kEntryUuid) + ":" + common::AsciiLowercase(*uuid);
  } else if (auto guid = first(kObjectGuid)) {
    std::string hex;
    for (unsigned char c : *guid) {
      hex += kHex[c >> 4];
      hex += kHex[c & 0x0f];
    }
    facts.identity = std::string(kObjectGuid) + ":" + hex;
  } else if (auto unique = first(kNsUniqueId)) {
    facts.identity = std::string(kNsUniqueId) + ":" + common::AsciiLowercase(*unique);
  } else {
    facts.identity = "dn:" + common::AsciiLowercase(dn);
  }
  if (auto lock = first(kNsAccountLock); lock && common::SameNoCase(*lock, "true")) {
    facts.disabled = true;
    facts.why_disabled = "the entry is locked (nsAccountLock TRUE)";
  } else if (auto control = first(kAccountControl)) {
    char* end = nullptr;
    unsigned long flags = std::strtoul(control->c_str(), &end, 10);
    if (end != control->c_str() && (flags & kAccountDisable)) {
      facts.disabled = true;
      facts.why_disabled = "the account is disabled (userAccountControl " + *control + ")";
    }
  }
  return facts;
}

// Whether a result code means the connection can no longer be trusted (gone, timed out midway).
bool ConnectionLost(int rc) {
  return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR ||
         rc == LDAP_LOCAL_ERROR || rc == LDAP_ENCODING_ERROR || rc == LDAP_DECODING_ERROR;
}

// SIGPIPE blocked in the calling thread while the library writes to a server that may have gone
// (it writes with write(2), and the signal would end the process), and taken back if it came.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// The settings' bound of connecting and of each operation.
std::chrono::seconds Timeout(const DomainSettings& settings) {
  return std::chrono::seconds(settings.timeout_seconds);
}

timeval TimeVal(std::chrono::seconds seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds.count());
  return tv;
}

}  // namespace

std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (NeedsFilterEscape(c)) {
      AppendHexEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EscapeDnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    bool edge_space = c == ' ' && (i == 0 || i + 1 == value.size());
    if (c < 0x20 || c == 0x7f) {
      AppendHexEscape(out, c);
    } else if (std::strchr(",+\"\\<>;=", c) || edge_space || (c == '#' && i == 0)) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ExpandUserPattern(std::string_view pattern, std::string_view name,
                              std::string (*escape)(std::string_view)) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'u') {
        out += escape(name);
        ++i;
        continue;
      }
      if (pattern[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

bool IsDirectoryUri(std::string_view uri) {
  if (uri.size() > 1024) return false;
  std::string text(uri);
  if (!ldap_is_ldap_url(text.c_str())) return false;
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(text.c_str(), &desc) != LDAP_URL_SUCCESS) return false;
  std::string scheme = desc->lud_scheme ? desc->lud_scheme : "";
  bool ok = (scheme == "ldap" || scheme == "ldaps") && desc->lud_host && *desc->lud_host &&
            (!desc->lud_dn || !*desc->lud_dn) && !desc->lud_attrs && !desc->lud_filter &&
            !desc->lud_exts;
  ldap_free_urldesc(desc);
  // One server: a list of URIs would let a second server in unseen.
  return ok && text.find_first_of(" ,") == std::string::npos;
}

bool IsLoopbackUri(std::string_view uri) {
  std::string text(uri);
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(text.c_str(), &desc) != LDAP_URL_SUCCESS) return false;
  std::string host = desc->lud_host ? common::AsciiLowercase(desc->lud_host) : "";
  ldap_free_urldesc(desc);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Sockets whose TLS handshake must end by a deadline. One thread, started at the first watch and
// kept for the process, shuts a socket down when its deadline passes: the blocked read then ends
// and the handshake fails.
class HandshakeDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  static HandshakeDeadlines& Instance() {
    static HandshakeDeadlines* deadlines = new HandshakeDeadlines;  // never destroyed: its thread
    return *deadlines;
  }

  std::uint64_t Watch(int fd, Clock::time_point deadline) {
    std::lock_guard guard(mutex_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    std::uint64_t id = next_++;
    watched_[id] = {fd, deadline};
    changed_.notify_one();
    return id;
  }
  // Ends a watch; its socket stays open (until its owner closes it), so no other file can take
  // the descriptor while it is watched.
  void Unwatch(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    watched_.erase(id);
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (watched_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = std::min_element(watched_.begin(), watched_.end(), [](auto& a, auto& b) {
        return a.second.second < b.second.second;
      });
      // A copy: the entry may go while the wait lets the lock go.
      const Clock::time_point deadline = first->second.second;
      if (Clock::now() < deadline) {
        changed_.wait_until(lock, deadline);
        continue;
      }
      shutdown(first->second.first, SHUT_RDWR);
      watched_.erase(first);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::pair<int, Clock::time_point>> watched_;  // guarded by mutex_
  std::uint64_t next_ = 1;
  bool started_ = false;
};

// One connection: TLS as the settings say, bound home (as the service DN or anonymously) unless a
// user's bind has just taken it away.
class LdapConnection {
 public:
  ~LdapConnection() {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }

  // Connects, starts TLS and binds home; nullptr with the reason in *error.
  static std::unique_ptr<LdapConnection> Open(const DomainSettings& settings,
                                              const LdapDirectory::SecretReader& secret,
                                              std::string* error,
                                              const LdapStepObserver& observer) {
    auto step = [&](const char* name, bool ok, std::string detail) {
      if (observer) observer({name, ok, detail});
      if (!ok) *error = std::move(detail);
      return ok;
    };
    // The library sets up its global options at its first use, unguarded: once, before any
    // thread may race another there.
    static std::once_flag initialized;
    std::call_once(initialized, [] {
      int version = 0;
      ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    });
    std::unique_ptr<LdapConnection> connection(new LdapConnection(settings));
    LDAP*& ld = connection->ld_;
    if (ldap_initialize(&ld, settings.uri.c_str()) != LDAP_SUCCESS || !ld) {
      step("connect", false, "the URI " + settings.uri + " is not an LDAP URI");
      return nullptr;
    }
    int version = LDAP_VERSION3;
    timeval network = TimeVal(Timeout(settings)), each = TimeVal(Timeout(settings));
    unsigned int user_timeout = static_cast<unsigned int>(settings.timeout_seconds * 1000);
    int demand = LDAP_OPT_X_TLS_DEMAND, tls12 = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2, zero = 0;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);  // a referral is no other server's turn
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &each);
    ldap_set_option(ld, LDAP_OPT_TCP_USER_TIMEOUT, &user_timeout);
    // The library bounds its waits for answers, but reads the TLS handshake on a blocking socket
    // with no bound of its own: a server that takes the connection and never answers would hold
    // the logon for good.
    connection->on_connect_ = {WatchHandshake, EndOfSocket, connection.get()};
    ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &connection->on_connect_);
    struct Unwatch {
      LdapConnection* connection;
      ~Unwatch() { connection->EndWatch(); }
    } unwatch{connection.get()};
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls12);
    if (!settings.ca_file.empty()) {
      ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, settings.ca_file.c_str());
    }
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero) != LDAP_OPT_SUCCESS) {
      step("TLS", false, "the TLS settings cannot be used (CA file " + settings.ca_file + ")");
      return nullptr;
    }
    bool ldaps = settings.uri.starts_with("ldaps:") || settings.uri.starts_with("LDAPS:");
    int rc = ldap_connect(ld);
    if (rc != LDAP_SUCCESS) {
      step("connect", false, connection->Error("cannot connect to " + settings.uri, rc));
      return nullptr;
    }
    step("connect", true, settings.uri);
    if (ldaps) {
      step("TLS", true, "ldaps, certificate verified");
    } else if (settings.start_tls) {
      rc = ldap_start_tls_s(ld, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        step("TLS", false, connection->Error("StartTLS failed", rc));
        return nullptr;
      }
      step("TLS", true, "StartTLS, certificate verified");
    } else {
      step("TLS", true, "none: plain LDAP, passwords cross the network readable");
    }
    if (!connection->BindHome(secret, error)) {
      step("service bind", false, *error);
      return nullptr;
    }
    if (!settings.service_dn.empty()) step("service bind", true, settings.service_dn);
    return connection;
  }

  bool usable() const { return usable_; }
  bool at_home() const { return at_home_; }

  // Binds as the service DN (or anonymously) unless the connection is already there.
  bool BindHome(const LdapDirectory::SecretReader& secret, std::string* error) {
    if (at_home_) return true;
    std::string password = settings_.service_dn.empty() || !secret ? std::string() : secret();
    int rc = Bind(settings_.service_dn, password);
    sodium_memzero(password.data(), password.size());
    if (rc != LDAP_SUCCESS) {
      *error = Error(settings_.service_dn.empty()
                         ? std::string("the anonymous bind failed")
                         : "the service DN " + settings_.service_dn + " cannot bind",
                     rc);
      usable_ = false;
      return false;
    }
    at_home_ = true;
    return true;
  }

  // A simple bind; the connection is away from home until BindHome.
  int Bind(const std::string& dn, std::string_view password) {
    berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    at_home_ = false;
    int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                              nullptr);
    if (ConnectionLost(rc)) usable_ = false;
    return rc;
  }

  // The entries of a search (at most max_entries + 1 are asked for); the result code.
  int Search(const std::string& base, int scope, const std::string& filter, int max_entries,
             std::vector<std::pair<std::string, EntryFacts>>* entries) {
    timeval limit = TimeVal(Timeout(settings_));
    LDAPMessage* result = nullptr;
    int rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(),
                               const_cast<char**>(kEntryAttributes), 0, nullptr, nullptr, &limit,
                               max_entries + 1, &result);
    if (result) {
      for (LDAPMessage* entry = ldap_first_entry(ld_, result); entry;
           entry = ldap_next_entry(ld_, entry)) {
        char* dn = ldap_get_dn(ld_, entry);
        std::string text = dn ? dn : "";
        ldap_memfree(dn);
        entries->emplace_back(text, FactsOf(ld_, entry, text));
      }
      ldap_msgfree(result);
    }
    if (ConnectionLost(rc)) usable_ = false;
    return rc;
  }

  // "what: the library's text (the server's message)".
  std::string Error(const std::string& what, int rc) {
    std::string text = what + ": " + ldap_err2string(rc);
    char* message = nullptr;
    if (ld_ && ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS &&
        message) {
      if (*message) text += std::string(" (") + message + ")";
      ldap_memfree(message);
    }
    return text;
  }

 private:
  // Called when the library has connected a socket, before any TLS handshake: from now until TLS
  // is up, the socket is shut down should the settings' timeout pass.
  static int WatchHandshake(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* self) {
    auto* connection = static_cast<LdapConnection*>(self->lc_arg);
    ber_socket_t fd = -1;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1 && fd >= 0 && !connection->watch_) {
      connection->watch_ = HandshakeDeadlines::Instance().Watch(
          fd, std::chrono::steady_clock::now() + Timeout(connection->settings_));
    }
    return 0;
  }
  // The library calls it before it closes the socket, and with no socket before it frees the
  // handle.
  static void EndOfSocket(LDAP*, Sockbuf*, ldap_conncb* self) {
    static_cast<LdapConnection*>(self->lc_arg)->EndWatch();
  }
  void EndWatch() {
    if (watch_) HandshakeDeadlines::Instance().Unwatch(watch_);
    watch_ = 0;
  }

  // An anonymous connection is at home from the start: it has never bound as anyone.
  explicit LdapConnection(const DomainSettings& settings)
      : settings_(settings), at_home_(settings.service_dn.empty()) {}

  const DomainSettings& settings_;
  LDAP* ld_ = nullptr;
  bool at_home_;  // bound as the service DN, or anonymous (never bound, or bound anonymously)
  ldap_conncb on_connect_{};  // the library keeps its address: it lives as long as ld_
  std::uint64_t watch_ = 0;   // HandshakeDeadlines' watch while TLS is not up yet
  bool usable_ = true;
};

LdapDirectory::LdapDirectory(DomainSettings settings, SecretReader service_password)
    : settings_(std::move(settings)), service_password_(std::move(service_password)) {}

LdapDirectory::~LdapDirectory() {
  SigpipeBlocked blocked;  // closing says goodbye to the server
  idle_.clear();
}

std::size_t LdapDirectory::OpenConnections() {
  std::lock_guard guard(mutex_);
  return open_;
}

std::unique_ptr<LdapConnection> LdapDirectory::Take(bool home, std::string* error) {
  std::unique_lock lock(mutex_);
  auto deadline = Clock::now() + Timeout(settings_);
  while (idle_.empty() && open_ >= std::max<std::size_t>(settings_.pool_size, 1)) {
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= settings_.pool_size) {
      *error = "every connection to the directory is busy";
      return nullptr;
    }
  }
  if (!idle_.empty()) {
    // One that needs no bind first: at home for a search, away for a user's bind.
    auto pick = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](const auto& c) { return c->at_home() == home; });
    auto chosen = pick == idle_.rend() ? std::prev(idle_.end()) : std::prev(pick.base());
    auto connection = std::move(*chosen);
    idle_.erase(chosen);
    return connection;
  }
  ++open_;
  lock.unlock();
  auto connection = LdapConnection::Open(settings_, service_password_, error, {});
  if (!connection) {
    lock.lock();
    --open_;
    returned_.notify_one();
  }
  return connection;
}

void LdapDirectory::Give(std::unique_ptr<LdapConnection> connection) {
  bool keep = connection->usable();
  if (!keep) connection.reset();  // closed outside the lock
  std::lock_guard guard(mutex_);
  if (keep) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  returned_.notify_one();
}

std::string LdapDirectory::Probe(const LdapStepObserver& observer) {
  SigpipeBlocked blocked;
  std::string error;
  auto connection = LdapConnection::Open(settings_, service_password_, &error, observer);
  if (connection && settings_.service_dn.empty() && observer) {
    observer({"service bind", true, "none: searches are anonymous"});
  }
  return connection ? std::string() : error;
}

LdapLogon LdapDirectory::Logon(std::string_view name, std::string_view password,
                               const LdapStepObserver& observer) {
  return Run(name, password, true, observer);
}

LdapLogon LdapDirectory::Find(std::string_view name) { return Run(name, {}, false, {}); }

LdapLogon LdapDirectory::Run(std::string_view name, std::string_view password, bool with_password,
                             const LdapStepObserver& observer) {
  SigpipeBlocked blocked;
  LdapLogon logon;
  auto step = [&](const char* step_name, bool ok, const std::string& detail) {
    if (observer) observer({step_name, ok, detail});
  };
  auto refuse = [&](std::string why) {
    logon.outcome = LdapOutcome::kRefused;
    logon.error = std::move(why);
    return logon;
  };
  if (name.empty()) return refuse("no user name");
  if (with_password && password.empty()) {
    // Never sent: a bind with a DN and no password is an unauthenticated bind, which a server
    // may answer with success.
    step("bind", false, "refused before any bind: the password is empty");
    return refuse("the password is empty");
  }
  // A name logged on a moment ago binds at once to the DN found then; a refused bind forgets it
  // and asks again, as the entry may have moved.
  bool use_memory = !observer && with_password;
  int lost_connections = 0;  // a pooled connection the server has closed since gets a new try
  while (true) {
    std::optional<RememberedUser> remembered;
    if (use_memory) remembered = Recall(name);
    bool template_dn = !settings_.dn_template.empty();
    bool searches = !remembered && (!template_dn || !with_password);
    std::string error;
    std::unique_ptr<LdapConnection> connection;
    if (observer) {
      connection = LdapConnection::Open(settings_, service_password_, &error, observer);
      if (connection) {
        std::lock_guard guard(mutex_);
        ++open_;
      }
    } else {
      connection = Take(searches, &error);
    }
    if (!connection) {
      logon.outcome = LdapOutcome::kUnreachable;
      logon.error = error;
      return logon;
    }
    struct Returner {
      LdapDirectory* directory;
      std::unique_ptr<LdapConnection>& connection;
      ~Returner() {
        if (connection) directory->Give(std::move(connection));
      }
    } returner{this, connection};
    auto lost = [&](const std::string& why) {
      logon.outcome = LdapOutcome::kUnreachable;
      logon.error = why;
      return !connection->usable() && ++lost_connections < 2;
    };

    std::optional<EntryFacts> found;
    if (remembered) {
      logon.dn = remembered->dn;
      found = remembered->facts;
    } else if (template_dn) {
      logon.dn = ExpandUserPattern(settings_.dn_template, name, EscapeDnValue);
      step("DN found", true, logon.dn + " (from the template)");
    }
    if (searches) {
      if (!connection->BindHome(service_password_, &error)) {
        if (lost(error)) continue;
        return logon;
      }
      std::vector<std::pair<std::string, EntryFacts>> entries;
      std::string filter = template_dn
                               ? std::string("(objectClass=*)")
                               : ExpandUserPattern(settings_.user_filter, name, EscapeFilterValue);
      int rc = template_dn
                   ? connection->Search(logon.dn, LDAP_SCOPE_BASE, filter, 1, &entries)
                   : connection->Search(settings_.base, LDAP_SCOPE_SUBTREE, filter, 1, &entries);
      if (rc == LDAP_NO_SUCH_OBJECT && template_dn) rc = LDAP_SUCCESS;
      if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        if (lost(connection->Error("the search for the user failed", rc))) continue;
        step("DN found", false, logon.error);
        return logon;
      }
      if (entries.size() != 1) {
        std::string why = entries.empty()
                              ? "no entry matches " + filter
                              : "more than one entry matches " + filter + ": nobody is chosen";
        step("DN found", false, why);
        return refuse(why);
      }
      logon.dn = entries[0].first;
      found = entries[0].second;
      if (!template_dn) step("DN found", true, logon.dn);
    }
    if (with_password) {
      int rc = connection->Bind(logon.dn, password);
      if (rc != LDAP_SUCCESS) {
        if (lost(connection->Error("the bind failed", rc))) continue;
        if (!connection->usable()) {
          step("bind", false, logon.error);
          return logon;
        }
        if (remembered) {
          Forget(name);
          use_memory = false;
          continue;
        }
        std::string why = connection->Error("the bind as " + logon.dn + " was refused", rc);
        step("bind", false, why);
        return refuse(why);
      }
      step("bind", true, "the password is " + logon.dn + "'s");
      if (!found) {
        // The template named the entry without reading it: read it now, with the user's rights.
        std::vector<std::pair<std::string, EntryFacts>> own;
        int read = connection->Search(logon.dn, LDAP_SCOPE_BASE, "(objectClass=*)", 1, &own);
        if (read == LDAP_SUCCESS && own.size() == 1) found = own[0].second;
        if (!found) found = EntryFacts{"dn:" + common::AsciiLowercase(logon.dn), false, {}};
      }
    }
    logon.identity = found->identity;
    logon.error.clear();
    if (found->disabled) {
      step("entry", false, found->why_disabled);
      return refuse(found->why_disabled);
    }
    step("entry", true, logon.identity);
    logon.outcome = LdapOutcome::kAccepted;
    if (use_memory && !remembered) Remember(name, logon.dn, *found);
    return logon;
  }
}

std::optional<LdapDirectory::RememberedUser> LdapDirectory::Recall(std::string_view name) {
  std::lock_guard guard(remembered_mutex_);
  auto found = remembered_.find(std::string(name));
  if (found == remembered_.end()) return std::nullopt;
  if (Clock::now() >= found->second.until) {
    remembered_.erase(found);
    return std::nullopt;
  }
  return found->second;
}

void LdapDirectory::Remember(std::string_view name, const std::string& dn,
                             const EntryFacts& facts) {
  std::lock_guard guard(remembered_mutex_);
  if (remembered_.size() >= kMaxRemembered) remembered_.clear();
  remembered_[std::string(name)] = {dn, facts, Clock::now() + kRememberedFor};
}

void LdapDirectory::Forget(std::string_view name) {
  std::lock_guard guard(remembered_mutex_);
  remembered_.erase(std::string(name));
}

}  // namespace orva::win32::detail
