// The class library's registry class: one root key, at most one open current key, and typed
// reads and writes of the current key's values.
//
// Paths that begin with "\" are taken from the root key, others from the current key when one is
// open. Plain reads raise ERegistryException: "Invalid data type for '%s'" when the stored type
// does not fit, "Failed to get data for '%s'" when the value cannot be read (also when it does not
// fit the reader's buffer); writes raise "Failed to set data for '%s'".
// An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/registry.h"

namespace orva::rtl {

enum class TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegDataInfo {
  TRegDataType RegData = TRegDataType::rdUnknown;
  int DataSize = 0;
};

class TRegistry {
 public:
  // Root HKEY_CURRENT_USER, access KEY_ALL_ACCESS, lazy write on.
  TRegistry();
  explicit TRegistry(win32::REGSAM access);
  virtual ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  win32::HKEY RootKey() const { return root_key_; }
  // Closes the current key and makes root the root key.
  void SetRootKey(win32::HKEY root);
  win32::HKEY CurrentKey() const { return current_key_; }
  const std::string& CurrentPath() const { return current_path_; }
  win32::REGSAM Access() const { return access_; }
  void SetAccess(win32::REGSAM access) { access_ = access; }
  bool LazyWrite() const { return lazy_write_; }
  void SetLazyWrite(bool lazy) { lazy_write_ = lazy; }

  void CloseKey();
  bool OpenKey(const std::string& key, bool can_create);
  bool OpenKeyReadOnly(const std::string& key);
  bool CreateKey(const std::string& key);
  // Deletes the key with all its subkeys.
  bool DeleteKey(const std::string& key);
  bool DeleteValue(const std::string& name);
  bool KeyExists(const std::string& key);
  bool ValueExists(const std::string& name);
  bool HasSubKeys();
  std::vector<std::string> GetKeyNames();
  std::vector<std::string> GetValueNames();
  bool GetDataInfo(const std::string& name, TRegDataInfo& info);
  // -1 when the value cannot be read.
  int GetDataSize(const std::string& name);
  TRegDataType GetDataType(const std::string& name);

  std::string ReadString(const std::string& name);
  std::int32_t ReadInteger(const std::string& name);
  bool ReadBool(const std::string& name);
  int ReadBinaryData(const std::string& name, void* buffer, int size);

  void WriteString(const std::string& name, const std::string& value);
  void WriteExpandString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, std::int32_t value);
  void WriteBool(const std::string& name, bool value);
  void WriteBinaryData(const std::string& name, const void* buffer, int size);

 protected:
  static bool IsRelative(const std::string& key) { return key.empty() || key[0] != '\\'; }
  win32::HKEY GetBaseKey(bool relative) const;
  // Makes key (already open) the current key under path, closing the previous one.
  void ChangeKey(win32::HKEY key, const std::string& path);
  // OpenKey with the given access mask instead of the object's own.
  bool OpenKeyWithAccess(const std::string& key, bool can_create, win32::REGSAM access);
  // Opens key with the object's access mask; null when it cannot be opened.
  win32::HKEY GetKey(const std::string& key);
  void SetCurrentKey(win32::HKEY key) { current_key_ = key; }
  int GetData(const std::string& name, void* buffer, win32::DWORD size, TRegDataType& type);
  void PutData(const std::string& name, const void* buffer, win32::DWORD size, TRegDataType type);

 private:
  win32::HKEY root_key_;
  win32::HKEY current_key_ = nullptr;
  std::string current_path_;
  win32::REGSAM access_;
  bool lazy_write_ = true;
};

// Closes a registry object's current key at the end of a scope, also when an error passes.
class CurrentKeyCloser {
 public:
  explicit CurrentKeyCloser(TRegistry& registry) : registry_(registry) {}
  ~CurrentKeyCloser() { registry_.CloseKey(); }
  CurrentKeyCloser(const CurrentKeyCloser&) = delete;
  CurrentKeyCloser& operator=(const CurrentKeyCloser&) = delete;

 private:
  TRegistry& registry_;
};

}  // namespace orva::rtl
