#include "config/nt_registry.h"

namespace orva::config {

using namespace win32;

bool TNTRegistry::OpenKey(const std::string& Key, bool CanCreate) {
  bool relative = IsRelative(Key);
  std::string path = relative ? Key : Key.substr(1);
  HKEY opened = nullptr;
  LONG rc;
  if (!CanCreate || path.empty()) {
    rc = RegOpenKeyEx(GetBaseKey(relative), path.c_str(), 0, kNTRegistryAccess, &opened);
  } else {
    DWORD disposition;
    rc = RegCreateKeyEx(GetBaseKey(relative), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        kNTRegistryAccess, nullptr, &opened, &disposition);
  }
  if (rc != ERROR_SUCCESS) return false;
  if (CurrentKey() && relative) path = CurrentPath() + "\\" + path;
  ChangeKey(opened, path);
  return true;
}

}  // namespace orva::config
