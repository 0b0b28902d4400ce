#include "win32/accounts.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "common/ascii_case.h"
#include "win32/domain_internal.h"
#include "win32/logon_cache.h"
#include "win32/machine.h"
#include "win32/machine_store.h"
#include "win32/password_verifier.h"
#include "win32/registry.h"
#include "win32/sqlite_store.h"
#include "win32/token_handle.h"

namespace orva::win32 {
namespace {

constexpr std::string_view kAccountsSchema = R"sql(
CREATE TABLE IF NOT EXISTS machine(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  sub1 INTEGER NOT NULL, sub2 INTEGER NOT NULL, sub3 INTEGER NOT NULL,  -- S-1-5-21-sub1-sub2-sub3
  next_rid INTEGER NOT NULL,         -- RIDs are never reused
  password_version INTEGER NOT NULL  -- the last version handed to an account
);
CREATE TABLE IF NOT EXISTS accounts(
  rid INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  verifier TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  password_version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS lockout_policy(  -- no row: the defaults of LockoutPolicy
  id INTEGER PRIMARY KEY CHECK(id = 1),
  threshold INTEGER NOT NULL,
  duration INTEGER NOT NULL,
  window INTEGER NOT NULL
);
-- The directory's users: each entry (by what identifies it for good) mapped once to a RID from
-- the same counter as the accounts', with the name it last logged on by.
CREATE TABLE IF NOT EXISTS directory_accounts(
  rid INTEGER PRIMARY KEY,
  identity TEXT NOT NULL UNIQUE,  -- entryUUID:..., objectGUID:..., or dn:...
  name TEXT NOT NULL COLLATE NOCASE,
  dn TEXT NOT NULL,
  domain TEXT NOT NULL,           -- the domain's name when it was mapped
  last_logon INTEGER NOT NULL     -- UTC seconds
);
CREATE INDEX IF NOT EXISTS directory_accounts_name ON directory_accounts(name, last_logon);
CREATE TABLE IF NOT EXISTS domain_secret(  -- the service DN's password; no row: anonymous searches
  id INTEGER PRIMARY KEY CHECK(id = 1),
  password TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS logon_failures(  -- no row: no failure since the last success
  rid INTEGER PRIMARY KEY,
  count INTEGER NOT NULL,         -- failed logons in a row, each within the window of the one before
  last INTEGER NOT NULL,          -- UTC seconds since 1970 of the last one
  locked_until INTEGER NOT NULL   -- UTC seconds; 0 not locked; kLockedForGood until unlocked
);
)sql";

constexpr std::int64_t kFirstRid = 1000;
constexpr std::size_t kMaxNameLength = 20;
constexpr DWORD kDefaultCacheSeconds = 120;
constexpr BYTE kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
constexpr DWORD kNtNonUnique = 21;
// Windows' bounds of the lockout policy: a threshold up to 999, times up to 99999 minutes.
constexpr DWORD kMaxLockoutThreshold = 999;
constexpr DWORD kMaxLockoutSeconds = 99999 * 60;
constexpr std::int64_t kLockedForGood = kLockedUntilUnlocked;
// Directory user names: anything the directory takes, escaped there, but no control character.
constexpr std::size_t kMaxDirectoryNameLength = 256;
// How stale a directory user's last logon may get before a logon writes it again.
constexpr std::int64_t kLastLogonPrecision = 3600;
// The logon cache's keys of directory users: no local account's name holds ':'.
constexpr std::string_view kDirectoryCacheKey = "domain:";

struct MachineSid {
  DWORD sub[3] = {0, 0, 0};
};

struct AccountRow {
  std::int64_t rid = 0;
  std::string name;
  std::string verifier;
  bool enabled = false;
  std::int64_t version = 0;
};

// A directory user as mapped: its RID and the names LookupAccountSid answers with.
struct DirectoryRow {
  std::int64_t rid = 0;
  std::string identity;
  std::string name;
  std::string domain;
  std::int64_t last_logon = 0;
};

// An account's failed logons since its last success.
struct FailureRow {
  std::int64_t count = 0;
  std::int64_t last = 0;
  std::int64_t locked_until = 0;
};

std::int64_t UnixTimeNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool Locked(const FailureRow& failures, std::int64_t now) {
  return failures.locked_until == kLockedForGood || failures.locked_until > now;
}

constexpr StoreErrorCodes kAccountCodes{ERROR_CANTOPEN, ERROR_BADDB, ERROR_BADDB};

std::vector<BYTE> MakeSid(const MachineSid& machine, DWORD rid) {
  std::vector<BYTE> sid(8 + 4 * 5);
  sid[0] = SID_REVISION;
  sid[1] = 5;
  std::memcpy(&sid[2], kNtAuthority, sizeof kNtAuthority);
  std::size_t at = 8;
  for (DWORD value : {kNtNonUnique, machine.sub[0], machine.sub[1], machine.sub[2], rid}) {
    for (int i = 0; i < 4; ++i) sid[at++] = static_cast<BYTE>(value >> (8 * i));
  }
  return sid;
}

DWORD SubAuthority(const BYTE* sid, int index) {
  const BYTE* p = sid + 8 + 4 * index;
  return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24;
}

// The RID of an identifier of this machine's form (S-1-5-21-a-b-c-RID); nullopt for another.
std::optional<std::int64_t> MachineRid(const BYTE* sid, const MachineSid& machine) {
  if (GetLengthSid(sid) != 28 || std::memcmp(sid + 2, kNtAuthority, 6) != 0 ||
      SubAuthority(sid, 0) != kNtNonUnique) {
    return std::nullopt;
  }
  for (int i = 0; i < 3; ++i) {
    if (SubAuthority(sid, i + 1) != machine.sub[i]) return std::nullopt;
  }
  return SubAuthority(sid, 4);
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name.find_first_not_of(". ") == std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || std::strchr("\"/\\[]:;|=,+*?<>@", c)) return false;
  }
  return true;
}

bool ValidDirectoryName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDirectoryNameLength) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// What this process read of accounts.db, kept (VersionedReads) while the file is unchanged: a
// logon of an account the logon cache holds then costs no SQLite call, and a change committed by
// any process (a new password, a disabled account, a lock, a failed logon counted elsewhere)
// shows at the very next call. Absent rows are kept too.
struct AccountReads {
  static constexpr std::size_t kMaxEntries = 4096;

  void Clear() {
    by_name.clear();
    policy.reset();
    failures.clear();
    names.clear();
    directory_by_name.clear();
    directory_by_rid.clear();
    directory_by_identity.clear();
  }

  std::unordered_map<std::string, std::optional<AccountRow>> by_name;  // by NocaseKey(name)
  std::optional<LockoutPolicy> policy;
  std::unordered_map<std::int64_t, std::optional<FailureRow>> failures;            // by rid
  std::unordered_map<std::int64_t, std::optional<std::string>> names;              // by rid
  std::unordered_map<std::string, std::optional<DirectoryRow>> directory_by_name;  // NocaseKey
  std::unordered_map<std::int64_t, std::optional<DirectoryRow>> directory_by_rid;
  std::unordered_map<std::string, std::optional<DirectoryRow>> directory_by_identity;
};

// Opens accounts.db, giving a database this process may write its machine identifier.
std::unique_ptr<SqliteStore> OpenAccounts(WhenMissing) {
  auto store = std::make_unique<SqliteStore>(MachineFile(kAccountsFile), kAccountsSchema);
  if (!store->read_only()) {
    DWORD random[3];
    randombytes_buf(random, sizeof random);
    store
        ->Prepare(
            "INSERT OR IGNORE INTO machine(id, sub1, sub2, sub3, next_rid, password_version) "
            "VALUES (1, ?, ?, ?, ?, 0)")
        .Bind(1, random[0])
        .Bind(2, random[1])
        .Bind(3, random[2])
        .Bind(4, kFirstRid)
        .Run();
  }
  return store;
}

// The process's view of accounts.db: one connection, what it read, and the lock that guards them
// (MachineStore); the logon cache guards itself.
class AccountStore : public MachineStore<CapturedWin32Errors, AccountReads> {
 public:
  static AccountStore& Instance() {
    static AccountStore* store = new AccountStore;  // never destroyed: detached threads
    return *store;
  }

  // The machine part of every account's identifier; nullopt before any account exists in a
  // database this process may not write.
  std::optional<MachineSid> Machine() {
    SqliteStore& store = Db();
    if (!machine_) {
      auto& query = store.Prepare("SELECT sub1, sub2, sub3 FROM machine WHERE id = 1");
      StatementScope scope(query);
      if (!query.Step()) return std::nullopt;
      machine_ = MachineSid{{static_cast<DWORD>(query.Int(0)), static_cast<DWORD>(query.Int(1)),
                             static_cast<DWORD>(query.Int(2))}};
    }
    return machine_;
  }

  // Starts a call: a read uses and fills what was read before, a change reads the file and
  // empties it, so that its own change is seen at once and one rolled back never stays.
  void BeginCall(bool writes) {
    if (writes) ForgetReads();
    cached_ = writes ? nullptr : KeptReads();
  }

  std::optional<AccountRow> FindByName(std::string_view name) {
    if (!cached_) return ReadByName(name);
    return Remembered(cached_->by_name, AccountReads::kMaxEntries, NocaseKey(name),
                      [&] { return ReadByName(name); });
  }

  LockoutPolicy Policy() {
    if (!cached_) return ReadPolicy();
    if (!cached_->policy) cached_->policy = ReadPolicy();
    return *cached_->policy;
  }

  std::optional<FailureRow> Failures(std::int64_t rid) {
    if (!cached_) return ReadFailures(rid);
    return Remembered(cached_->failures, AccountReads::kMaxEntries, rid,
                      [&] { return ReadFailures(rid); });
  }

  // The name of the account with this RID; nullopt when there is none.
  std::optional<std::string> NameOf(std::int64_t rid) {
    if (!cached_) return ReadName(rid);
    return Remembered(cached_->names, AccountReads::kMaxEntries, rid,
                      [&] { return ReadName(rid); });
  }

  // The directory user last logged on as name; nullopt when there is none.
  std::optional<DirectoryRow> FindDirectoryUser(std::string_view name) {
    if (!cached_) return ReadDirectoryUser("name = ? ORDER BY last_logon DESC", name);
    return Remembered(cached_->directory_by_name, AccountReads::kMaxEntries, NocaseKey(name),
                      [&] { return ReadDirectoryUser("name = ? ORDER BY last_logon DESC", name); });
  }

  std::optional<DirectoryRow> DirectoryUserByRid(std::int64_t rid) {
    if (!cached_) return ReadDirectoryUser("rid = ?", rid);
    return Remembered(cached_->directory_by_rid, AccountReads::kMaxEntries, rid,
                      [&] { return ReadDirectoryUser("rid = ?", rid); });
  }
  std::optional<DirectoryRow> DirectoryUserByIdentity(std::string_view identity) {
    if (!cached_) return ReadDirectoryUser("identity = ?", identity);
    return Remembered(cached_->directory_by_identity, AccountReads::kMaxEntries,
                      std::string(identity),
                      [&] { return ReadDirectoryUser("identity = ?", identity); });
  }

  detail::LogonCache cache;

 private:
  template <typename Key>
  std::optional<DirectoryRow> ReadDirectoryUser(const char* where, Key key) {
    auto& query = Db().Prepare(
        std::string(
            "SELECT rid, identity, name, domain, last_logon FROM directory_accounts WHERE ") +
        where + " LIMIT 1");
    StatementScope scope(query);
    if (!query.Bind(1, key).Step()) return std::nullopt;
    return DirectoryRow{query.Int(0), query.Text(1), query.Text(2), query.Text(3), query.Int(4)};
  }

  AccountStore()
      : MachineStore(
            OpenAccounts,
            [this] {
              machine_.reset();
              cache.Clear();  // another machine's accounts
              cached_ = nullptr;
            },
            CapturedWin32Errors{kAccountCodes}) {}

  std::optional<AccountRow> ReadByName(std::string_view name) {
    auto& query = Db().Prepare(
        "SELECT rid, name, verifier, enabled, password_version FROM accounts WHERE name = ?");
    StatementScope scope(query);
    if (!query.Bind(1, name).Step()) return std::nullopt;
    return AccountRow{query.Int(0), query.Text(1), query.Text(2), query.Int(3) != 0, query.Int(4)};
  }

  LockoutPolicy ReadPolicy() {
    auto& query =
        Db().Prepare("SELECT threshold, duration, window FROM lockout_policy WHERE id = 1");
    StatementScope scope(query);
    if (!query.Step()) return {};
    return {static_cast<DWORD>(query.Int(0)), static_cast<DWORD>(query.Int(1)),
            static_cast<DWORD>(query.Int(2))};
  }

  std::optional<FailureRow> ReadFailures(std::int64_t rid) {
    auto& query =
        Db().Prepare("SELECT count, last, locked_until FROM logon_failures WHERE rid = ?");
    StatementScope scope(query);
    if (!query.Bind(1, rid).Step()) return std::nullopt;
    return FailureRow{query.Int(0), query.Int(1), query.Int(2)};
  }

  std::optional<std::string> ReadName(std::int64_t rid) {
    auto& query = Db().Prepare("SELECT name FROM accounts WHERE rid = ?");
    StatementScope scope(query);
    if (!query.Bind(1, rid).Step()) return std::nullopt;
    return query.Text(0);
  }

  std::optional<MachineSid> machine_;
  AccountReads* cached_ = nullptr;  // reads_' entries while the running call may use them
};

// Runs one call under the store's lock, turning failures into Win32 codes; a call that writes
// is one transaction.
template <typename Body>
DWORD AccountCall(bool writes, Body&& body) {
  AccountStore& accounts = AccountStore::Instance();
  return accounts.With([&](SqliteStore& store) {
    accounts.BeginCall(writes);
    if (!writes) return body(accounts, store);
    SqliteTransaction transaction(store);
    body(accounts, store);
    transaction.Commit();
  });
}

// Counts a failed logon of rid and locks the account when the count reaches the threshold. The
// count is read again inside the transaction: logons in other processes count too.
void CountFailure(std::int64_t rid, const LockoutPolicy& policy) {
  DWORD rc = AccountCall(true, [&](AccountStore& a, SqliteStore& store) {
    std::int64_t now = UnixTimeNow();
    FailureRow row = a.Failures(rid).value_or(FailureRow{});
    // A logon that began before another locked the account fails into the lock: it neither
    // counts nor may end the lock.
    if (Locked(row, now)) return;
    // A lock that has ended, or a failure longer ago than the window, starts the count anew.
    bool in_row = row.locked_until == 0 && row.count > 0 &&
                  now - row.last < static_cast<std::int64_t>(policy.window);
    row.count = in_row ? row.count + 1 : 1;
    row.last = now;
    row.locked_until = 0;
    if (row.count >= static_cast<std::int64_t>(policy.threshold)) {
      row.count = 0;
      row.locked_until = policy.duration == 0 ? kLockedForGood : now + policy.duration;
    }
    store
        .Prepare(
            "INSERT OR REPLACE INTO logon_failures(rid, count, last, locked_until) VALUES (?, ?, "
            "?, ?)")
        .Bind(1, rid)
        .Bind(2, row.count)
        .Bind(3, row.last)
        .Bind(4, row.locked_until)
        .Run();
  });
  // The logon has failed whatever happens here. A failure that cannot be counted (accounts this
  // process may not write) leaves the policy to the processes that can.
  (void)rc;
}

// A success ends the row of failures, and a lock that has run out.
void ForgetFailures(std::int64_t rid) {
  DWORD rc = AccountCall(true, [&](AccountStore&, SqliteStore& store) {
    store.Prepare("DELETE FROM logon_failures WHERE rid = ?").Bind(1, rid).Run();
  });
  (void)rc;  // as in CountFailure: the logon's result stands
}

// A new machine-wide password version, so that an account removed and added again never
// matches what a cache remembered of the old one.
std::int64_t NextVersion(SqliteStore& store) {
  store.Prepare("UPDATE machine SET password_version = password_version + 1 WHERE id = 1").Run();
  auto& query = store.Prepare("SELECT password_version FROM machine WHERE id = 1");
  StatementScope scope(query);
  query.Step();
  return query.Int(0);
}

// The next RID, local account or directory user alike; never handed out twice.
std::int64_t TakeRid(SqliteStore& store) {
  auto& next = store.Prepare("SELECT next_rid FROM machine WHERE id = 1");
  std::int64_t rid;
  {
    StatementScope scope(next);
    next.Step();
    rid = next.Int(0);
  }
  store.Prepare("UPDATE machine SET next_rid = next_rid + 1 WHERE id = 1").Run();
  return rid;
}

std::chrono::seconds CacheLifetime() {
  HKEY key = nullptr;
  DWORD seconds = kDefaultCacheSeconds;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", 0,
                   KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueEx(key, "LogonCacheSeconds", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                        &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value) {
      seconds = value;
    }
    RegCloseKey(key);
  }
  return std::chrono::seconds(seconds);
}

bool DomainMatches(LPCSTR domain) {
  if (!domain || !*domain || std::strcmp(domain, ".") == 0) return true;
  return common::AsciiLowercase(domain) == common::AsciiLowercase(ComputerName());
}

// Copies text into a caller's buffer of *size characters; false when it does not fit.
bool Fits(const std::string& text, LPSTR buffer, LPDWORD size) {
  return buffer && size && *size > text.size();
}

// The RID of a directory entry, mapped the first time; its name, DN and domain follow the last
// logon. Writes only when something changed, or the last logon it keeps is an hour old.
DWORD MapDirectoryUser(std::string_view identity, std::string_view name, std::string_view dn,
                       std::string_view domain, std::int64_t* rid, MachineSid* machine) {
  std::optional<DirectoryRow> row;
  std::optional<MachineSid> machine_sid;
  DWORD rc = AccountCall(false, [&](AccountStore& a, SqliteStore&) {
    row = a.DirectoryUserByIdentity(identity);
    machine_sid = a.Machine();
  });
  if (rc != ERROR_SUCCESS) return rc;
  std::int64_t now = UnixTimeNow();
  if (row && machine_sid && row->name == name && row->domain == domain &&
      now - row->last_logon < kLastLogonPrecision) {
    *rid = row->rid;
    *machine = *machine_sid;
    return ERROR_SUCCESS;
  }
  rc = AccountCall(true, [&](AccountStore& a, SqliteStore& store) {
    machine_sid = a.Machine();
    if (!machine_sid) throw Win32Failure(ERROR_ACCESS_DENIED);
    row = a.DirectoryUserByIdentity(identity);
    if (!row) {
      row = DirectoryRow{TakeRid(store), std::string(identity), {}, {}, 0};
      store
          .Prepare(
              "INSERT INTO directory_accounts(rid, identity, name, dn, domain, last_logon) "
              "VALUES (?, ?, ?, ?, ?, ?)")
          .Bind(1, row->rid)
          .Bind(2, identity)
          .Bind(3, name)
          .Bind(4, dn)
          .Bind(5, domain)
          .Bind(6, now)
          .Run();
    } else {
      store
          .Prepare(
              "UPDATE directory_accounts SET name = ?, dn = ?, domain = ?, last_logon = ? "
              "WHERE rid = ?")
          .Bind(1, name)
          .Bind(2, dn)
          .Bind(3, domain)
          .Bind(4, now)
          .Bind(5, row->rid)
          .Run();
    }
  });
  if (rc != ERROR_SUCCESS) return rc;
  *rid = row->rid;
  *machine = *machine_sid;
  return ERROR_SUCCESS;
}

// LogonUser for a directory user: the lockout policy and the cache first (neither asks the
// directory), then a bind as the user.
// What LogonUser read of a directory user in the call that found no local account of the name.
struct DirectoryReads {
  std::optional<DirectoryRow> known;
  std::optional<FailureRow> failures;
  std::optional<MachineSid> machine;
  LockoutPolicy policy;
};

BOOL DirectoryLogon(const DomainSettings& domain, std::string_view name, std::string_view password,
                    std::chrono::seconds lifetime, DirectoryReads reads, HANDLE* phToken) {
  // An empty password never reaches the directory: a bind without one is no logon.
  if (password.empty() || !ValidDirectoryName(name)) return FailWith(ERROR_LOGON_FAILURE);
  // Plain references: a lambda below takes one, which clang 14 refuses for a structured binding.
  std::optional<DirectoryRow>& known = reads.known;
  std::optional<FailureRow>& failures = reads.failures;
  std::optional<MachineSid>& machine = reads.machine;
  const LockoutPolicy& policy = reads.policy;
  bool locking = policy.threshold > 0;
  if (locking && failures && Locked(*failures, UnixTimeNow()))
    return FailWith(ERROR_ACCOUNT_LOCKED_OUT);
  AccountStore& accounts = AccountStore::Instance();
  std::string key = std::string(kDirectoryCacheKey) + common::AsciiLowercase(name);
  std::int64_t rid = 0;
  if (known && machine && lifetime.count() > 0 &&
      accounts.cache.Hit(key, known->rid, 0, password)) {
    rid = known->rid;
  } else {
    detail::LdapLogon logon = detail::DomainLogon(domain, name, password);
    if (logon.outcome == detail::LdapOutcome::kUnreachable) return FailWith(ERROR_NO_LOGON_SERVERS);
    if (logon.outcome == detail::LdapOutcome::kRefused) {
      if (known && locking) CountFailure(known->rid, policy);
      return FailWith(ERROR_LOGON_FAILURE);
    }
    MachineSid mapped_machine;
    DWORD rc = MapDirectoryUser(logon.identity, name, logon.dn, domain.name, &rid, &mapped_machine);
    if (rc != ERROR_SUCCESS) return FailWith(rc);
    machine = mapped_machine;
    if (!known || known->rid != rid) {
      // The name now belongs to another entry than the one it last logged on as.
      AccountCall(false, [&](AccountStore& a, SqliteStore&) { failures = a.Failures(rid); });
      if (locking && failures && Locked(*failures, UnixTimeNow()))
        return FailWith(ERROR_ACCOUNT_LOCKED_OUT);
    }
    if (lifetime.count() > 0) accounts.cache.Put(key, rid, 0, password, lifetime);
  }
  if (failures) ForgetFailures(rid);
  *phToken = CreateTokenHandle(MakeSid(*machine, static_cast<DWORD>(rid)));
  return TRUE;
}

}  // namespace

BOOL IsValidSid(const void* pSid) {
  if (!pSid) return FALSE;
  const auto* sid = static_cast<const BYTE*>(pSid);
  return sid[0] == SID_REVISION && sid[1] <= SID_MAX_SUB_AUTHORITIES ? TRUE : FALSE;
}

DWORD GetLengthSid(const void* pSid) {
  if (!IsValidSid(pSid)) return 0;
  return 8 + 4 * DWORD{static_cast<const BYTE*>(pSid)[1]};
}

std::string SidToText(const void* pSid) {
  if (!IsValidSid(pSid)) return "";
  const auto* sid = static_cast<const BYTE*>(pSid);
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  std::string text = "S-1-";
  if (authority >> 32) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (int i = 0; i < sid[1]; ++i) text += "-" + std::to_string(SubAuthority(sid, i));
  return text;
}

std::optional<std::vector<BYTE>> SidFromText(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") {
    return std::nullopt;
  }
  text.remove_prefix(4);
  std::vector<std::uint64_t> parts;
  bool first = true;
  while (true) {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    bool hex = first && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits])) &&
           (hex || std::isdigit(static_cast<unsigned char>(text[digits])))) {
      int d = std::isdigit(static_cast<unsigned char>(text[digits]))
                  ? text[digits] - '0'
                  : common::AsciiLower(text[digits]) - 'a' + 10;
      value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
      if (++digits > (hex ? 12u : 15u)) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    if (first ? value >> 48 : value >> 32) return std::nullopt;
    parts.push_back(value);
    text.remove_prefix(digits);
    first = false;
    if (text.empty()) break;
    if (text[0] != '-') return std::nullopt;
    text.remove_prefix(1);
  }
  if (parts.size() - 1 > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  std::vector<BYTE> sid = {SID_REVISION, static_cast<BYTE>(parts.size() - 1)};
  for (int i = 5; i >= 0; --i) sid.push_back(static_cast<BYTE>(parts[0] >> (8 * i)));
  for (std::size_t p = 1; p < parts.size(); ++p) {
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<BYTE>(parts[p] >> (8 * i)));
  }
  return sid;
}

std::string ComputerName() {
  // Read once: every logon asks for it, and the host name is a system call away.
  static const std::string computer = [] {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !*host) return std::string("LOCALHOST");
    std::string name(host, std::strcspn(host, "."));
    return common::AsciiUppercase(name);
  }();
  return computer;
}

BOOL LogonUser(LPCSTR lpszUsername, LPCSTR lpszDomain, LPCSTR lpszPassword, DWORD dwLogonType,
               DWORD dwLogonProvider, HANDLE* phToken) {
  if (!lpszUsername || !lpszPassword || !phToken ||
      (dwLogonType != LOGON32_LOGON_INTERACTIVE && dwLogonType != LOGON32_LOGON_NETWORK) ||
      dwLogonProvider != LOGON32_PROVIDER_DEFAULT) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  *phToken = nullptr;
  std::string_view password = lpszPassword;
  bool any_domain = !lpszDomain || !*lpszDomain || std::strcmp(lpszDomain, ".") == 0;
  bool domain_ok = DomainMatches(lpszDomain);
  std::optional<AccountRow> row;
  std::optional<MachineSid> machine;
  std::optional<FailureRow> failures;
  LockoutPolicy policy;
  std::chrono::seconds lifetime = CacheLifetime();  // before our lock: the registry has its own
  AccountStore& accounts = AccountStore::Instance();
  DirectoryReads directory;
  DWORD rc = AccountCall(false, [&](AccountStore& a, SqliteStore&) {
    if (domain_ok && ValidName(lpszUsername)) row = a.FindByName(lpszUsername);
    machine = a.Machine();
    policy = a.Policy();
    if (row) failures = a.Failures(row->rid);
    // In the same call, should the name be the directory's: what is known of that user.
    if (!row && ValidDirectoryName(lpszUsername)) {
      directory.known = a.FindDirectoryUser(lpszUsername);
      if (directory.known) directory.failures = a.Failures(directory.known->rid);
    }
  });
  directory.machine = machine;
  directory.policy = policy;
  if (rc != ERROR_SUCCESS) return FailWith(rc);
  // A name that is no local account is the directory's, when the machine has joined one and the
  // domain asked for is any or the directory's own.
  if (!row && (any_domain || !domain_ok)) {
    if (auto joined = detail::JoinedDomain();
        joined && (any_domain || common::SameNoCase(lpszDomain, joined->name))) {
      return DirectoryLogon(*joined, lpszUsername, password, lifetime, std::move(directory),
                            phToken);
    }
  }
  bool locking = policy.threshold > 0;
  if (locking && failures && Locked(*failures, UnixTimeNow())) {
    // Refused whatever the password, also one the cache holds; at a wrong password's cost, so
    // the refusal does not hurry a guesser along.
    detail::CheckVerifier(detail::kStandInVerifier, password);
    return FailWith(ERROR_ACCOUNT_LOCKED_OUT);
  }
  bool known = row && row->enabled && machine;
  std::string key = common::AsciiLowercase(lpszUsername);
  bool ok;
  if (known && lifetime.count() > 0 && accounts.cache.Hit(key, row->rid, row->version, password)) {
    ok = true;
  } else {
    // A disabled or unknown account costs what a wrong password costs.
    bool matches = detail::CheckVerifier(
        row ? std::string_view(row->verifier) : detail::kStandInVerifier, password);
    if (row && !matches && locking) CountFailure(row->rid, policy);
    ok = matches && known;
    if (ok && lifetime.count() > 0)
      accounts.cache.Put(key, row->rid, row->version, password, lifetime);
  }
  if (!ok) return FailWith(ERROR_LOGON_FAILURE);
  if (failures) ForgetFailures(row->rid);
  *phToken = CreateTokenHandle(MakeSid(*machine, static_cast<DWORD>(row->rid)));
  return TRUE;
}

BOOL LookupAccountSid(LPCSTR lpSystemName, const void* Sid, LPSTR Name, LPDWORD cchName,
                      LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, int* peUse) {
  if (lpSystemName || !cchName || !cchReferencedDomainName || !peUse) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  if (!IsValidSid(Sid)) return FailWith(ERROR_INVALID_SID);
  const auto* sid = static_cast<const BYTE*>(Sid);
  std::optional<std::string> name;
  std::string domain;
  DWORD rc = AccountCall(false, [&](AccountStore& a, SqliteStore&) {
    auto machine = a.Machine();
    auto rid = machine ? MachineRid(sid, *machine) : std::nullopt;
    if (!rid) return;
    name = a.NameOf(*rid);
    if (name) {
      domain = ComputerName();
    } else if (auto user = a.DirectoryUserByRid(*rid)) {
      name = user->name;
      domain = user->domain;
    }
  });
  if (rc != ERROR_SUCCESS) return FailWith(rc);
  if (!name) return FailWith(ERROR_NONE_MAPPED);
  if (!Fits(*name, Name, cchName) || !Fits(domain, ReferencedDomainName, cchReferencedDomainName)) {
    *cchName = static_cast<DWORD>(name->size() + 1);
    *cchReferencedDomainName = static_cast<DWORD>(domain.size() + 1);
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(Name, name->c_str(), name->size() + 1);
  std::memcpy(ReferencedDomainName, domain.c_str(), domain.size() + 1);
  *cchName = static_cast<DWORD>(name->size());
  *cchReferencedDomainName = static_cast<DWORD>(domain.size());
  *peUse = SidTypeUser;
  return TRUE;
}

std::vector<BYTE> GetTokenUserSid(HANDLE hToken) { return TokenUserSid(hToken); }

DWORD AddAccount(std::string_view name, std::string_view password) {
  if (!ValidName(name)) return ERROR_INVALID_ACCOUNT_NAME;
  if (password.empty()) return ERROR_INVALID_PARAMETER;
  std::string verifier = detail::MakeVerifier(password);  // outside the lock: it is slow
  return AccountCall(true, [&](AccountStore& a, SqliteStore& store) {
    if (a.FindByName(name)) throw Win32Failure(ERROR_USER_EXISTS);
    std::int64_t version = NextVersion(store);
    std::int64_t rid = TakeRid(store);
    store
        .Prepare(
            "INSERT INTO accounts(rid, name, verifier, enabled, password_version) "
            "VALUES (?, ?, ?, 1, ?)")
        .Bind(1, rid)
        .Bind(2, name)
        .Bind(3, verifier)
        .Bind(4, version)
        .Run();
  });
}

DWORD SetAccountPassword(std::string_view name, std::string_view password) {
  if (!ValidName(name)) return ERROR_NO_SUCH_USER;
  if (password.empty()) return ERROR_INVALID_PARAMETER;
  std::string verifier = detail::MakeVerifier(password);
  return AccountCall(true, [&](AccountStore&, SqliteStore& store) {
    std::int64_t version = NextVersion(store);
    store.Prepare("UPDATE accounts SET verifier = ?, password_version = ? WHERE name = ?")
        .Bind(1, verifier)
        .Bind(2, version)
        .Bind(3, name)
        .Run();
    if (store.Changes() == 0) throw Win32Failure(ERROR_NO_SUCH_USER);
  });
}

DWORD SetAccountEnabled(std::string_view name, bool enabled) {
  return AccountCall(true, [&](AccountStore&, SqliteStore& store) {
    std::int64_t version = NextVersion(store);
    store.Prepare("UPDATE accounts SET enabled = ?, password_version = ? WHERE name = ?")
        .Bind(1, enabled ? 1 : 0)
        .Bind(2, version)
        .Bind(3, name)
        .Run();
    if (store.Changes() == 0) throw Win32Failure(ERROR_NO_SUCH_USER);
  });
}

DWORD RemoveAccount(std::string_view name) {
  return AccountCall(true, [&](AccountStore& a, SqliteStore& store) {
    NextVersion(store);
    auto account = a.FindByName(name);
    if (!account) throw Win32Failure(ERROR_NO_SUCH_USER);
    store.Prepare("DELETE FROM logon_failures WHERE rid = ?").Bind(1, account->rid).Run();
    store.Prepare("DELETE FROM accounts WHERE rid = ?").Bind(1, account->rid).Run();
  });
}

DWORD UnlockAccount(std::string_view name) {
  return AccountCall(true, [&](AccountStore& a, SqliteStore& store) {
    std::int64_t rid;
    if (auto account = a.FindByName(name)) {
      rid = account->rid;
    } else if (auto user = a.FindDirectoryUser(name)) {
      rid = user->rid;
    } else {
      throw Win32Failure(ERROR_NO_SUCH_USER);
    }
    store.Prepare("DELETE FROM logon_failures WHERE rid = ?").Bind(1, rid).Run();
  });
}

DWORD GetLockoutPolicy(LockoutPolicy* policy) {
  if (!policy) return ERROR_INVALID_PARAMETER;
  return AccountCall(false, [&](AccountStore& a, SqliteStore&) { *policy = a.Policy(); });
}

DWORD SetLockoutPolicy(const LockoutPolicy& policy) {
  if (policy.threshold > kMaxLockoutThreshold || policy.duration > kMaxLockoutSeconds ||
      policy.window == 0 || policy.window > kMaxLockoutSeconds ||
      (policy.duration != 0 && policy.window > policy.duration)) {
    return ERROR_INVALID_PARAMETER;
  }
  return AccountCall(true, [&](AccountStore&, SqliteStore& store) {
    store
        .Prepare(
            "INSERT OR REPLACE INTO lockout_policy(id, threshold, duration, window) VALUES (1, ?, "
            "?, ?)")
        .Bind(1, policy.threshold)
        .Bind(2, policy.duration)
        .Bind(3, policy.window)
        .Run();
  });
}

DWORD ListAccounts(std::vector<AccountInfo>* accounts) {
  if (!accounts) return ERROR_INVALID_PARAMETER;
  accounts->clear();
  std::string domain = ComputerName();
  return AccountCall(false, [&](AccountStore& a, SqliteStore& store) {
    auto machine = a.Machine();
    if (!machine) return;
    bool locking = a.Policy().threshold > 0;
    std::int64_t now = UnixTimeNow();
    // The local accounts, then the directory's users that have logged on here.
    auto& query = store.Prepare(
        "SELECT a.rid, a.name, a.enabled, f.count, f.last, f.locked_until, NULL, 0 FROM accounts "
        "a LEFT JOIN logon_failures f ON f.rid = a.rid "
        "UNION ALL SELECT d.rid, d.name, 1, f.count, f.last, f.locked_until, d.domain, 1 "
        "FROM directory_accounts d LEFT JOIN logon_failures f ON f.rid = d.rid "
        "ORDER BY 8, 2 COLLATE NOCASE");
    StatementScope scope(query);
    while (query.Step()) {
      AccountInfo& info = accounts->emplace_back();
      info.name = query.Text(1);
      info.from_directory = !query.IsNull(6);
      info.domain = info.from_directory ? query.Text(6) : domain;
      info.sid = MakeSid(*machine, static_cast<DWORD>(query.Int(0)));
      info.enabled = query.Int(2) != 0;
      FailureRow failures{query.Int(3), query.Int(4), query.Int(5)};  // NULLs read as 0
      if (locking && Locked(failures, now)) info.locked_until = failures.locked_until;
    }
  });
}

bool IsDomainAccountSid(const std::vector<BYTE>& sid) {
  if (sid.size() < 8 || !IsValidSid(sid.data()) || GetLengthSid(sid.data()) != sid.size()) {
    return false;
  }
  bool found = false;
  DWORD rc = AccountCall(false, [&](AccountStore& a, SqliteStore&) {
    auto machine = a.Machine();
    auto rid = machine ? MachineRid(sid.data(), *machine) : std::nullopt;
    found = rid && a.DirectoryUserByRid(*rid);
  });
  return rc == ERROR_SUCCESS && found;
}

namespace detail {

std::optional<std::string> ReadDomainSecret() {
  std::optional<std::string> secret;
  DWORD rc = AccountCall(false, [&](AccountStore&, SqliteStore& store) {
    auto& query = store.Prepare("SELECT password FROM domain_secret WHERE id = 1");
    StatementScope scope(query);
    if (query.Step()) secret = query.Text(0);
  });
  return rc == ERROR_SUCCESS ? std::move(secret) : std::nullopt;
}

DWORD WriteDomainSecret(std::optional<std::string_view> password) {
  return AccountCall(true, [&](AccountStore&, SqliteStore& store) {
    if (!password) {
      store.Prepare("DELETE FROM domain_secret").Run();
      return;
    }
    store.Prepare("INSERT OR REPLACE INTO domain_secret(id, password) VALUES (1, ?)")
        .Bind(1, *password)
        .Run();
  });
}

DWORD MapDomainAccount(std::string_view identity, std::string_view name, std::string_view dn,
                       std::string_view domain, std::vector<BYTE>* sid) {
  std::int64_t rid = 0;
  MachineSid machine;
  DWORD rc = MapDirectoryUser(identity, name, dn, domain, &rid, &machine);
  if (rc == ERROR_SUCCESS) *sid = MakeSid(machine, static_cast<DWORD>(rid));
  return rc;
}

}  // namespace detail

}  // namespace orva::win32
