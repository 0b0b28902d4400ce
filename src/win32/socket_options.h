// Options of a socket that a library outside ours opened and owns (cpp-httplib's listening
// socket): only its options are set here, never its life.
#pragma once

#include "win32/types.h"

namespace orva::win32 {

// For a listening socket before its bind: the port may be taken back from the connections of
// an earlier process that still wait out TIME_WAIT, so that a restart binds at once, as a
// Windows socket does; and no other socket may share the port while this one holds it (no
// SO_REUSEPORT), so that a second server on the port fails instead of taking half the
// connections. FALSE when the option is refused, with the last error a Winsock code
// (WSAENOTSOCK 10038 for a descriptor that is no open socket).
BOOL SetListenAddressReuse(int socket);

}  // namespace orva::win32
