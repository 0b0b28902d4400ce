// A registry object that opens keys with a fixed, limited set of rights instead of the full
// access the class library asks for by default.
#pragma once

#include <string>

#include "rtl/registry.h"

namespace orva::config {

// KEY_READ, KEY_SET_VALUE and KEY_CREATE_SUB_KEY: enough to read settings and write them back,
// never enough to delete keys or change their security.
inline constexpr win32::REGSAM kNTRegistryAccess = 0x2001F;

class TNTRegistry : public rtl::TRegistry {
 public:
  // Makes Key the current key, creating it when CanCreate is set. Hides the class library's
  // OpenKey everywhere in this system.
  bool OpenKey(const std::string& Key, bool CanCreate);
};

}  // namespace orva::config
