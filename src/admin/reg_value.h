// One named, typed registry value with its data as the hive stores it.
#pragma once

#include <string>
#include <vector>

#include "win32/registry.h"

namespace orva::admin {

struct RegValue {
  std::string name;  // empty for the key's default value
  win32::DWORD type = win32::REG_NONE;
  std::vector<win32::BYTE> data;

  bool operator==(const RegValue&) const = default;
};

}  // namespace orva::admin
