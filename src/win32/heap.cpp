#include "win32/heap.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orva::win32 {
namespace {

// Not a multiple of 4, so it never equals a handle from the kernel object table.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(std::uintptr_t{0x00480002});

// Larger blocks than this cannot exist (pointer differences would overflow); refusing them here
// also keeps the sanitizers' allocators from aborting on them.
constexpr std::size_t kLargestBlock = static_cast<std::size_t>(PTRDIFF_MAX);

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

HANDLE GetProcessHeap() { return kProcessHeap; }

void* HeapAlloc(HANDLE hHeap, DWORD dwFlags, std::size_t dwBytes) {
  if (hHeap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* block = nullptr;
  if (dwBytes <= kLargestBlock) {
    // A zero-byte block is still a distinct block that HeapFree takes back.
    std::size_t size = dwBytes == 0 ? 1 : dwBytes;
    block = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
  }
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

BOOL HeapFree(HANDLE hHeap, DWORD, void* lpMem) {
  if (hHeap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(lpMem);
  return TRUE;
}

HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  if (!SodiumReady()) return E_FAIL;
  BYTE bytes[sizeof(GUID)];
  randombytes_buf(bytes, sizeof bytes);
  std::memcpy(pguid, bytes, sizeof bytes);
  pguid->Data3 = static_cast<WORD>((pguid->Data3 & 0x0FFF) | 0x4000);    // version 4: random
  pguid->Data4[0] = static_cast<BYTE>((pguid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return S_OK;
}

}  // namespace orva::win32
