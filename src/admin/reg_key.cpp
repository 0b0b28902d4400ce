/*
 * Wraps the registry calls so that each status code becomes a plain result, an empty optional or
 * false for something absent, or a thrown RegistryFailure whose text names the key. A RegKey is
 * opened or created first and then carries the handle for every later read and write. Reads that
 * meet a short buffer enlarge it and ask again. Deleting a tree works by name instead, opening
 * each key just long enough to list its children.
 */
#include "admin/reg_key.h"

#include <fmt/format.h>

#include <algorithm>

#include "admin/reg_error.h"
#include "admin/reg_messages.h"
#include "admin/reg_value_text.h"

namespace orva::admin {
namespace {

using win32::DWORD;
using win32::LONG;

// The registry calls report their status as a LONG; converting it here lets the comparisons and
// errors below share one unsigned type.
DWORD Code(LONG rc) { return static_cast<DWORD>(rc); }

// Buffers start at these sizes and double whenever the hive answers ERROR_MORE_DATA, since a
// value may grow between the size query and the read.
constexpr DWORD kFirstNameSize = 256;
constexpr DWORD kFirstDataSize = 1024;

}  // namespace

RegKey RegKey::Open(const KeyName& name, win32::REGSAM access) {
  win32::KeyHandle handle;
  DWORD rc = Code(win32::RegOpenKeyEx(name.root, name.path.c_str(), 0, access, handle.Out()));
  if (rc != win32::ERROR_SUCCESS)
    throw RegistryFailure(rc, fmt::format(reg_text::kOpenKey, name.FullName()));
  return RegKey(std::move(handle), name);
}

std::optional<RegKey> RegKey::OpenIfExists(const KeyName& name, win32::REGSAM access) {
  win32::KeyHandle handle;
  DWORD rc = Code(win32::RegOpenKeyEx(name.root, name.path.c_str(), 0, access, handle.Out()));
  // Only a missing key becomes nullopt. A key that exists but cannot be opened, for example for
  // lack of rights, still throws, so callers cannot mistake it for an absent one.
  if (rc == win32::ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != win32::ERROR_SUCCESS)
    throw RegistryFailure(rc, fmt::format(reg_text::kOpenKey, name.FullName()));
  return RegKey(std::move(handle), name);
}

RegKey RegKey::Create(const KeyName& name, win32::REGSAM access) {
  win32::KeyHandle handle;
  // The last argument, which would tell a new key from an existing one, is null: callers get the
  // same open key either way.
  DWORD rc = Code(win32::RegCreateKeyEx(name.root, name.path.c_str(), 0, nullptr,
                                        win32::REG_OPTION_NON_VOLATILE, access, nullptr,
                                        handle.Out(), nullptr));
  if (rc != win32::ERROR_SUCCESS)
    throw RegistryFailure(rc, fmt::format(reg_text::kCreateKey, name.FullName()));
  return RegKey(std::move(handle), name);
}

std::vector<std::string> RegKey::SubkeyNames() const {
  std::vector<std::string> names;
  std::vector<char> buffer(kFirstNameSize);
  // The index moves on only after a name was stored, so the retry after ERROR_MORE_DATA asks for
  // the same subkey again and none is skipped.
  for (DWORD index = 0;;) {
    // The call reads size as the buffer's capacity and overwrites it with the name's length, so it
    // must be set afresh on each pass.
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD rc = Code(win32::RegEnumKeyEx(handle_.get(), index, buffer.data(), &size, nullptr,
                                        nullptr, nullptr, nullptr));
    if (rc == win32::ERROR_NO_MORE_ITEMS) return names;
    if (rc == win32::ERROR_MORE_DATA) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != win32::ERROR_SUCCESS)
      throw RegistryFailure(rc, fmt::format(reg_text::kListKey, name_.FullName()));
    names.emplace_back(buffer.data(), size);
    ++index;
  }
}

std::vector<RegValue> RegKey::Values() const {
  std::vector<RegValue> values;
  std::vector<char> name(kFirstNameSize);
  std::vector<win32::BYTE> data(kFirstDataSize);
  for (DWORD index = 0;;) {
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    DWORD rc = Code(win32::RegEnumValue(handle_.get(), index, name.data(), &name_size, nullptr,
                                        &type, data.data(), &data_size));
    if (rc == win32::ERROR_NO_MORE_ITEMS) return values;
    if (rc == win32::ERROR_MORE_DATA) {
      // Either buffer may be the short one.
      name.resize(name.size() * 2);
      // When the call reports the size it needs, one step is enough: a value of 5000 bytes takes
      // the buffer from 1024 to 5000, not to 2048.
      data.resize(std::max<std::size_t>(data.size() * 2, data_size));
      continue;
    }
    if (rc != win32::ERROR_SUCCESS)
      throw RegistryFailure(rc, fmt::format(reg_text::kListKey, name_.FullName()));
    values.push_back(
        {std::string(name.data(), name_size), type, {data.begin(), data.begin() + data_size}});
    ++index;
  }
}

std::optional<RegValue> RegKey::FindValue(const std::string& value_name) const {
  // The first pass has no buffer and only learns the size. For a value of 4 bytes it succeeds with
  // size 4, the buffer grows to 4 and the second pass reads the data. A value without data returns
  // on the first pass, since 0 is not less than 0.
  RegValue value{value_name, win32::REG_NONE, {}};
  DWORD size = 0;
  while (true) {
    DWORD rc =
        Code(win32::RegQueryValueEx(handle_.get(), value_name.c_str(), nullptr, &value.type,
                                    value.data.empty() ? nullptr : value.data.data(), &size));
    if (rc == win32::ERROR_FILE_NOT_FOUND) return std::nullopt;
    // ERROR_MORE_DATA: the value grew since the size was asked for; size is its new size.
    bool need_buffer =
        rc == win32::ERROR_MORE_DATA || (rc == win32::ERROR_SUCCESS && value.data.size() < size);
    if (need_buffer) {
      value.data.resize(size);
      continue;
    }
    if (rc != win32::ERROR_SUCCESS) {
      throw RegistryFailure(
          rc, fmt::format(reg_text::kReadValue, ValueLabel(value_name), name_.FullName()));
    }
    // The value may have shrunk since its size was asked for; this cuts off the unused tail.
    value.data.resize(size);
    return value;
  }
}

void RegKey::SetValue(const RegValue& value) const {
  DWORD rc = Code(win32::RegSetValueEx(handle_.get(), value.name.c_str(), 0, value.type,
                                       value.data.data(), static_cast<DWORD>(value.data.size())));
  if (rc != win32::ERROR_SUCCESS) {
    throw RegistryFailure(
        rc, fmt::format(reg_text::kSetValue, ValueLabel(value.name), name_.FullName()));
  }
}

bool RegKey::DeleteValue(const std::string& value_name) const {
  DWORD rc = Code(win32::RegDeleteValue(handle_.get(), value_name.c_str()));
  if (rc == win32::ERROR_FILE_NOT_FOUND) return false;
  if (rc != win32::ERROR_SUCCESS) {
    throw RegistryFailure(
        rc, fmt::format(reg_text::kDeleteValue, ValueLabel(value_name), name_.FullName()));
  }
  return true;
}

bool DeleteKeyTree(const KeyName& name) {
  // An empty path would open the root itself, and the recursion below would delete its subkeys one
  // after another.
  if (name.path.empty())
    throw RegistryFailure(win32::ERROR_ACCESS_DENIED,
                          fmt::format(reg_text::kDeleteRoot, name.root_name));
  std::vector<std::string> children;
  {
    // The block ends this key's handle before any deletion begins, so no handle stays open on the
    // way down the tree.
    std::optional<RegKey> key = RegKey::OpenIfExists(name, win32::KEY_READ);
    if (!key) return false;
    children =
        key->SubkeyNames();  // all of them first: deleting while enumerating shifts the indexes
  }
  // Children go first, each with its own subtree, so that this key has no subkeys left when
  // RegDeleteKey is called. A child that has vanished meanwhile returns false, which is ignored
  // because the goal is reached.
  for (const auto& child : children) DeleteKeyTree(name.Child(child));
  DWORD rc = Code(win32::RegDeleteKey(name.root, name.path.c_str()));
  if (rc != win32::ERROR_SUCCESS)
    throw RegistryFailure(rc, fmt::format(reg_text::kDeleteKey, name.FullName()));
  return true;
}

}  // namespace orva::admin
