// How long the tests of the threaded parts wait for what a working implementation does at once.
#pragma once

#include "win32/types.h"

namespace orva::win32 {

inline constexpr DWORD kLiveness = 10000;  // ms; only a broken implementation ever waits this long

}  // namespace orva::win32
