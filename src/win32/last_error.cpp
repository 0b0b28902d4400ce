/*
 * Keeps one error code per thread, so threads never overwrite each other's; reading it does not
 * reset it.
 */
#include "win32/types.h"

namespace orva::win32 {
namespace {

thread_local DWORD t_last_error = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError() { return t_last_error; }

void SetLastError(DWORD code) { t_last_error = code; }

}  // namespace orva::win32
