#include "win32/sync.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win32/file_handle.h"
#include "win32/thread_handle.h"
#include "win32/token_handle.h"

namespace orva::win32 {
namespace {

// A waitable kernel object. The handle table and every waiter hold it by shared_ptr, so closing
// a handle that another thread is waiting on leaves that waiter a live object.
class KernelObject {
 public:
  virtual ~KernelObject() = default;

  // Takes the object if it is signalled (an auto-reset event resets, a semaphore counts down).
  // Called with mutex held.
  virtual bool TryAcquire() = 0;

  std::mutex mutex;
  std::condition_variable signalled;
};

class Event : public KernelObject {
 public:
  Event(bool manual_reset, bool state) : manual_reset_(manual_reset), state_(state) {}
  bool TryAcquire() override {
    if (!state_) return false;
    if (!manual_reset_) state_ = false;
    return true;
  }
  void Set() {
    std::lock_guard lock(mutex);
    state_ = true;
    // An auto-reset event lets one waiter through: the first to take it resets it again.
    signalled.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mutex);
    state_ = false;
  }

 private:
  const bool manual_reset_;
  bool state_;
};

// Signalled once, at the thread's end, and never reset.
class ThreadObject : public Event {
 public:
  ThreadObject() : Event(true, false) {}
};

class Semaphore : public KernelObject {
 public:
  Semaphore(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
  bool TryAcquire() override {
    if (count_ == 0) return false;
    --count_;
    return true;
  }
  bool Release(LONG count, LONG* previous) {
    std::lock_guard lock(mutex);
    if (count > maximum_ - count_) return false;
    if (previous) *previous = count_;
    count_ += count;
    signalled.notify_all();
    return true;
  }

 private:
  LONG count_;
  const LONG maximum_;
};

// A logon token (token_handle.h): it carries the account's security identifier and is not
// waitable, as on Windows.
class TokenObject : public KernelObject {
 public:
  explicit TokenObject(std::vector<BYTE> sid) : sid(std::move(sid)) {}
  bool TryAcquire() override { return false; }
  const std::vector<BYTE> sid;
};

// An open file (file.h). A synchronous file's handle is always signalled, as on Windows.
class FileObject : public KernelObject {
 public:
  FileObject(int fd, bool exclusive) : file(fd, exclusive) {}
  bool TryAcquire() override { return true; }
  OpenFile file;
};

// Handles are multiples of 4 from 4 on and never reused, so a stale handle cannot reach a newer
// object.
class KernelHandleTable {
 public:
  HANDLE Add(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(mutex_);
    std::uintptr_t value = next_;
    next_ += 4;
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  }

  std::shared_ptr<KernelObject> Find(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }

  bool Remove(HANDLE handle) {
    std::shared_ptr<KernelObject> object;  // released after the lock
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == objects_.end()) return false;
    object = std::move(it->second);
    objects_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::uintptr_t next_ = 4;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects_;
};

// Never destroyed: detached threads may still close or wait on handles while the process exits.
KernelHandleTable& Handles() {
  static KernelHandleTable* table = new KernelHandleTable;
  return *table;
}

template <class T>
std::shared_ptr<T> FindObject(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(Handles().Find(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

std::recursive_mutex& LockOf(CRITICAL_SECTION* section) {
  return *static_cast<std::recursive_mutex*>(section->impl);
}

std::atomic<DWORD> g_next_thread_id{1};
thread_local DWORD t_thread_id = 0;  // 0 until the thread first asks

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
  lpCriticalSection->impl = new std::recursive_mutex;
}

void DeleteCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
  delete static_cast<std::recursive_mutex*>(lpCriticalSection->impl);
  lpCriticalSection->impl = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION* lpCriticalSection) { LockOf(lpCriticalSection).lock(); }

BOOL TryEnterCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
  return LockOf(lpCriticalSection).try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* lpCriticalSection) {
  LockOf(lpCriticalSection).unlock();
}

HANDLE CreateEvent(SECURITY_ATTRIBUTES*, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  if (lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Handles().Add(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
}

BOOL SetEvent(HANDLE hEvent) {
  auto event = FindObject<Event>(hEvent);
  if (!event || std::dynamic_pointer_cast<ThreadObject>(event)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = FindObject<Event>(hEvent);
  if (!event || std::dynamic_pointer_cast<ThreadObject>(event)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

HANDLE CreateSemaphore(SECURITY_ATTRIBUTES*, LONG lInitialCount, LONG lMaximumCount,
                       LPCSTR lpName) {
  if (lpName || lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Handles().Add(std::make_shared<Semaphore>(lInitialCount, lMaximumCount));
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* lpPreviousCount) {
  auto semaphore = FindObject<Semaphore>(hSemaphore);
  if (!semaphore) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!semaphore->Release(lReleaseCount, lpPreviousCount)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  auto object = FindObject<KernelObject>(hHandle);
  if (!object) return WAIT_FAILED;
  if (std::dynamic_pointer_cast<TokenObject>(object)) {  // tokens are not waitable
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock lock(object->mutex);
  auto acquired = [&] { return object->TryAcquire(); };
  if (dwMilliseconds == INFINITE) {
    object->signalled.wait(lock, acquired);
    return WAIT_OBJECT_0;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  return object->signalled.wait_until(lock, deadline, acquired) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE hObject) {
  if (!Handles().Remove(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();  // Sleep(0) gives up the rest of the time slice
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}

DWORD GetTickCount() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

DWORD GetCurrentThreadId() {
  if (t_thread_id == 0) t_thread_id = NewThreadId();
  return t_thread_id;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HANDLE CreateThreadHandle() { return Handles().Add(std::make_shared<ThreadObject>()); }

BOOL SignalThreadEnd(HANDLE hThread) {
  auto thread = FindObject<ThreadObject>(hThread);
  if (!thread) return FALSE;
  thread->Set();
  return TRUE;
}

DWORD NewThreadId() { return g_next_thread_id.fetch_add(1, std::memory_order_relaxed); }

void BeginThreadIdentity(DWORD id) {
  t_thread_id = id;
  SetLastError(ERROR_SUCCESS);
}

HANDLE CreateTokenHandle(std::vector<BYTE> sid) {
  return Handles().Add(std::make_shared<TokenObject>(std::move(sid)));
}

std::vector<BYTE> TokenUserSid(HANDLE hToken) {
  auto token = std::dynamic_pointer_cast<TokenObject>(Handles().Find(hToken));
  if (!token) return {};
  return token->sid;
}

HANDLE CreateFileHandle(int fd, bool exclusive) {
  return Handles().Add(std::make_shared<FileObject>(fd, exclusive));
}

std::shared_ptr<OpenFile> FileOf(HANDLE hFile) {
  auto object = FindObject<FileObject>(hFile);
  if (!object) return nullptr;
  return std::shared_ptr<OpenFile>(object, &object->file);
}

namespace detail {
// EndThreadIdentity (window.cpp) calls this once the thread's queue is gone.
void ForgetThreadId() { t_thread_id = 0; }
}  // namespace detail

}  // namespace orva::win32
