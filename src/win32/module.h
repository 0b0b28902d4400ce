// The running program's own file.
#pragma once

#include "win32/types.h"

namespace orva::win32 {

// The full path of the running program (hModule must be null: this layer has no other modules).
// Returns the length copied without the NUL; when the buffer is short, the path is cut to
// nSize - 1 characters, nSize is returned and the last error is ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileName(void* hModule, LPSTR lpFilename, DWORD nSize);

}  // namespace orva::win32
