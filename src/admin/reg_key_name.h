// Key names as administrators type them: a root (HKLM, HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER)
// optionally followed by "\" and a path of subkey names.
#pragma once

#include <string>
#include <string_view>

#include "win32/registry.h"

namespace orva::admin {

struct KeyName {
  win32::HKEY root = win32::HKEY_LOCAL_MACHINE;
  std::string root_name;  // always the long spelling, e.g. HKEY_LOCAL_MACHINE
  std::string path;       // below the root; empty for the root itself

  // The name reg.exe prints: HKEY_LOCAL_MACHINE\Software\...
  std::string FullName() const;
  KeyName Child(std::string_view name) const;
};

enum class RootSpelling {
  kShortOrLong,  // the command line accepts HKLM as well as HKEY_LOCAL_MACHINE
  kLongOnly,     // .reg files spell roots out, as regedit requires
};

// Throws std::invalid_argument whose what() says why the name is not a key of this machine.
KeyName ParseKeyName(std::string_view text, RootSpelling spelling);

}  // namespace orva::admin
