#include "win32/socket_options.h"

#include <sys/socket.h>

#include <cerrno>

#include "win32/errno_error.h"

namespace orva::win32 {
namespace {

// The Winsock code that Windows's setsockopt reports for the errors setsockopt(2) can give.
DWORD WinsockErrorOfOption(int error) {
  switch (error) {
    case EBADF:
    case ENOTSOCK:
      return 10038;  // WSAENOTSOCK: Windows tells no closed descriptor from another kind
    case EFAULT:
      return 10014;  // WSAEFAULT
    case EINVAL:
      return 10022;  // WSAEINVAL
    case ENOPROTOOPT:
      return 10042;  // WSAENOPROTOOPT
    case ENOMEM:
    case ENOBUFS:
      return 10055;  // WSAENOBUFS
    default:
      return Win32ErrorFromErrno(error);
  }
}

}  // namespace

BOOL SetListenAddressReuse(int socket) {
  int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    SetLastError(WinsockErrorOfOption(errno));
    return FALSE;
  }
  return TRUE;
}

}  // namespace orva::win32
