/*
 * Reads and writes typed settings under KeyPath, and repairs them on the way. A getter returns a
 * stored value of the right type; it deletes one of the wrong type and then, like for a missing
 * value, falls back to the default and stores it if WriteDefaults is set. The scalar setters share
 * WriteIfAllowed, which tolerates a lack of rights. String lists take their own path, with direct
 * registry calls and a block of NUL-terminated entries.
 */
#include "config/tarr_registry.h"

#include <cstring>
#include <functional>

#include "rtl/exceptions.h"

namespace orva::config {

using namespace win32;

namespace {

constexpr const char* kAssertSource = "TarrRegistry";

// Each non-empty entry with its NUL, then one more NUL.
std::string MultiStringBlock(const std::vector<std::string>& list) {
  std::string block;
  for (const auto& entry : list) {
    // An empty entry would add a lone NUL, which the reader takes for the end of the list, hiding
    // what follows. So {"a", "", "b"} is stored as a, NUL, b, NUL, NUL: five bytes.
    if (entry.empty()) continue;
    block += entry;
    block += '\0';
  }
  block += '\0';
  return block;
}

}  // namespace

TTarrRegistry::TTarrRegistry() { WriteDefaults = true; }

// The inner block ends the closer's lifetime before PutString opens KeyPath anew. GetInteger and
// GetBool follow the same pattern.
std::string TTarrRegistry::GetString(const std::string& Name, const std::string& Default) {
  {
    rtl::CurrentKeyCloser closer(*this);
    if (OpenKey(KeyPath, false) && ValueExists(Name)) {
      // Only REG_SZ is a string setting here; REG_EXPAND_SZ counts as the wrong type.
      if (GetDataType(Name) == rtl::TRegDataType::rdString) return ReadString(Name);
      DeleteValue(Name);
    }
  }
  if (WriteDefaults) PutString(Name, Default);
  return Default;
}

std::int32_t TTarrRegistry::GetInteger(const std::string& Name, std::int32_t Default) {
  {
    rtl::CurrentKeyCloser closer(*this);
    if (OpenKey(KeyPath, false) && ValueExists(Name)) {
      if (GetDataType(Name) == rtl::TRegDataType::rdInteger) return ReadInteger(Name);
      DeleteValue(Name);
    }
  }
  if (WriteDefaults) PutInteger(Name, Default);
  return Default;
}

bool TTarrRegistry::GetBool(const std::string& Name, bool Default) {
  {
    rtl::CurrentKeyCloser closer(*this);
    if (OpenKey(KeyPath, false) && ValueExists(Name)) {
      if (GetDataType(Name) == rtl::TRegDataType::rdInteger) return ReadBool(Name);
      DeleteValue(Name);
    }
  }
  if (WriteDefaults) PutBool(Name, Default);
  return Default;
}

void TTarrRegistry::PutString(const std::string& Name, const std::string& Value) {
  WriteIfAllowed([&] { WriteString(Name, Value); });
}

void TTarrRegistry::PutInteger(const std::string& Name, std::int32_t Value) {
  WriteIfAllowed([&] { WriteInteger(Name, Value); });
}

void TTarrRegistry::PutBool(const std::string& Name, bool Value) {
  WriteIfAllowed([&] { WriteBool(Name, Value); });
}

void TTarrRegistry::WriteIfAllowed(const std::function<void()>& Write) {
  rtl::CurrentKeyCloser closer(*this);
  if (!OpenKey(KeyPath, true)) return;
  try {
    Write();
  } catch (const rtl::ERegistryException& e) {
    // Windows refuses a key without write rights when it is opened for writing; our hive opens
    // it and refuses the write. Either way the process has no rights here, and that is
    // nothing to report.
    if (e.ErrorCode() != ERROR_ACCESS_DENIED) throw;
  }
}

void TTarrRegistry::GetStrings(const std::string& Name, std::vector<std::string>* List) {
  if (!List) throw rtl::EAssertionFailed(kAssertSource, __LINE__);
  {
    rtl::CurrentKeyCloser closer(*this);
    if (OpenKey(KeyPath, false) && ValueExists(Name)) {
      DWORD type = REG_NONE;
      // With no data buffer, the call reports only the type.
      rtl::CheckWin32(
          RegQueryValueEx(CurrentKey(), Name.c_str(), nullptr, &type, nullptr, nullptr));
      if (type == REG_MULTI_SZ) {
        int size = GetDataSize(Name);
        List->clear();
        // A stored value without data counts as an empty list, not as a missing one, so no default
        // is written.
        if (size < 1) return;
        std::string data(static_cast<std::size_t>(size), '\0');
        DWORD read = static_cast<DWORD>(size);
        rtl::CheckWin32(RegQueryValueEx(CurrentKey(), Name.c_str(), nullptr, nullptr,
                                        reinterpret_cast<LPBYTE>(data.data()), &read));
        // The second query reports how many bytes it really delivered; the parser must not run
        // past them.
        data.resize(read);
        for (std::size_t at = 0; at < data.size();) {
          std::size_t end = data.find('\0', at);
          // Tolerates a last entry stored without its NUL.
          if (end == std::string::npos) end = data.size();
          if (end == at) break;  // an empty string ends the list
          List->push_back(data.substr(at, end - at));
          at = end + 1;
        }
        return;
      }
      DeleteValue(Name);
    }
  }
  if (WriteDefaults) PutStrings(Name, List);
}

// Does not go through WriteIfAllowed, so a refusal for want of rights is not swallowed here.
void TTarrRegistry::PutStrings(const std::string& Name, const std::vector<std::string>* List) {
  if (!List) throw rtl::EAssertionFailed(kAssertSource, __LINE__);
  std::string block = MultiStringBlock(*List);
  // Drops one leading backslash, since the path is handed to the call relative to RootKey().
  std::string path = KeyPath.empty() || KeyPath[0] != '\\' ? KeyPath : KeyPath.substr(1);
  // Always from the root key and with the object's own access mask, unlike OpenKey.
  KeyHandle key;
  DWORD disposition;
  rtl::CheckWin32(RegCreateKeyEx(RootKey(), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 Access(), nullptr, key.Out(), &disposition));
  rtl::CheckWin32(RegSetValueEx(key.get(), Name.c_str(), 0, REG_MULTI_SZ,
                                reinterpret_cast<const BYTE*>(block.data()),
                                static_cast<DWORD>(block.size())));
}

}  // namespace orva::config
