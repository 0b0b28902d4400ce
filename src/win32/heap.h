// The process heap and globally unique identifiers.
#pragma once

#include <cstddef>

#include "win32/sync.h"
#include "win32/types.h"

namespace orva::win32 {

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

HANDLE GetProcessHeap();
// Null when the memory cannot be had (the last error is then ERROR_NOT_ENOUGH_MEMORY).
void* HeapAlloc(HANDLE hHeap, DWORD dwFlags, std::size_t dwBytes);
// TRUE for a null lpMem. Both refuse any heap but the process heap (ERROR_INVALID_HANDLE).
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, void* lpMem);

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using HRESULT = LONG;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

// A new random identifier (version 4), from libsodium's random numbers. E_INVALIDARG for a null
// pguid, E_FAIL when the random source cannot be had.
HRESULT CoCreateGuid(GUID* pguid);

}  // namespace orva::win32
