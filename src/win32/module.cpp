/*
 * Resolves the /proc/self/exe link into a local buffer, then copies the path out with a
 * terminating NUL.
 */
#include "win32/module.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace orva::win32 {

DWORD GetModuleFileName(void* hModule, LPSTR lpFilename, DWORD nSize) {
  if (hModule != nullptr || !lpFilename) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // Must come before the copy: nSize - 1 would wrap around at 0.
  if (nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  auto size = static_cast<DWORD>(length);
  // Equality counts as short, since the NUL needs room: length 10 with nSize 10 copies 9
  // characters.
  if (size >= nSize) {
    std::memcpy(lpFilename, path, nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, path, size);
  lpFilename[size] = '\0';
  return size;
}

}  // namespace orva::win32
