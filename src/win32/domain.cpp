/*
 * Keeps the machine's membership of an LDAP directory in the registry and runs logons and lookups
 * against the server it names. The settings come through JoinedDomain, which caches them briefly
 * in the process-wide DomainState; its Directory method then hands out one shared LdapDirectory
 * for them, rebuilt when they differ. DomainLogon records whether the server answered, and the
 * health and reachability functions read that record. The probe and test functions build a private
 * LdapDirectory, so the shared one and its health stay untouched. Joining and leaving change the
 * registry key and the separately stored service password, and drop the cached settings around the
 * registry writes.
 */
#include "win32/domain.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/ascii_case.h"
#include "win32/accounts.h"
#include "win32/domain_internal.h"
#include "win32/ldap_directory.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace orva::win32 {
namespace {

// These limits serve twice: DomainSettingsProblem refuses timeouts and pool sizes outside them,
// ReadJoinedDomain clamps to them. The messages in DomainSettingsProblem spell the numbers out, so
// they must change together.
constexpr DWORD kMaxTimeoutSeconds = 300;
constexpr DWORD kMaxPoolSize = 64;
constexpr std::size_t kMaxSettingLength = 4096;

// The registry's text and number values of one key.
class RegistryKey {
 public:
  // Opening for writing creates a missing key; opening for reading fails instead, which
  // ReadJoinedDomain takes as no domain joined. The view is copied because the registry calls need
  // a NUL-terminated name.
  RegistryKey(std::string_view path, bool write) {
    std::string name(path);
    if (write) {
      DWORD disposition = 0;
      rc_ = RegCreateKeyEx(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_WRITE | KEY_READ, nullptr, &key_, &disposition);
    } else {
      rc_ = RegOpenKeyEx(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ, &key_);
    }
    if (rc_ != ERROR_SUCCESS) key_ = nullptr;
  }
  ~RegistryKey() {
    if (key_) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Must be checked before SetText or SetNumber, which use key_ as it is. Text and Number cope
  // with a key that did not open.
  LONG status() const { return rc_; }

  // A missing value, one of another type and a failed query all give "", so callers cannot tell
  // them from an empty setting.
  std::string Text(const char* name) const {
    char buffer[kMaxSettingLength + 1];
    DWORD type = 0, size = sizeof buffer - 1;
    if (!key_ ||
        RegQueryValueEx(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return "";
    }
    // Built from the returned size, not from a terminator. SetText stores the closing NUL as part
    // of the value, so it is stripped again here.
    std::string text(buffer, size);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  // Gives fallback unless the value is a DWORD of exactly four bytes, so a number stored as text
  // counts as missing.
  DWORD Number(const char* name, DWORD fallback) const {
    DWORD type = 0, value = 0, size = sizeof value;
    if (!key_ ||
        RegQueryValueEx(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
      return fallback;
    }
    return value;
  }

  LONG SetText(const char* name, const std::string& text) {
    // An empty setting is stored as no value at all, and deleting one that was never there
    // succeeds. When a join switches from a DN template to a user filter, this removes the old
    // UserDnTemplate, which would otherwise stand beside the new filter.
    if (text.empty()) {
      LONG rc = RegDeleteValue(key_, name);
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    return RegSetValueEx(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
  }
  LONG SetNumber(const char* name, DWORD value) {
    return RegSetValueEx(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
  }

 private:
  HKEY key_ = nullptr;
  LONG rc_ = ERROR_SUCCESS;
};

// "EXAMPLE" of "dc=example,dc=org"; "" when the base has no dc.
std::string NameFromBase(std::string_view base) {
  // Offsets found in the lowercase copy are used to cut the original, which works because ASCII
  // case changes keep every byte in place. In "ou=people,dc=example,dc=org", at is 10 and end is
  // 20, so 20 - 10 - 3 = 7 characters, "example", are taken.
  std::string lower = common::AsciiLowercase(base);
  std::size_t at = lower.find("dc=");
  // The match must start a component: at the very beginning, or after a comma or a space.
  if (at == std::string::npos || (at > 0 && lower[at - 1] != ',' && lower[at - 1] != ' ')) {
    return "";
  }
  std::size_t end = lower.find(',', at);
  return common::AsciiUppercase(
      std::string(base.substr(at + 3, end == std::string::npos ? end : end - at - 3)));
}

bool HasControl(std::string_view text) {
  // The bytes are read as unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // pass for control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The service password, read from the accounts when a connection binds home.
std::string ServicePassword() { return detail::ReadDomainSecret().value_or(""); }

// The settings of the directory joined, from the registry; nullopt when none is.
std::optional<DomainSettings> ReadJoinedDomain() {
  RegistryKey key(kDomainKey, false);
  if (key.status() != ERROR_SUCCESS) return std::nullopt;
  DomainSettings settings;
  settings.uri = key.Text("Uri");
  // The URI alone decides whether a domain is joined; other values left in the key do not count.
  if (settings.uri.empty()) return std::nullopt;
  settings.base = key.Text("BaseDn");
  settings.name = key.Text("DomainName");
  if (settings.name.empty()) settings.name = NameFromBase(settings.base);
  settings.dn_template = key.Text("UserDnTemplate");
  settings.user_filter = key.Text("UserFilter");
  settings.service_dn = key.Text("ServiceDn");
  // A missing value means StartTLS is on, so plain LDAP needs an explicit 0.
  settings.start_tls = key.Number("StartTls", 1) != 0;
  settings.ca_file = key.Text("CaFile");
  // The registry can be edited without passing DomainSettingsProblem, so the numbers are forced
  // into range here: 0 becomes 1 second, 1000 becomes 300.
  settings.timeout_seconds =
      std::clamp<DWORD>(key.Number("TimeoutSeconds", 5), 1, kMaxTimeoutSeconds);
  settings.pool_size = std::clamp<DWORD>(key.Number("PoolSize", 4), 1, kMaxPoolSize);
  settings.directory_mailboxes = key.Number("DirectoryMailboxes", 1) != 0;
  return settings;
}

// The directory of the settings now joined, shared by this process's logons, with its health.
class DomainState {
 public:
  static DomainState& Instance() {
    static DomainState* state = new DomainState;  // never destroyed: detached threads
    return *state;
  }

  // The settings joined, read again when a second has passed or the machine folder changed: every
  // logon of a name that is no local account asks, and a dozen registry values each time would
  // cost more than the rest of a remembered logon.
  std::shared_ptr<const DomainSettings> Settings() {
    std::string folder = MachineFolder();
    auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(mutex_);
    if (folder != settings_folder_ || now >= settings_until_) {
      // Read with the mutex held, so logons arriving together wait for one read instead of each
      // doing their own. Finding no domain is cached too, as a null pointer, so a join by another
      // process can take up to a second to show here.
      auto read = ReadJoinedDomain();
      settings_ = read ? std::make_shared<const DomainSettings>(std::move(*read)) : nullptr;
      settings_folder_ = folder;
      settings_until_ = now + kSettingsKeptFor;
    }
    return settings_;
  }
  // A join or leave of this process shows at once.
  void ForgetSettings() {
    // Clearing the folder makes the comparison in Settings fail at the next call, however much of
    // the second is left.
    std::lock_guard guard(mutex_);
    settings_folder_.clear();
  }

  // Callers share ownership, so a logon still running on the previous directory keeps it alive
  // after it is replaced here. The service password is no part of DomainSettings: a change of
  // password alone keeps the object, which gets the password through the function passed in.
  std::shared_ptr<detail::LdapDirectory> Directory(const DomainSettings& settings) {
    std::lock_guard guard(mutex_);
    if (!directory_ || directory_->settings() != settings) {
      // Another directory: what was seen of the last one says nothing of this one.
      directory_ = std::make_shared<detail::LdapDirectory>(settings, ServicePassword);
      // Both flags are set together so that the switch itself does not look like a change to
      // TakeChange.
      reachable_ = reported_reachable_ = true;
      last_ok_ = last_error_time_ = 0;
      last_error_.clear();
    }
    return directory_;
  }

  void Record(const std::string& uri, bool reachable, const std::string& error) {
    // Wall-clock time, since these moments are shown as UTC seconds; the settings cache uses the
    // steady clock, which clock adjustments do not move.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::lock_guard guard(mutex_);
    uri_ = uri;
    reachable_ = reachable;
    if (reachable) {
      // The last error and its time stay after a success, so health can still show when the
      // previous failure was.
      last_ok_ = now;
    } else {
      last_error_ = error;
      last_error_time_ = now;
    }
  }

  DomainHealth Health() {
    std::lock_guard guard(mutex_);
    DomainHealth health;
    health.reachable = reachable_;
    health.last_ok = last_ok_;
    health.last_error = last_error_;
    health.last_error_time = last_error_time_;
    // No directory exists before the first logon or lookup; the count then keeps its default of 0.
    if (directory_) health.connections = directory_->OpenConnections();
    return health;
  }

  std::optional<DomainReachabilityChange> TakeChange() {
    std::lock_guard guard(mutex_);
    // Compares the present state with the one last handed out, so repeated failures in one outage
    // give a single change.
    if (reachable_ == reported_reachable_) return std::nullopt;
    reported_reachable_ = reachable_;
    return DomainReachabilityChange{reachable_, uri_, reachable_ ? std::string() : last_error_};
  }

 private:
  static constexpr std::chrono::seconds kSettingsKeptFor{1};
  std::mutex mutex_;
  std::shared_ptr<const DomainSettings> settings_;  // guarded by mutex_
  std::string settings_folder_;                     // guarded by mutex_
  // Guarded by mutex_, as are the members below that carry no note.
  std::chrono::steady_clock::time_point settings_until_;
  std::shared_ptr<detail::LdapDirectory> directory_;  // guarded by mutex_
  std::string uri_;
  bool reachable_ = true;
  // The state TakeChange last handed out. It starts true like reachable_, so a first successful
  // logon reports nothing, while a first failure does.
  bool reported_reachable_ = true;
  std::int64_t last_ok_ = 0, last_error_time_ = 0;
  std::string last_error_;
};

}  // namespace

namespace detail {

std::shared_ptr<const DomainSettings> JoinedDomain() { return DomainState::Instance().Settings(); }

// The mutex is taken briefly for Directory and again for Record, but not held during Logon, so a
// slow server does not block other threads' logons or health queries.
LdapLogon DomainLogon(const DomainSettings& settings, std::string_view name,
                      std::string_view password) {
  auto directory = DomainState::Instance().Directory(settings);
  LdapLogon logon = directory->Logon(name, password);
  // A refusal came from the directory, so it was reached; only an empty password never asks.
  if (!password.empty()) {
    DomainState::Instance().Record(settings.uri, logon.outcome != LdapOutcome::kUnreachable,
                                   logon.error);
  }
  return logon;
}

}  // namespace detail

// Returns the first problem found. Control characters are refused before the later checks, whose
// messages quote the URI, the pattern and the name.
std::string DomainSettingsProblem(const DomainSettings& s, bool allow_plain) {
  for (const std::string* text :
       {&s.uri, &s.base, &s.name, &s.dn_template, &s.user_filter, &s.service_dn, &s.ca_file}) {
    if (text->size() > kMaxSettingLength) return "a setting is longer than 4096 characters";
    if (HasControl(*text)) return "a setting holds a control character";
  }
  if (!detail::IsDirectoryUri(s.uri)) {
    return "\"" + s.uri + "\" is no ldap:// or ldaps:// URI of one server (ldaps://host[:port])";
  }
  bool ldaps = common::AsciiLowercase(s.uri).starts_with("ldaps:");
  if (!ldaps && !s.start_tls && !allow_plain && !detail::IsLoopbackUri(s.uri)) {
    return "plain LDAP to another machine sends every password readable: use ldaps://, "
           "StartTLS, or --allow-plain";
  }
  if (s.base.empty()) return "the base DN is missing";
  // The two are equal when both are empty or both are given, and either case is refused: exactly
  // one way of finding a user must be set.
  if (s.dn_template.empty() == s.user_filter.empty()) {
    return "give either a DN template or a user filter";
  }
  const std::string& pattern = s.dn_template.empty() ? s.user_filter : s.dn_template;
  if (pattern.find("%u") == std::string::npos) return "\"" + pattern + "\" has no %u";
  if (!s.user_filter.empty() && (s.user_filter.front() != '(' || s.user_filter.back() != ')')) {
    return "the user filter must be in parentheses, e.g. (uid=%u)";
  }
  // The same default that JoinDomain stores, so the name checked is the name written, apart from
  // its case.
  std::string name = s.name.empty() ? NameFromBase(s.base) : s.name;
  if (name.empty()) return "the base DN has no dc=: give the domain's name";
  // The dot is among the refused characters, so a DNS name such as "example.org" does not pass
  // where "EXAMPLE" does.
  if (name.size() > 15 || name.find_first_of("\\/:*?\"<>|,.@ ") != std::string::npos) {
    return "the domain's name \"" + name + "\" is not a NetBIOS name (1 to 15 characters)";
  }
  // A name qualified with the domain would otherwise be indistinguishable from one qualified with
  // this computer for its local accounts.
  if (common::SameNoCase(name, ComputerName())) {
    return "the domain's name \"" + name + "\" is this computer's name";
  }
  if (s.timeout_seconds == 0 || s.timeout_seconds > kMaxTimeoutSeconds) {
    return "the timeout must be 1 to 300 seconds";
  }
  if (s.pool_size == 0 || s.pool_size > kMaxPoolSize) return "the pool holds 1 to 64 connections";
  return "";
}

DWORD JoinDomain(const DomainSettings& settings, std::string_view service_password,
                 bool allow_plain) {
  if (!DomainSettingsProblem(settings, allow_plain).empty()) return ERROR_INVALID_PARAMETER;
  // A service DN and a password come together or not at all. For an anonymous directory the secret
  // is then cleared, so none from an earlier join remains.
  if (settings.service_dn.empty() != service_password.empty()) return ERROR_INVALID_PARAMETER;
  // Done before the registry is opened, so a failure here leaves the stored settings as they were.
  DWORD rc = detail::WriteDomainSecret(settings.service_dn.empty()
                                           ? std::nullopt
                                           : std::optional<std::string_view>(service_password));
  if (rc != ERROR_SUCCESS) return rc;
  RegistryKey key(kDomainKey, true);
  if (key.status() != ERROR_SUCCESS) return static_cast<DWORD>(key.status());
  DomainState::Instance().ForgetSettings();
  std::string name = settings.name.empty() ? NameFromBase(settings.base) : settings.name;
  // The URI last: a logon reads a domain as joined only once its URI is there.
  for (LONG set : {key.SetText("BaseDn", settings.base),
                   key.SetText("DomainName", common::AsciiUppercase(name)),
                   key.SetText("UserDnTemplate", settings.dn_template),
                   key.SetText("UserFilter", settings.user_filter),
                   key.SetText("ServiceDn", settings.service_dn),
                   key.SetNumber("StartTls", settings.start_tls ? 1 : 0),
                   key.SetText("CaFile", settings.ca_file),
                   key.SetNumber("TimeoutSeconds", settings.timeout_seconds),
                   key.SetNumber("PoolSize", settings.pool_size),
                   key.SetNumber("DirectoryMailboxes", settings.directory_mailboxes ? 1 : 0),
                   key.SetText("Uri", settings.uri)}) {
    // A braced list evaluates its elements from left to right, which is what fixes the order of
    // the writes; the loop returns the first status that is not ERROR_SUCCESS.
    if (set != ERROR_SUCCESS) return static_cast<DWORD>(set);
  }
  DomainState::Instance().ForgetSettings();  // also what a logon read while they were written
  return ERROR_SUCCESS;
}

DWORD LeaveDomain() {
  if (!detail::JoinedDomain()) return ERROR_NO_SUCH_DOMAIN;
  DomainState::Instance().ForgetSettings();
  LONG rc = RegDeleteKey(HKEY_LOCAL_MACHINE, std::string(kDomainKey).c_str());
  // Repeated because another thread may have read the key again between the first call and the
  // deletion.
  DomainState::Instance().ForgetSettings();
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  // Reached only once the settings are gone: if the key cannot be deleted, the domain stays joined
  // and still has its password.
  return detail::WriteDomainSecret(std::nullopt);
}

DWORD GetDomainSettings(DomainSettings* settings) {
  if (!settings) return ERROR_INVALID_PARAMETER;
  auto joined = detail::JoinedDomain();
  if (!joined) return ERROR_NO_SUCH_DOMAIN;
  *settings = *joined;
  return ERROR_SUCCESS;
}

bool HasDomainServicePassword() {
  auto secret = detail::ReadDomainSecret();
  if (!secret) return false;
  // Wipes the copy just read, since only its presence matters here.
  sodium_memzero(secret->data(), secret->size());
  return true;
}

DWORD ProbeDomain(const DomainSettings& settings, std::string_view service_password,
                  std::vector<DomainTestStep>* steps) {
  if (!steps) return ERROR_INVALID_PARAMETER;
  // Declared before the directory, whose callback captures it by reference, so it outlives the
  // directory. It is wiped only after Probe has returned, because a bind during the probe reads
  // it.
  std::string password(service_password);
  detail::LdapDirectory directory(settings, [&] { return password; });
  std::string error = directory.Probe([&](const detail::LdapStep& step) {
    // Steps are appended; entries the caller already had in the vector stay.
    steps->push_back({step.name, step.ok, step.detail});
  });
  sodium_memzero(password.data(), password.size());
  return error.empty() ? ERROR_SUCCESS : ERROR_NO_LOGON_SERVERS;
}

DWORD ProbeJoinedDomain(std::vector<DomainTestStep>* steps) {
  if (!steps) return ERROR_INVALID_PARAMETER;
  auto settings = detail::JoinedDomain();
  if (!settings) return ERROR_NO_SUCH_DOMAIN;
  // Empty when no password is stored.
  std::string password = ServicePassword();
  DWORD rc = ProbeDomain(*settings, password, steps);
  sodium_memzero(password.data(), password.size());
  return rc;
}

DWORD TestDomainLogon(std::string_view name, std::string_view password,
                      std::vector<DomainTestStep>* steps) {
  if (!steps) return ERROR_INVALID_PARAMETER;
  auto settings = detail::JoinedDomain();
  if (!settings) return ERROR_NO_SUCH_DOMAIN;
  // A directory of its own: the test's connection never joins the pool.
  detail::LdapDirectory directory(*settings, ServicePassword);
  detail::LdapLogon logon = directory.Logon(name, password, [&](const detail::LdapStep& step) {
    steps->push_back({step.name, step.ok, step.detail});
  });
  switch (logon.outcome) {
    case detail::LdapOutcome::kAccepted:
      return ERROR_SUCCESS;
    case detail::LdapOutcome::kRefused:
      return ERROR_LOGON_FAILURE;
    case detail::LdapOutcome::kUnreachable:
      break;
  }
  return ERROR_NO_LOGON_SERVERS;
}

DWORD LookupDomainAccount(std::string_view name, std::vector<BYTE>* sid) {
  if (!sid) return ERROR_INVALID_PARAMETER;
  auto settings = detail::JoinedDomain();
  if (!settings) return ERROR_NO_SUCH_DOMAIN;
  auto directory = DomainState::Instance().Directory(*settings);
  // Uses the shared directory but records nothing, so a failed lookup does not affect the health
  // or raise a reachability change.
  detail::LdapLogon found = directory->Find(name);
  if (found.outcome == detail::LdapOutcome::kUnreachable) return ERROR_NO_LOGON_SERVERS;
  if (found.outcome == detail::LdapOutcome::kRefused) return ERROR_NONE_MAPPED;
  // The directory has found the entry by now; the mapping to a local identifier happens here and
  // fills sid.
  return detail::MapDomainAccount(found.identity, name, found.dn, settings->name, sid);
}

DomainHealth GetDomainHealth() {
  DomainHealth health = DomainState::Instance().Health();
  // Asked after Health has returned and released the mutex: JoinedDomain locks the same one, which
  // is not recursive, so calling it from inside Health would deadlock.
  health.joined = detail::JoinedDomain() != nullptr;
  return health;
}

std::optional<DomainReachabilityChange> TakeDomainReachabilityChange() {
  return DomainState::Instance().TakeChange();
}

}  // namespace orva::win32
