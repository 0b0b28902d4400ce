// Logon tokens as handles: LogonUser (accounts.h) makes them, CloseHandle releases them, and
// WaitForSingleObject refuses them (ERROR_INVALID_HANDLE), as on Windows.
#pragma once

#include <vector>

#include "win32/sync.h"
#include "win32/types.h"

namespace orva::win32 {

// A token handle for the account whose binary security identifier is sid.
HANDLE CreateTokenHandle(std::vector<BYTE> sid);
// The binary security identifier of the token's user; empty for a handle that is not a token.
std::vector<BYTE> TokenUserSid(HANDLE hToken);

}  // namespace orva::win32
