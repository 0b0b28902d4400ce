// A registry value's data as the tests of the .reg forms write it.
#pragma once

#include <string_view>
#include <vector>

#include "win32/types.h"

namespace orva::admin {

using Bytes = std::vector<win32::BYTE>;

// The bytes of text as they are, its NULs included.
inline Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace orva::admin
