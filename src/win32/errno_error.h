// The Win32 error code for a POSIX errno value, for the layers that stand on Linux calls and
// must report Windows codes.
#pragma once

#include "win32/types.h"

namespace orva::win32 {

inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;

// ERROR_GEN_FAILURE for values without a closer Windows code.
DWORD Win32ErrorFromErrno(int error);

}  // namespace orva::win32
