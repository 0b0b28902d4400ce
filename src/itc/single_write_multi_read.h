// A single-writer/multi-reader lock: any number of readers at once, or one writer alone. A writer
// that has passed the entry door is served before every reader or writer that comes after it.
//
// Not re-entrant: a thread that holds the lock, as reader or writer, must not take it again.
// The semaphore that the readers hold as a group may be released by another reader thread than
// the one that took it. All operations are thread-safe.
#pragma once

#include "win32/sync.h"

namespace orva::itc {

class TSingleWriteMultiRead {
 public:
  TSingleWriteMultiRead();
  // Does not wait for holders.
  ~TSingleWriteMultiRead();
  TSingleWriteMultiRead(const TSingleWriteMultiRead&) = delete;
  TSingleWriteMultiRead& operator=(const TSingleWriteMultiRead&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

  // For tests and diagnostics: the readers inside now.
  int ReaderCount();

 private:
  win32::CRITICAL_SECTION Lock;        // guards ReaderCount
  win32::KernelHandle WriteSemaphore;  // held by the readers as a group, or by one writer
  win32::KernelHandle EntryEvent;      // the door every reader and writer passes first
  int ReaderCount_ = 0;
};

// Holds the lock as a reader for one scope.
class ReadLock {
 public:
  explicit ReadLock(TSingleWriteMultiRead& lock) : lock_(lock) { lock_.BeginRead(); }
  ~ReadLock() { lock_.EndRead(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  TSingleWriteMultiRead& lock_;
};

// Holds the lock as the writer for one scope.
class WriteLock {
 public:
  explicit WriteLock(TSingleWriteMultiRead& lock) : lock_(lock) { lock_.BeginWrite(); }
  ~WriteLock() { lock_.EndWrite(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  TSingleWriteMultiRead& lock_;
};

}  // namespace orva::itc
