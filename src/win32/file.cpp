/*
 * Maps the Win32 file calls onto POSIX descriptors and flock. CreateFile turns the requested
 * access, disposition and share mode into open and lock steps and hands the descriptor to
 * CreateFileHandle; the calls that take a handle get it back through FileOf. The handle's state
 * carries two lock facts between calls: exclusive, fixed at opening by share mode 0, and locked,
 * set by LockFileEx and cleared by UnlockFileEx. Attribute queries, folder creation and deletion
 * work on path names alone. Failures are turned from errno into Win32 codes by small helpers that
 * differ by kind of call.
 */
#include "win32/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "win32/errno_error.h"
#include "win32/file_handle.h"

namespace orva::win32 {
namespace {

constexpr mode_t kDefaultFileMode = 0600;
constexpr mode_t kDefaultFolderMode = 0700;

// The mask keeps the permission bits plus setuid, setgid and sticky. The result goes to open or
// mkdir, so the process umask still takes bits away from it.
mode_t ModeOf(const SECURITY_ATTRIBUTES* attributes, mode_t fallback) {
  if (!attributes || !attributes->lpSecurityDescriptor) return fallback;
  return static_cast<mode_t>(attributes->lpSecurityDescriptor->Permissions & 07777);
}

// Windows tells a missing file from a missing folder on the way to it.
DWORD MissingError(const std::string& path) {
  auto separator = path.find_last_of('/');
  if (separator == std::string::npos) return ERROR_FILE_NOT_FOUND;
  // For "/x" the separator is at 0 and substr would give an empty name, so the root is named
  // outright. For "/data/a/b.txt" the folder tested is "/data/a": if it exists the file is what is
  // missing, otherwise the path is.
  std::string folder = separator == 0 ? "/" : path.substr(0, separator);
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                 : ERROR_PATH_NOT_FOUND;
}

DWORD PathError(int error, const std::string& path) {
  if (error == ENOENT) return MissingError(path);
  if (error == EISDIR) return ERROR_ACCESS_DENIED;  // a folder is no file to delete
  return Win32ErrorFromErrno(error);
}

// Takes ownership of fd and closes it; -1 means nothing was opened yet. The error arrives as a
// value computed before the close, so a change of errno by close cannot alter what is reported.
HANDLE FailOpen(int fd, DWORD error) {
  if (fd >= 0) ::close(fd);
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// A handle used for I/O: the descriptor's errors, except that a descriptor opened without the
// access is the handle's missing right.
DWORD IoError(int error) {
  return error == EBADF ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(error);
}

// flock covers a file as a whole and knows no byte ranges, so the only range accepted is offset 0
// with both length halves at MAXDWORD.
bool WholeFile(DWORD reserved, DWORD low, DWORD high, const OVERLAPPED* overlapped) {
  return reserved == 0 && overlapped && overlapped->Offset == 0 && overlapped->OffsetHigh == 0 &&
         low == MAXDWORD && high == MAXDWORD;
}

}  // namespace

// The descriptor belongs to this object. Closing it also drops the flock taken through it, unless
// a duplicate of the descriptor is still open.
OpenFile::~OpenFile() { ::close(fd); }

HANDLE CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  const bool write = (dwDesiredAccess & GENERIC_WRITE) != 0;
  if (!lpFileName || !*lpFileName || hTemplateFile != nullptr ||
      dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
      (dwCreationDisposition == TRUNCATE_EXISTING && !write)) {
    return FailOpen(-1, ERROR_INVALID_PARAMETER);
  }
  const std::string path = lpFileName;
  // Without GENERIC_WRITE the file is opened read-only, also when no access was asked for, because
  // open needs one of the three modes.
  int flags = (dwDesiredAccess & GENERIC_READ) && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (!lpSecurityAttributes || !lpSecurityAttributes->bInheritHandle) flags |= O_CLOEXEC;
  if (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
  const mode_t mode = ModeOf(lpSecurityAttributes, kDefaultFileMode);

  // Opening and creating are separate steps, so that the caller learns whether the file was
  // there, and a file still locked by another handle is never truncated.
  bool existed = false;
  int fd = -1;
  // O_EXCL lets just one process create the file. With OPEN_ALWAYS on a missing file, the first
  // open gives ENOENT and the create is tried; if another process was faster, that gives EEXIST,
  // and the next round opens its file with existed set to true.
  for (;;) {
    if (dwCreationDisposition != CREATE_NEW) {
      fd = ::open(path.c_str(), flags);
      if (fd >= 0) {
        existed = true;
        break;
      }
      if (errno != ENOENT) return FailOpen(-1, Win32ErrorFromErrno(errno));
      if (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING) {
        return FailOpen(-1, ERROR_FILE_NOT_FOUND);
      }
    }
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) break;
    if (errno == EEXIST && dwCreationDisposition == CREATE_NEW)
      return FailOpen(-1, ERROR_FILE_EXISTS);
    if (errno == ENOENT) return FailOpen(-1, ERROR_PATH_NOT_FOUND);
    if (errno != EEXIST) return FailOpen(-1, Win32ErrorFromErrno(errno));
    // Another process made the file between the two steps: open it as an existing one.
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FailOpen(fd, Win32ErrorFromErrno(errno));
  // A read-only open of a folder succeeds on POSIX, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return FailOpen(fd, ERROR_DIRECTORY);  // as an opening to write says
  const bool exclusive = dwShareMode == 0;
  // LOCK_NB makes a conflict fail at once instead of waiting. The lock comes before ftruncate, so
  // an exclusive opening that is refused leaves the contents as they were.
  if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return FailOpen(fd,
                    errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(errno));
  }
  if (existed &&
      (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) &&
      ::ftruncate(fd, 0) != 0) {
    return FailOpen(fd, IoError(errno));
  }
  HANDLE handle = CreateFileHandle(fd, exclusive);
  bool reports_existing =
      dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
  // Success sets the last error too: OPEN_ALWAYS on an existing file returns a valid handle
  // together with ERROR_ALREADY_EXISTS, and callers tell a new file from an old one by that.
  SetLastError(existed && reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite > 0))
    return FailWith(ERROR_INVALID_PARAMETER);
  const auto* bytes = static_cast<const char*>(lpBuffer);
  DWORD done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done. The caller's count is
  // updated after each part: if 4 of 10 bytes are written and the next write fails, the call
  // returns FALSE with a count of 4.
  while (done < nNumberOfBytesToWrite) {
    ssize_t written = ::write(file->fd, bytes + done, nNumberOfBytesToWrite - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return FailWith(IoError(errno));
    }
    done += static_cast<DWORD>(written);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  }
  return TRUE;
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead > 0))
    return FailWith(ERROR_INVALID_PARAMETER);
  auto* bytes = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToRead) {
    ssize_t got = ::read(file->fd, bytes + done, nNumberOfBytesToRead - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FailWith(IoError(errno));
    }
    // End of file is no error: the call returns TRUE with the bytes read so far, and a count of 0
    // when there were none.
    if (got == 0) break;
    done += static_cast<DWORD>(got);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  }
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  auto file = FileOf(hFile);
  if (!file) return INVALID_SET_FILE_POINTER;
  if (dwMoveMethod > FILE_END) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  std::int64_t distance = lDistanceToMove;
  if (lpDistanceToMoveHigh) {
    // The low half is made unsigned first, or its sign extension would overwrite the high half.
    // High -1 with low -10 joins to 0xFFFFFFFFFFFFFFF6, a move of -10. Without a high half the
    // 32-bit distance is simply signed.
    distance = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*lpDistanceToMoveHigh)) << 32) |
        static_cast<std::uint32_t>(lDistanceToMove));
  }
  // The old position is kept so that a move the caller cannot be told about can be taken back
  // below.
  off_t before = ::lseek(file->fd, 0, SEEK_CUR);
  off_t position = before < 0 ? before : ::lseek(file->fd, distance, kWhence[dwMoveMethod]);
  if (position < 0) {
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : IoError(errno));
    return INVALID_SET_FILE_POINTER;
  }
  auto high = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
  if (lpDistanceToMoveHigh) {
    *lpDistanceToMoveHigh = high;
  } else if (high != 0) {
    // A 32-bit caller could not tell where it stands: Windows refuses the move.
    ::lseek(file->fd, before, SEEK_SET);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // A low half of 0xFFFFFFFF equals INVALID_SET_FILE_POINTER, so the cleared last error is what
  // marks it as a valid position.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto file = FileOf(hFile);
  struct stat st {};
  if (!file) return INVALID_FILE_SIZE;
  if (::fstat(file->fd, &st) != 0) {
    SetLastError(IoError(errno));
    return INVALID_FILE_SIZE;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of 5368709120 bytes (0x140000000) gives high 1 and low 0x40000000. As with
  // SetFilePointer, the low half can equal the failure value, which is why success clears the last
  // error.
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

DWORD GetFileType(HANDLE hFile) {
  auto file = FileOf(hFile);
  struct stat st {};
  if (!file || ::fstat(file->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_DISK;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  return ::fsync(file->fd) == 0 ? TRUE : FailWith(IoError(errno));
}

BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                DWORD nNumberOfBytesToLockHigh, OVERLAPPED* lpOverlapped) {
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (!WholeFile(dwReserved, nNumberOfBytesToLockLow, nNumberOfBytesToLockHigh, lpOverlapped)) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  // A handle of share mode 0 holds the exclusive lock already, and keeps it.
  if (!file->exclusive) {
    int operation = (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) ? LOCK_EX : LOCK_SH;
    if (dwFlags & LOCKFILE_FAIL_IMMEDIATELY) operation |= LOCK_NB;
    while (::flock(file->fd, operation) != 0) {
      if (errno == EINTR) continue;
      return FailWith(errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : Win32ErrorFromErrno(errno));
    }
  }
  // A flag, not a count: one UnlockFileEx undoes any number of LockFileEx calls on the handle.
  file->locked = true;
  return TRUE;
}

BOOL UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                  DWORD nNumberOfBytesToUnlockHigh, OVERLAPPED* lpOverlapped) {
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (!WholeFile(dwReserved, nNumberOfBytesToUnlockLow, nNumberOfBytesToUnlockHigh, lpOverlapped)) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  // The atomic exchange lets only one of several threads unlocking at once succeed; the others get
  // ERROR_NOT_LOCKED. A handle of share mode 0 just clears the flag, since its flock has to last
  // until the handle's descriptor is closed.
  if (!file->locked.exchange(false)) return FailWith(ERROR_NOT_LOCKED);
  if (!file->exclusive && ::flock(file->fd, LOCK_UN) != 0)
    return FailWith(Win32ErrorFromErrno(errno));
  return TRUE;
}

DWORD GetFileAttributes(LPCSTR lpFileName) {
  struct stat st {};
  if (!lpFileName || ::stat(lpFileName, &st) != 0) {
    SetLastError(lpFileName ? PathError(errno, lpFileName) : ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // Judged by the owner's write bit alone, not by whether this process may write: mode 0444 is
  // read-only, 0600 is normal.
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL CreateDirectory(LPCSTR lpPathName, SECURITY_ATTRIBUTES* lpSecurityAttributes) {
  if (!lpPathName || !*lpPathName) return FailWith(ERROR_INVALID_PARAMETER);
  if (::mkdir(lpPathName, ModeOf(lpSecurityAttributes, kDefaultFolderMode)) != 0) {
    // mkdir creates only the last part of the path, so ENOENT means that a folder above it is
    // missing.
    return FailWith(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL DeleteFile(LPCSTR lpFileName) {
  if (!lpFileName || !*lpFileName) return FailWith(ERROR_INVALID_PARAMETER);
  return ::unlink(lpFileName) == 0 ? TRUE : FailWith(PathError(errno, lpFileName));
}

}  // namespace orva::win32
