// An open registry key: owns its handle (closed with RegCloseKey) and knows its full name, so
// that every failure names the key. Failures throw RegError.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/reg_key_name.h"
#include "admin/reg_value.h"
#include "win32/registry.h"

namespace orva::admin {

class RegKey {
 public:
  // Throws RegError (reg.exe's "unable to find" headline when the key is missing).
  static RegKey Open(const KeyName& name, win32::REGSAM access);
  static std::optional<RegKey> OpenIfExists(const KeyName& name, win32::REGSAM access);
  // Opens the key, creating it and the keys along its path when they are missing.
  static RegKey Create(const KeyName& name, win32::REGSAM access);

  const KeyName& name() const { return name_; }

  // In the hive's order: subkeys by name, values in the order they were first set.
  std::vector<std::string> SubkeyNames() const;
  std::vector<RegValue> Values() const;
  std::optional<RegValue> FindValue(const std::string& value_name) const;
  void SetValue(const RegValue& value) const;
  // False when there is no such value.
  bool DeleteValue(const std::string& value_name) const;

 private:
  RegKey(win32::KeyHandle handle, KeyName name)
      : handle_(std::move(handle)), name_(std::move(name)) {}

  // A close that fails leaves nothing to do: the handle is gone either way.
  win32::KeyHandle handle_;
  KeyName name_;
};

// Deletes the key with every key below it (RegDeleteKey removes only keys without subkeys).
// False when the key does not exist. Not atomic by itself: callers that need all or nothing run
// it inside a RegistryTransaction.
bool DeleteKeyTree(const KeyName& name);

}  // namespace orva::admin
