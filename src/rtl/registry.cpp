/*
 * Wraps the registry calls in an object with a root key and one open current key. Value methods
 * and enumerations work on the current key, so a key has to be opened first; key methods also take
 * names that count from the root. Opening and deleting report failure by their result, while
 * creating a key and transferring data throw ERegistryException. Typed reads and writes all pass
 * through GetData and PutData, which translate between the registry's types and TRegDataType.
 */
#include "rtl/registry.h"

#include <fmt/format.h>

#include <cstring>

#include "rtl/exceptions.h"

namespace orva::rtl {

using namespace win32;

namespace {

constexpr const char* kInvalidType = "Invalid data type for '{}'";
constexpr const char* kGetDataFailed = "Failed to get data for '{}'";
constexpr const char* kSetDataFailed = "Failed to set data for '{}'";

// Types beyond these four, REG_MULTI_SZ for one, become rdUnknown. RegDataToDataType cannot bring
// them back: it answers REG_NONE.
TRegDataType DataTypeToRegData(DWORD type) {
  switch (type) {
    case REG_SZ:
      return TRegDataType::rdString;
    case REG_EXPAND_SZ:
      return TRegDataType::rdExpandString;
    case REG_DWORD:
      return TRegDataType::rdInteger;
    case REG_BINARY:
      return TRegDataType::rdBinary;
    default:
      return TRegDataType::rdUnknown;
  }
}

DWORD RegDataToDataType(TRegDataType type) {
  switch (type) {
    case TRegDataType::rdString:
      return REG_SZ;
    case TRegDataType::rdExpandString:
      return REG_EXPAND_SZ;
    case TRegDataType::rdInteger:
      return REG_DWORD;
    case TRegDataType::rdBinary:
      return REG_BINARY;
    default:
      return REG_NONE;
  }
}

[[noreturn]] void ReadError(const std::string& name) {
  throw ERegistryException(fmt::format(kInvalidType, name));
}

}  // namespace

TRegistry::TRegistry() : TRegistry(KEY_ALL_ACCESS) {}

// Starts at HKEY_CURRENT_USER, so machine-wide settings need SetRootKey before OpenKey.
TRegistry::TRegistry(REGSAM access) : root_key_(HKEY_CURRENT_USER), access_(access) {}

TRegistry::~TRegistry() { CloseKey(); }

void TRegistry::SetRootKey(HKEY root) {
  // The same root keeps the current key open; a new one closes it, because its path counted from
  // the old root.
  if (root_key_ == root) return;
  CloseKey();
  root_key_ = root;
}

void TRegistry::CloseKey() {
  // The check makes a second CloseKey harmless, which the destructor and ChangeKey rely on.
  if (current_key_) {
    // Every change is durable when its call returns, so lazy and immediate writes close alike.
    RegCloseKey(current_key_);
    current_key_ = nullptr;
    current_path_.clear();
  }
}

// A relative name counts from the current key, or from the root while no key is open.
HKEY TRegistry::GetBaseKey(bool relative) const {
  return current_key_ == nullptr || !relative ? root_key_ : current_key_;
}

// Takes over key, which a later CloseKey closes. path must not refer to current_path_ itself,
// since CloseKey clears that before the assignment.
void TRegistry::ChangeKey(HKEY key, const std::string& path) {
  CloseKey();
  current_key_ = key;
  current_path_ = path;
}

// The caller must close the returned handle; null means the key could not be opened. The rights
// come from access_, which KeyExists changes for that purpose.
HKEY TRegistry::GetKey(const std::string& key) {
  bool relative = IsRelative(key);
  std::string path = relative ? key : key.substr(1);
  HKEY result = nullptr;
  if (RegOpenKeyEx(GetBaseKey(relative), path.c_str(), 0, access_, &result) != ERROR_SUCCESS) {
    return nullptr;
  }
  return result;
}

bool TRegistry::OpenKey(const std::string& key, bool can_create) {
  return OpenKeyWithAccess(key, can_create, access_);
}

bool TRegistry::OpenKeyWithAccess(const std::string& key, bool can_create, REGSAM access) {
  bool relative = IsRelative(key);
  std::string path = relative ? key : key.substr(1);
  HKEY opened = nullptr;
  LONG rc;
  // An empty path names the base key itself, which is there already and is only opened.
  // RegCreateKeyEx also opens a key that exists, so can_create does not insist on a new one.
  if (!can_create || path.empty()) {
    rc = RegOpenKeyEx(GetBaseKey(relative), path.c_str(), 0, access, &opened);
  } else {
    DWORD disposition;
    rc = RegCreateKeyEx(GetBaseKey(relative), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        access, nullptr, &opened, &disposition);
  }
  // Nothing has been changed yet, so after a failure the former key is still the current one.
  if (rc != ERROR_SUCCESS) return false;
  // Joined before ChangeKey clears the old path: with "A" open, opening "B" gives "A\B".
  if (current_key_ && relative) path = current_path_ + "\\" + path;
  ChangeKey(opened, path);
  return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
  return OpenKeyWithAccess(key, false, KEY_READ);
}

bool TRegistry::CreateKey(const std::string& key) {
  bool relative = IsRelative(key);
  std::string path = relative ? key : key.substr(1);
  HKEY created = nullptr;
  DWORD disposition;
  // An existing key counts as success. The handle is closed again below and the current key stays
  // as it was; a failure throws, so false is never returned.
  if (RegCreateKeyEx(GetBaseKey(relative), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                     KEY_ALL_ACCESS, nullptr, &created, &disposition) != ERROR_SUCCESS) {
    throw ERegistryException(fmt::format("Failed to create key {}", key));
  }
  RegCloseKey(created);
  return true;
}

bool TRegistry::DeleteKey(const std::string& key) {
  bool relative = IsRelative(key);
  std::string path = relative ? key : key.substr(1);
  HKEY old_key = current_key_;
  HKEY doomed = GetKey(key);
  if (doomed) {
    // Windows deletes only keys without subkeys: remove the subtree from the leaves up, with the
    // doomed key as the base of the relative names.
    SetCurrentKey(doomed);
    // All names are collected before the first deletion, since deleting during the enumeration
    // would shift the indexes.
    std::vector<std::string> names = GetKeyNames();
    // Results are not looked at here: a subkey that survives makes the final RegDeleteKey fail,
    // and the caller gets false.
    for (auto it = names.rbegin(); it != names.rend(); ++it) DeleteKey(*it);
    // The caller's key has to be current again before GetBaseKey below resolves the relative path.
    SetCurrentKey(old_key);
    RegCloseKey(doomed);
  }
  return RegDeleteKey(GetBaseKey(relative), path.c_str()) == ERROR_SUCCESS;
}

bool TRegistry::DeleteValue(const std::string& name) {
  return RegDeleteValue(current_key_, name.c_str()) == ERROR_SUCCESS;
}

bool TRegistry::KeyExists(const std::string& key) {
  REGSAM saved = access_;
  // GetKey takes its rights from access_, so they are narrowed for this one call. A key that may
  // only be read is thus found even if the object asks for full access.
  access_ = STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;
  HKEY probe = GetKey(key);
  access_ = saved;
  if (probe) RegCloseKey(probe);
  return probe != nullptr;
}

bool TRegistry::ValueExists(const std::string& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info);
}

bool TRegistry::HasSubKeys() {
  DWORD subkeys = 0;
  return RegQueryInfoKey(current_key_, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
         subkeys > 0;
}

std::vector<std::string> TRegistry::GetKeyNames() {
  std::vector<std::string> names;
  DWORD count = 0, longest = 0;
  if (RegQueryInfoKey(current_key_, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return names;
  }
  // The longest length comes without the closing NUL, hence one more byte.
  std::string buffer(longest + 1, '\0');
  for (DWORD i = 0; i < count; ++i) {
    // Set anew in each round, because the call replaces the room it is given with the length of
    // the name. An entry that cannot be read is skipped, so fewer than count names may come back.
    DWORD size = longest + 1;
    if (RegEnumKeyEx(current_key_, i, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr) ==
        ERROR_SUCCESS) {
      names.emplace_back(buffer.data(), size);
    }
  }
  return names;
}

std::vector<std::string> TRegistry::GetValueNames() {
  std::vector<std::string> names;
  DWORD count = 0, longest = 0;
  if (RegQueryInfoKey(current_key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                      &longest, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return names;
  }
  std::string buffer(longest + 1, '\0');
  for (DWORD i = 0; i < count; ++i) {
    // In and out as in GetKeyNames: with a longest name of 5 the room is 6, and a name of 3 comes
    // back as size 3.
    DWORD size = longest + 1;
    if (RegEnumValue(current_key_, i, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr) ==
        ERROR_SUCCESS) {
      names.emplace_back(buffer.data(), size);
    }
  }
  return names;
}

bool TRegistry::GetDataInfo(const std::string& name, TRegDataInfo& info) {
  DWORD type = REG_NONE, size = 0;
  info = {};
  // Without a buffer the call reports only type and size. info was reset first, so a failure
  // leaves no old contents in it.
  if (RegQueryValueEx(current_key_, name.c_str(), nullptr, &type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  info.RegData = DataTypeToRegData(type);
  info.DataSize = static_cast<int>(size);
  return true;
}

// -1 tells a missing value from an empty one, whose size is 0.
int TRegistry::GetDataSize(const std::string& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.DataSize : -1;
}

TRegDataType TRegistry::GetDataType(const std::string& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.RegData : TRegDataType::rdUnknown;
}

int TRegistry::GetData(const std::string& name, void* buffer, DWORD size, TRegDataType& type) {
  DWORD stored_type = REG_NONE;
  // size goes in as the room in buffer and comes out as the bytes stored. A buffer that is too
  // small fails like a missing value and throws.
  if (RegQueryValueEx(current_key_, name.c_str(), nullptr, &stored_type,
                      static_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS) {
    throw ERegistryException(fmt::format(kGetDataFailed, name));
  }
  type = DataTypeToRegData(stored_type);
  return static_cast<int>(size);
}

void TRegistry::PutData(const std::string& name, const void* buffer, DWORD size,
                        TRegDataType type) {
  LONG rc = RegSetValueEx(current_key_, name.c_str(), 0, RegDataToDataType(type),
                          static_cast<const BYTE*>(buffer), size);
  // Carries the Win32 code, so the caller can learn the cause from ErrorCode.
  if (rc != ERROR_SUCCESS) throw ERegistryException(fmt::format(kSetDataFailed, name), rc);
}

std::string TRegistry::ReadString(const std::string& name) {
  int size = GetDataSize(name);
  // A missing value and one without data both give an empty string; only data of another type
  // throws.
  if (size <= 0) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  TRegDataType type;
  GetData(name, result.data(), static_cast<DWORD>(size), type);
  if (type != TRegDataType::rdString && type != TRegDataType::rdExpandString) ReadError(name);
  // The stored size usually counts the closing NUL: "abc" has size 4 and is cut to 3 characters
  // here. Text behind an earlier NUL is dropped too.
  result.resize(std::strlen(result.c_str()));
  return result;
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
  std::int32_t result = 0;
  TRegDataType type;
  // Unlike ReadString this throws for a missing value. One longer than four bytes already fails
  // here, before its type is checked.
  GetData(name, &result, sizeof result, type);
  if (type != TRegDataType::rdInteger) ReadError(name);
  return result;
}

bool TRegistry::ReadBool(const std::string& name) { return ReadInteger(name) != 0; }

int TRegistry::ReadBinaryData(const std::string& name, void* buffer, int size) {
  TRegDataInfo info;
  // A missing value gives 0 and leaves buffer untouched.
  if (!GetDataInfo(name, info)) return 0;
  // rdUnknown is let through, so types without a counterpart in TRegDataType can be read as raw
  // bytes.
  if (info.RegData != TRegDataType::rdBinary && info.RegData != TRegDataType::rdUnknown) {
    ReadError(name);
  }
  if (info.DataSize > size) throw ERegistryException(fmt::format(kGetDataFailed, name));
  TRegDataType type;
  return GetData(name, buffer, static_cast<DWORD>(info.DataSize), type);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  // One byte more than the text stores the closing NUL, so "abc" takes 4 bytes; ReadString takes
  // it off again.
  PutData(name, value.c_str(), static_cast<DWORD>(value.size() + 1), TRegDataType::rdString);
}

void TRegistry::WriteExpandString(const std::string& name, const std::string& value) {
  PutData(name, value.c_str(), static_cast<DWORD>(value.size() + 1), TRegDataType::rdExpandString);
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  PutData(name, &value, sizeof value, TRegDataType::rdInteger);
}

void TRegistry::WriteBool(const std::string& name, bool value) {
  // Stored as an integer of 1 or 0, though ReadBool takes any other nonzero number for true as
  // well.
  WriteInteger(name, value ? 1 : 0);
}

void TRegistry::WriteBinaryData(const std::string& name, const void* buffer, int size) {
  PutData(name, buffer, static_cast<DWORD>(size), TRegDataType::rdBinary);
}

}  // namespace orva::rtl
