#include "itc/directory.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "itc/itc_errors.h"

namespace orva::itc {
namespace {

// The lock that creates the directory: a process-wide object of its own, made at start-up.
struct CreationLock {
  CreationLock() { win32::InitializeCriticalSection(&section); }
  ~CreationLock() { win32::DeleteCriticalSection(&section); }
  win32::CRITICAL_SECTION section;
};

std::mutex g_library_mutex;                     // guards g_creation_lock's life
std::unique_ptr<CreationLock> g_creation_lock;  // DirectoryCreationLock
std::unique_ptr<rtl::TStringList> g_directory;  // owned here, published through g_directory_view
std::unique_ptr<TSingleWriteMultiRead> g_lock;  // owned here, published through g_lock_view
std::atomic<rtl::TStringList*> g_directory_view{nullptr};
std::atomic<TSingleWriteMultiRead*> g_lock_view{nullptr};

}  // namespace

void InitializeItc() {
  std::lock_guard guard(g_library_mutex);
  if (!g_creation_lock) g_creation_lock = std::make_unique<CreationLock>();
}

void FinalizeItc() {
  std::lock_guard guard(g_library_mutex);
  g_directory_view.store(nullptr);
  g_directory.reset();
  g_lock_view.store(nullptr);
  g_lock.reset();
  g_creation_lock.reset();
}

void CreateItcDirectory() {
  InitializeItc();
  std::lock_guard guard(g_library_mutex);  // keeps the creation lock alive while it is used
  win32::CriticalSectionGuard creating(g_creation_lock->section);
  if (!g_directory) {
    g_directory = std::make_unique<rtl::TStringList>();
    g_directory->SetSorted(true);
    g_directory->SetDuplicates(rtl::TDuplicates::dupError);
    g_directory_view.store(g_directory.get());
  }
  if (!g_lock) {
    g_lock = std::make_unique<TSingleWriteMultiRead>();
    g_lock_view.store(g_lock.get());
  }
}

rtl::TStringList* Directory() { return g_directory_view.load(std::memory_order_acquire); }

TSingleWriteMultiRead* DirectoryLock() { return g_lock_view.load(std::memory_order_acquire); }

void CheckDirectory() {
  if (!Directory() || !DirectoryLock()) throw eItcException(kDirectoryNil);
}

}  // namespace orva::itc
