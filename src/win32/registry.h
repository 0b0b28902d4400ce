// The registry: keys and typed values under the roots HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER,
// kept in one hive database in the machine folder (registry.db, SQLite in WAL mode).
//
// The calls carry the Win32 names, arguments and return codes. What differs from Windows, and why:
// - Only the two roots above exist; any other predefined key is ERROR_INVALID_HANDLE.
// - Keys carry no security descriptors. A handle does only what its access mask allows
//   (ERROR_ACCESS_DENIED otherwise), and a hive file that this process may not write, or whose
//   write permission bits are all cleared, is opened read-only: keys still open with any mask so
//   that readers keep working, and every change returns ERROR_ACCESS_DENIED.
// - Names are 8-bit text, case-insensitive (ASCII letters) and case-preserving; paths use "\".
// - Subkeys enumerate in name order, values in the order they were first set.
//
// Every call is one transaction, so several threads and processes may use the hive at once;
// RegistryTransaction groups several calls of one thread into one transaction. The keys found and
// values read are kept in this process's memory while the hive's data version shows no commit
// since (see SqliteStore::DataVersion): settings read at every request cost no SQLite call, and a
// change committed by any process shows at the very next call.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "common/unique_handle.h"
#include "win32/types.h"

namespace orva::win32 {

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003});

// Value types.
// The hive's file in the machine folder.
inline constexpr const char* kRegistryFile = "registry.db";

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr REGSAM STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr REGSAM STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr REGSAM KEY_READ =
    STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;  // 0x20019
inline constexpr REGSAM KEY_WRITE =
    STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;  // 0x20006
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

// RegCreateKeyEx options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct SECURITY_ATTRIBUTES;
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegCreateKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                    REGSAM samDesired, SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                    LPDWORD lpdwDisposition);
LONG RegCloseKey(HKEY hKey);

// An open key, closed with its owner: pass Out() to the call that opens it.
using KeyHandle =
    common::UniqueHandle<common::NullHandleTraits<HKEY, RegCloseKey, LONG{ERROR_SUCCESS}>>;

// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some, as on Windows).
LONG RegDeleteKey(HKEY hKey, LPCSTR lpSubKey);
LONG RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                     LPBYTE lpData, LPDWORD lpcbData);
LONG RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                   DWORD cbData);
LONG RegDeleteValue(HKEY hKey, LPCSTR lpValueName);
LONG RegEnumKeyEx(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                  LPSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
LONG RegEnumValue(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                  LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LONG RegQueryInfoKey(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                     LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                     LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                     LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);

// Groups the registry calls that this thread makes while the object lives into one transaction
// of the hive (not a Windows call: Windows has transacted registry calls of its own, this is the
// simpler form the admin tool needs to import a file all or nothing). Other threads' calls wait
// until it ends. Commit makes the changes durable; destruction without Commit rolls them back.
// When the transaction cannot begin (a read-only hive, a time-out), every call of the thread
// fails with that error while the object lives, and Commit returns it. A transaction begun
// inside another belongs to the outer one.
class RegistryTransaction {
 public:
  RegistryTransaction();
  ~RegistryTransaction();
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;

  // Returns ERROR_SUCCESS, or the error that kept the changes from being stored.
  LONG Commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orva::win32
