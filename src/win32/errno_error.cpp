/*
 * Translates an errno value by a linear search of a constant table, keeping no state between
 * calls.
 */
#include "win32/errno_error.h"

#include <cerrno>

namespace orva::win32 {
namespace {

struct Mapping {
  int error;
  DWORD code;
};

// On Linux EWOULDBLOCK and EAGAIN are the same number, so both give ERROR_SHARING_VIOLATION.
constexpr Mapping kMappings[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
    {EBUSY, ERROR_BUSY},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_HANDLE_DISK_FULL},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EISDIR, ERROR_DIRECTORY},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EIO, ERROR_GEN_FAILURE},
};

}  // namespace

// Zero is not in the table, so it gives ERROR_GEN_FAILURE rather than success; call this only
// after a failure.
DWORD Win32ErrorFromErrno(int error) {
  for (const auto& m : kMappings) {
    if (m.error == error) return m.code;
  }
  return ERROR_GEN_FAILURE;
}

}  // namespace orva::win32
