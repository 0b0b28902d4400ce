// Open files as handles: CreateFile (file.h) makes them, CloseHandle releases them. Only
// file.cpp uses this.
#pragma once

#include <atomic>
#include <memory>

#include "win32/sync.h"

namespace orva::win32 {

// What a file handle stands for. The descriptor closes when the last user lets go, so a handle
// closed while another thread is inside WriteFile does not pull the descriptor from under it.
struct OpenFile {
  OpenFile(int fd, bool exclusive) : fd(fd), exclusive(exclusive) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const int fd;
  const bool exclusive;             // opened with share mode 0: holds its lock for its whole life
  std::atomic<bool> locked{false};  // holds LockFileEx's lock, so UnlockFileEx can refuse
};

// A handle for the open descriptor fd, which it owns from now on.
HANDLE CreateFileHandle(int fd, bool exclusive);
// The file behind hFile; null with ERROR_INVALID_HANDLE when hFile is no open file.
std::shared_ptr<OpenFile> FileOf(HANDLE hFile);

}  // namespace orva::win32
