// Files and folders: CreateFile, ReadFile, WriteFile, SetFilePointer, GetFileSize, GetFileType,
// FlushFileBuffers, LockFileEx, UnlockFileEx, GetFileAttributes, CreateDirectory, DeleteFile. A
// file is a handle that CloseHandle (sync.h) closes, which also drops its locks. Paths are Linux
// paths.
//
// Share modes and locks are advisory locks of the whole file (flock), the kind that the kernel
// drops when a process ends however it ends, and that other programs on Linux (flock(1),
// logrotate's helpers) honour. Linux has no mandatory locks: a program that takes no lock is not
// kept out.
//
// Every function is thread-safe; two threads that use one handle at once share its position.
#pragma once

#include <cstdint>

#include "win32/errno_error.h"  // the file errors' codes: ERROR_SHARING_VIOLATION, ...
#include "win32/sync.h"
#include "win32/types.h"

namespace orva::win32 {

inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
// Not through a symbolic link. Linux cannot open the link itself as Windows opens a reparse
// point, so a link is refused (ERROR_GEN_FAILURE) rather than followed.
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

inline constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x00000001;
inline constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x00000002;
inline constexpr DWORD MAXDWORD = 0xFFFFFFFF;

// On this platform a new file's or folder's security descriptor is its permission bits, which
// the process's umask narrows as it narrows every new file's. Without one a file is owner-only
// (0600, a folder 0700), as the machine folder's files are.
struct SECURITY_DESCRIPTOR {
  DWORD Permissions;
};

// A handle is inherited by the programs the process starts only with bInheritHandle TRUE; null
// attributes inherit nothing, as on Windows.
struct SECURITY_ATTRIBUTES {
  DWORD nLength = sizeof(SECURITY_ATTRIBUTES);
  const SECURITY_DESCRIPTOR* lpSecurityDescriptor = nullptr;
  BOOL bInheritHandle = FALSE;
};

// Only the offsets matter here: this layer has no overlapped I/O.
struct OVERLAPPED {
  std::uintptr_t Internal = 0;
  std::uintptr_t InternalHigh = 0;
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = nullptr;
};

// Opens or creates lpFileName. dwDesiredAccess: GENERIC_READ, GENERIC_WRITE or both. Share mode
// 0 takes the file for this handle alone: it holds an exclusive lock until CloseHandle, and fails
// with ERROR_SHARING_VIOLATION while another handle of share mode 0 or a LockFileEx lock holds
// the file; other share modes take no lock. A file truncated by CREATE_ALWAYS or
// TRUNCATE_EXISTING is truncated only once the handle has it. Of dwFlagsAndAttributes only
// FILE_FLAG_OPEN_REPARSE_POINT counts; hTemplateFile must be null.
// Returns INVALID_HANDLE_VALUE with the last error: ERROR_FILE_NOT_FOUND (OPEN_EXISTING and
// TRUNCATE_EXISTING, whether the file or its folder is missing), ERROR_PATH_NOT_FOUND (the other
// dispositions, in a missing folder), ERROR_FILE_EXISTS (CREATE_NEW), ERROR_DIRECTORY (a
// folder), ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION or ERROR_INVALID_PARAMETER. Where
// Windows says ERROR_PATH_NOT_FOUND for an opening and ERROR_ACCESS_DENIED for a folder, this
// layer keeps the codes of the errno mapping (errno_error.h), which callers already report. On
// success CREATE_ALWAYS and OPEN_ALWAYS set ERROR_ALREADY_EXISTS when the file was there, and
// every disposition otherwise sets ERROR_SUCCESS. Its owner is a KernelHandle (sync.h), which
// takes INVALID_HANDLE_VALUE for no handle.
HANDLE CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Write all of the buffer, or read until it is full or the file ends (*lpNumberOfBytesRead 0 at
// the end), at the handle's position. lpOverlapped must be null. On failure the count says how
// much got through; a handle opened without the access is ERROR_ACCESS_DENIED, a full disk
// ERROR_DISK_FULL.
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped);
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped);

// Moves the position; returns its low 32 bits (the high ones in *lpDistanceToMoveHigh when it is
// given, which also makes the distance 64-bit). INVALID_SET_FILE_POINTER with the last error set
// on failure (ERROR_NEGATIVE_SEEK before the start); a position whose low part happens to be
// 0xFFFFFFFF returns it with ERROR_SUCCESS.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);

inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;

// The size's low 32 bits, the high ones in *lpFileSizeHigh when it is given.
// INVALID_FILE_SIZE with the last error set on failure; a size whose low part happens to be
// 0xFFFFFFFF returns it with ERROR_SUCCESS.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
// FILE_TYPE_DISK for a file, FILE_TYPE_CHAR for a device, FILE_TYPE_PIPE for a pipe or socket;
// FILE_TYPE_UNKNOWN with ERROR_INVALID_HANDLE for no open file.
DWORD GetFileType(HANDLE hFile);

// Returns once what was written has reached the disk.
BOOL FlushFileBuffers(HANDLE hFile);

// Locks the whole file: lpOverlapped (required) at offset 0 and the length MAXDWORD, MAXDWORD;
// any other range is ERROR_INVALID_PARAMETER. Without LOCKFILE_FAIL_IMMEDIATELY it waits for the
// holder; with it, a held file is ERROR_LOCK_VIOLATION. Another handle's share mode 0 holds the
// file as a lock does. Locking a file this handle holds already changes the kind of lock.
BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                DWORD nNumberOfBytesToLockHigh, OVERLAPPED* lpOverlapped);
// ERROR_NOT_LOCKED when this handle holds no LockFileEx lock.
BOOL UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                  DWORD nNumberOfBytesToUnlockHigh, OVERLAPPED* lpOverlapped);

// FILE_ATTRIBUTE_DIRECTORY for a folder; for a file FILE_ATTRIBUTE_READONLY when its owner may
// not write it, else FILE_ATTRIBUTE_NORMAL. Symbolic links are followed.
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when it is missing.
DWORD GetFileAttributes(LPCSTR lpFileName);
// One folder; its parent must exist (ERROR_PATH_NOT_FOUND), and it must not
// (ERROR_ALREADY_EXISTS).
BOOL CreateDirectory(LPCSTR lpPathName, SECURITY_ATTRIBUTES* lpSecurityAttributes);
BOOL DeleteFile(LPCSTR lpFileName);

}  // namespace orva::win32
