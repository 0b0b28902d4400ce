// The machine's accounts and logon: security identifiers, LogonUser, LookupAccountSid, and the
// administration calls behind orva-admin account.
//
// Accounts live in the machine folder's accounts.db (SQLite, WAL, owner-only). Each has a binary
// security identifier S-1-5-21-a-b-c-RID (a, b, c: random 32-bit values fixed when the machine's
// account database is first created; RIDs from 1000 up, never reused), a name (unique without
// regard to ASCII case, case-preserving), the machine's domain (ComputerName()), an Argon2id
// verifier of the password (never the password), an enabled flag and a password version that
// every password change, disable, enable and removal replaces with a new machine-wide number.
//
// LogonUser verifies with Argon2id (19 MiB, 2 passes) in one of a few verification slots (about
// one per core; see password_verifier.h). A successful logon is remembered for
// a short time in this process's memory only, as an HMAC-SHA-256 of the password under a random
// per-process key with the account's password version, so the next logon of the same account
// with the same password skips Argon2id. The lifetime is the registry value
// HKLM\SYSTEM\CurrentControlSet\Control\Lsa "LogonCacheSeconds" (REG_DWORD, default 120, 0 turns
// the cache off), read at every logon. The password version is read from the database at every
// logon, so a change made by any process takes effect at once. Failures are never remembered.
// What a call reads of accounts.db (rows, policy, failure counts) is kept in memory only while
// the file's data version shows no commit since (see SqliteStore::DataVersion), so that a
// repeated logon costs no SQLite call and a change by any process still counts at the next one.
//
// The machine's account lockout policy (Windows' USER_MODALS_INFO_3, in accounts.db): a wrong
// password counts as a failed logon of its account when the failure before it is less than the
// reset window ago (else the count starts at 1); at the threshold the account is locked for the
// lockout duration (0: until UnlockAccount), and LogonUser refuses it with
// ERROR_ACCOUNT_LOCKED_OUT whatever the password, also one the cache holds, at the cost of a
// check. A success ends the count. Counts and locks are in the database, so logons in every
// process count together. Threshold 0 turns the policy off; by default an account is locked for
// 15 minutes after 100 failures in a row.
//
// Every function is thread-safe and safe to use from several processes at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/sync.h"
#include "win32/types.h"

namespace orva::win32 {

// The accounts' file in the machine folder.
inline constexpr const char* kAccountsFile = "accounts.db";

inline constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr DWORD LOGON32_LOGON_NETWORK = 3;
inline constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

inline constexpr DWORD ERROR_INVALID_ACCOUNT_NAME = 1315;
inline constexpr DWORD ERROR_USER_EXISTS = 1316;
inline constexpr DWORD ERROR_NO_SUCH_USER = 1317;
inline constexpr DWORD ERROR_LOGON_FAILURE = 1326;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_ACCOUNT_LOCKED_OUT = 1909;

enum SID_NAME_USE : int { SidTypeUser = 1 };

// Binary security identifiers, laid out as on Windows: revision 1, the sub-authority count, the
// 6-byte identifier authority (big-endian), then the sub-authorities (little-endian DWORDs).
inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

BOOL IsValidSid(const void* pSid);
// The size in bytes of a valid identifier (8 + 4 per sub-authority); 0 for an invalid one.
DWORD GetLengthSid(const void* pSid);
// The text form "S-1-5-21-a-b-c-RID" of a valid identifier (as ConvertSidToStringSid); "" for
// an invalid one. The authority is decimal below 2^32 and 0x-hexadecimal above, as on Windows.
std::string SidToText(const void* pSid);
// The binary form of a text identifier (as ConvertStringSidToSid, without the well-known
// abbreviations); nullopt when the text is not one.
std::optional<std::vector<BYTE>> SidFromText(std::string_view text);

// The computer name: the host name's first label in upper case, the domain of every account.
// Read once per process, as Windows takes a new computer name only at the next start.
std::string ComputerName();

// Logs an account on. lpszDomain is null, "", "." or the computer name (any case); dwLogonType
// LOGON32_LOGON_INTERACTIVE or LOGON32_LOGON_NETWORK; dwLogonProvider LOGON32_PROVIDER_DEFAULT.
// A wrong password, an unknown account and a disabled one all fail alike, at the same cost, with
// ERROR_LOGON_FAILURE. On success *phToken is a token handle that CloseHandle releases.
BOOL LogonUser(LPCSTR lpszUsername, LPCSTR lpszDomain, LPCSTR lpszPassword, DWORD dwLogonType,
               DWORD dwLogonProvider, HANDLE* phToken);

// The account of an identifier, with Win32 semantics: lpSystemName must be null; when either
// buffer is short (or null) both sizes get the characters needed including the NUL and the call
// fails with ERROR_INSUFFICIENT_BUFFER; an identifier of no account fails with ERROR_NONE_MAPPED.
// On success the sizes are the lengths without the NUL and *peUse is SidTypeUser.
BOOL LookupAccountSid(LPCSTR lpSystemName, const void* Sid, LPSTR Name, LPDWORD cchName,
                      LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, int* peUse);

// The binary identifier of a token's account (see token_handle.h); empty for other handles.
std::vector<BYTE> GetTokenUserSid(HANDLE hToken);

// --- Administration (orva-admin account). Each returns ERROR_SUCCESS or a Win32 code:
// ERROR_INVALID_ACCOUNT_NAME (empty, longer than 20 characters, or with one of "/\[]:;|=,+*?<>@
// or a control character), ERROR_USER_EXISTS, ERROR_NO_SUCH_USER, ERROR_INVALID_PARAMETER (an
// empty password), ERROR_ACCESS_DENIED (a database this process may not write), or a store error.

struct AccountInfo {
  std::string name;
  std::string domain;
  std::vector<BYTE> sid;
  bool enabled = true;
  bool from_directory = false;  // a directory user mapped at a logon (domain.h)
  // While the account is locked out: UTC seconds since 1970 when the lock ends, or
  // kLockedUntilUnlocked; 0 when it is not locked.
  std::int64_t locked_until = 0;
};
inline constexpr std::int64_t kLockedUntilUnlocked = -1;

// The lockout policy, all times in seconds (as USER_MODALS_INFO_3's lockout fields).
struct LockoutPolicy {
  DWORD threshold = 100;  // failed logons in a row that lock an account; 0 never locks
  DWORD duration = 900;   // how long a lock lasts; 0 until UnlockAccount
  DWORD window = 900;     // how long after a failure the next one still counts in the row
};

DWORD AddAccount(std::string_view name, std::string_view password);
DWORD SetAccountPassword(std::string_view name, std::string_view password);
DWORD SetAccountEnabled(std::string_view name, bool enabled);
DWORD RemoveAccount(std::string_view name);
// The accounts by name (no verifiers), then the directory users that have logged on, by name.
DWORD ListAccounts(std::vector<AccountInfo>* accounts);
// Ends an account's (or a directory user's) lock and its count of failures.
DWORD UnlockAccount(std::string_view name);
DWORD GetLockoutPolicy(LockoutPolicy* policy);
// ERROR_INVALID_PARAMETER for a threshold above 999, a duration or window above 99999 minutes, a
// window of 0, or a window longer than a duration that is not 0 (as Windows refuses them).
DWORD SetLockoutPolicy(const LockoutPolicy& policy);

}  // namespace orva::win32
