// Threads' synchronisation objects and the clock: critical sections, events, semaphores, waits.
// All kernel objects are handles released with CloseHandle; every function is thread-safe.
#pragma once

#include <cstdint>

#include "common/unique_handle.h"
#include "win32/types.h"

namespace orva::win32 {

struct HANDLE__;
using HANDLE = HANDLE__*;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

// A recursive lock for the threads of one process.
struct CRITICAL_SECTION {
  void* impl = nullptr;
};
void InitializeCriticalSection(CRITICAL_SECTION* lpCriticalSection);
void DeleteCriticalSection(CRITICAL_SECTION* lpCriticalSection);
void EnterCriticalSection(CRITICAL_SECTION* lpCriticalSection);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* lpCriticalSection);
void LeaveCriticalSection(CRITICAL_SECTION* lpCriticalSection);

// Holds a critical section for one scope, so that an error passing through leaves it too.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CRITICAL_SECTION& section) : section_(section) {
    EnterCriticalSection(&section_);
  }
  ~CriticalSectionGuard() { LeaveCriticalSection(&section_); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CRITICAL_SECTION& section_;
};

struct SECURITY_ATTRIBUTES;

// Unnamed objects only (lpName must be null).
HANDLE CreateEvent(SECURITY_ATTRIBUTES* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                   LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// Any thread may release a semaphore, also one that never waited for it.
HANDLE CreateSemaphore(SECURITY_ATTRIBUTES* lpSemaphoreAttributes, LONG lInitialCount,
                       LONG lMaximumCount, LPCSTR lpName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount);
// Events, semaphores and thread handles (signalled when the thread has ended).
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);

struct KernelHandleTraits {
  using Handle = HANDLE;
  static HANDLE Invalid() { return nullptr; }
  // CreateEvent and its kind fail with null, CreateFile with INVALID_HANDLE_VALUE.
  static bool IsValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static BOOL Close(HANDLE handle) { return CloseHandle(handle); }
  static constexpr BOOL kClosed = TRUE;
};
// A handle that CloseHandle releases (event, semaphore, thread, token, file), closed with its
// owner.
using KernelHandle = common::UniqueHandle<KernelHandleTraits>;

void Sleep(DWORD dwMilliseconds);
// Milliseconds since an arbitrary start, wrapping after 49.7 days.
DWORD GetTickCount();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

}  // namespace orva::win32
