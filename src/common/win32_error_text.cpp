/*
 * Turns Windows error numbers into short English texts for people to read. A non-negative code is
 * found by binary search in a constant table sorted by code, and its message is then squeezed onto
 * one line. The codes -1 to -8 index a separate array of decompression error names instead. A code
 * that neither table knows becomes "?", except in SystemMessageText, which returns nullptr so that
 * its caller can tell a gap from a text. Nothing here changes after compilation, so the functions
 * share no mutable state and can be called in any order.
 */
#include "common/win32_error_text.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace orva::common {

namespace {

// One row of the message table. It stays a plain aggregate of constants, so the whole table can be
// built at compile time and its order checked there. A new row must go in at its sorted place, or
// the build stops at the static_assert below.
struct SystemMessage {
  // The search key: both the order check and the binary search compare this member alone. It is
  // unsigned like the argument of SystemMessageText, so no comparison mixes signs.
  std::uint32_t code;
  // Points at a string literal, which lives as long as the program. SystemMessageText hands out
  // this very pointer, so a caller may keep it and must not free it.
  const char* text;
};

// Sorted by code for the binary search below.
constexpr SystemMessage kSystemMessages[] = {
    {0, "The operation succeeded."},
    {1, "The function is not valid for this object."},
    {2, "The file could not be found."},
    {3, "The path could not be found."},
    {4, "No more files can be opened at this time."},
    {5, "Access was denied."},
    {6, "The handle is not valid."},
    {8, "There is not enough memory to carry out this command."},
    {13, "The data is not valid."},
    {14, "There is not enough memory to finish this operation."},
    {15, "The drive could not be found."},
    {19, "The medium is write-protected."},
    {21, "The device is not ready for use."},
    {23, "The data could not be read because of a data error (cyclic redundancy check)."},
    {29, "The device could not be written to."},
    {30, "The device could not be read from."},
    {31, "A device attached to the system does not work."},
    {32, "The file is in use by another process."},
    {33, "Another process has locked a part of the file."},
    {38, "The end of the file has been reached."},
    {39, "There is no room left on the disk."},
    {50, "The system does not support this request."},
    {64, "The network share or name has gone away."},
    {80, "The file already exists."},
    {82, "The file or folder could not be made."},
    {87, "A parameter is not valid."},
    {109, "The other end has closed the pipe."},
    {110, "The device or file could not be opened."},
    {111, "The file name exceeds the allowed length."},
    {112, "The disk has too little free space for the operation."},
    {120, "This function is not available on this system."},
    {122, "The buffer given to the system call is too small for the data."},
    {123, "The syntax of the file name, directory name or volume label is not valid."},
    {126, "The module could not be found."},
    {127, "The procedure could not be found."},
    {131, "The file pointer cannot be moved before the start of the file."},
    {158, "The part of the file was not locked."},
    {161, "The path given is not valid."},
    {170, "The resource is busy right now."},
    {183, "The file cannot be created because it already exists."},
    {193, "The file is not a program or library that this system can load."},
    {206, "The name or extension of the file is too long."},
    {232, "The pipe is closing."},
    {233, "Nothing is connected to the other end of the pipe."},
    {234, "There is more data to read."},
    {258, "The wait gave up when its time limit ran out."},
    {259, "There is no more data."},
    {267, "The directory name is not valid."},
    {288, "The caller tried to release a mutex it does not own."},
    {298, "A semaphore was posted too many times."},
    {487, "The address being accessed is not valid."},
    {995, "The I/O operation was aborted because its thread ended or the application asked so."},
    {1009, "The registry database is damaged."},
    {1010, "The registry key is not valid."},
    {1011, "Opening the registry key failed."},
    {1012, "Reading the registry key failed."},
    {1013, "Writing the registry key failed."},
    {1014, "A registry file had to be recovered from its log or its copy."},
    {1015, "The registry is damaged beyond recovery."},
    {1016, "An I/O operation started by the registry failed and cannot be recovered."},
    {1017, "The file could not be loaded into the registry because it is not a registry file."},
    {1018, "The registry key has been marked for deletion, so it cannot be changed."},
    {1019, "The registry log could not get the space it needs."},
    {1020, "A link cannot be made in a registry key that already has subkeys or values."},
    {1021, "A stable subkey cannot be made under a volatile parent key."},
    {1051, "A stop request was sent to a service that other running services depend on."},
    {1052, "The request is not valid for this service."},
    {1053, "The service did not answer the start or control request in time."},
    {1054, "No thread could be created for the service."},
    {1055, "Another program holds the lock on the service database."},
    {1056, "The service is already running."},
    {1057, "The account does not exist, or its name or password is wrong."},
    {1058, "The service cannot start because it is disabled or has no enabled device."},
    {1059, "The service dependencies form a circle."},
    {1060, "The service is not installed."},
    {1061, "The service cannot take control requests at this time."},
    {1062, "The service is not running."},
    {1063, "The service program failed to connect to the service control manager."},
    {1064, "The service raised an exception while it handled the control request."},
    {1065, "The database does not exist."},
    {1066, "The service returned an error code of its own."},
    {1067, "The process ended unexpectedly."},
    {1068, "A service or group this service depends on could not start."},
    {1069, "The service could not start because its logon failed."},
    {1070, "The service stopped responding while it was starting."},
    {1071, "The lock on the service database is not valid."},
    {1072, "The service has been marked for deletion."},
    {1073, "A service of that name is already installed."},
    {1074, "The system is running with its last configuration known to be good."},
    {1075, "A service this service depends on does not exist or has been marked for deletion."},
    {1076, "This boot has already been accepted as the last configuration known to be good."},
    {1077, "The service has not been started since the last boot."},
    {1078, "The name is already used as a service name or a service display name."},
    {1079, "This service runs under another account than the other services in its process."},
    {1168, "The element could not be found."},
    {1225, "The remote system refused the network connection."},
    {1226, "The network connection was closed in an orderly way."},
    {1227, "The network endpoint already has an address."},
    {1228, "The network endpoint has no address yet."},
    {1229, "The operation was tried on a network connection that does not exist."},
    {1230, "The operation was tried on a network connection that is still active."},
    {1231, "The network cannot be reached."},
    {1232, "The remote host cannot be reached."},
    {1233, "The protocol cannot be reached on the remote system."},
    {1234, "No service is listening on the remote network endpoint."},
    {1235, "The request was cancelled before it finished."},
    {1236, "The local system aborted the network connection."},
    {1311, "No logon server is available to serve the logon request."},
    {1312, "The logon session does not exist or has already ended."},
    {1326, "The user name or the password is wrong."},
    {1327, "Restrictions on the user account prevent this logon."},
    {1328, "The account may not log on at this time of day."},
    {1329, "The account may not log on to this computer."},
    {1330, "The password of the account has expired."},
    {1331, "The account is disabled."},
    {1332, "Account names could not be mapped to security identifiers."},
    {1359, "The system hit an internal error."},
    {1385, "The user has not been granted the requested logon type on this computer."},
    {1400, "The window handle is not valid."},
    {1401, "The menu handle is not valid."},
    {1402, "The cursor handle is not valid."},
    {1407, "The window class could not be found."},
    {1410, "The window class already exists."},
    {1411, "The window class does not exist."},
    {1412, "The window class still has windows."},
    {1413, "The index is not valid."},
    {1444, "The thread identifier is not valid."},
    {1450, "There are not enough system resources to finish the requested service."},
    {1455, "The paging file is too small to finish this operation."},
    {1460, "The operation gave up because its time-out expired."},
    {1500, "The event log file is damaged."},
    {1502, "The event log file is full."},
    {1722, "The RPC server cannot be reached."},
    {1816, "There is not enough quota to finish the requested service."},
    {1909, "The account is locked out and cannot be logged on to now."},
    {10004, "A blocking socket call was interrupted."},
    {10009, "The file handle given to the socket call is not valid."},
    {10013, "The socket's access permissions do not allow this access."},
    {10014, "A pointer given to the socket call is not a valid address."},
    {10022, "An argument given to the socket call is not valid."},
    {10024, "Too many sockets are open."},
    {10035, "The non-blocking socket operation cannot finish at once."},
    {10036, "A blocking socket operation is in progress."},
    {10037, "An operation is already in progress on the non-blocking socket."},
    {10038, "The operation was tried on something that is not a socket."},
    {10039, "The socket operation needs a destination address."},
    {10040, "The datagram was larger than the buffer that received it."},
    {10041, "The protocol does not suit the type of the socket."},
    {10042, "The socket option or level is unknown or not supported."},
    {10043, "The protocol is not supported or not configured on this system."},
    {10044, "The socket type is not supported in this address family."},
    {10045, "The operation is not supported for this type of socket."},
    {10046, "The protocol family is not supported or not configured on this system."},
    {10047, "The address family is not supported by the protocol family."},
    {10048, "The socket address (protocol, network address and port) is already in use."},
    {10049, "The address asked for does not belong to this machine or is not valid here."},
    {10050, "The network is down."},
    {10051, "The network cannot be reached from this host."},
    {10052, "The connection was dropped because a keep-alive check failed during the operation."},
    {10053, "The software on this host aborted the connection."},
    {10054, "The remote host closed the connection by force."},
    {10055, "No buffer space is left for the socket operation."},
    {10056, "The socket is already connected."},
    {10057, "The socket is not connected."},
    {10058, "The socket has already been shut down in that direction."},
    {10060, "The connection attempt timed out because the remote party did not answer."},
    {10061, "The remote machine actively refused the connection."},
    {10064, "The remote host is down."},
    {10065, "There is no route to the remote host."},
    {10091, "The network subsystem is not ready yet."},
    {10092, "This version of Windows Sockets is not supported."},
    {10093, "Windows Sockets has not been started successfully."},
    {11001, "The host is not known."},
    {11002, "The host name could not be looked up at this time, so try again later."},
    {11004, "The name is valid, but it has no data record of the requested type."},
};

// Strictly ascending: sorted, and no code twice.
static_assert(std::ranges::adjacent_find(kSystemMessages, std::ranges::greater_equal{},
                                         &SystemMessage::code) == std::end(kSystemMessages));

// Decompression errors, -1 first.
constexpr std::array<std::string_view, 8> kLzErrorNames = {
    "LZERROR_BADINHANDLE", "LZERROR_BADOUTHANDLE", "LZERROR_READ",     "LZERROR_WRITE",
    "LZERROR_GLOBALLOC",   "LZERROR_GLOBLOCK",     "LZERROR_BADVALUE", "LZERROR_UNKNOWNALG"};

// The original read the message into a 1000-byte buffer, terminator included.
constexpr std::size_t kMaxMessageLength = 999;

// Copies the message byte by byte and leaves out carriage returns and line feeds. They are
// dropped, not replaced by a blank, so "one\r\ntwo" would come out as "onetwo"; a message that
// spans lines needs its own blank at the break.
std::string OneLine(std::string_view message) {
  std::string line;
  for (const char c : message) {
    // Tested before the append, so the result can reach 999 bytes but never 1000. The count is of
    // bytes kept, so dropped line breaks use up none of the limit. The cut falls between bytes,
    // not characters, which makes no difference for the plain ASCII texts of the table.
    if (line.size() == kMaxMessageLength) break;
    if (c != '\r' && c != '\n') line.push_back(c);
  }
  return line;
}

}  // namespace

// Finds the first row whose code is not less than the one asked for, then checks that it is an
// exact match. Code 5 lands on its own row; code 7 has none, so the search stops at the row for 8
// and the result is nullptr.
const char* SystemMessageText(std::uint32_t code) {
  // The empty braces choose the default less-than comparison, and the projection applies it to the
  // code of each row. This is valid only while the table is sorted by that member.
  const auto* found = std::ranges::lower_bound(kSystemMessages, code, {}, &SystemMessage::code);
  // The end test has to come first: for a code above 11004, the last in the table, the search
  // returns the end position, which must not be dereferenced.
  if (found == std::end(kSystemMessages) || found->code != code) return nullptr;
  return found->text;
}

// Splits on the sign of the code and always returns some text. For example, 5 gives "Access was
// denied.", 7 gives "?" because the table has no such row, -3 gives "LZERROR_READ" and -9 gives
// "?".
std::string Win32ErrorText(int code) {
  // Negative codes must leave here, before the conversion to unsigned further down. That
  // conversion would turn -1 into 4294967295, which the system table does not hold, and the
  // decompression name would be lost.
  if (code < 0) {
    // Maps -1 to index 0 and -8 to index 7. The value is widened before it is negated because the
    // smallest int has no positive counterpart in int, and negating it there would overflow.
    // Widened, -2147483648 becomes index 2147483647, which the bounds test on the next line turns
    // away.
    const auto index = static_cast<std::size_t>(-static_cast<long long>(code) - 1);
    // The index is known not to be negative here, so one upper bound is enough. The name is copied
    // into a std::string, which also gives both branches a common type.
    return index < kLzErrorNames.size() ? std::string(kLzErrorNames[index]) : "?";
  }
  // The code is zero or greater at this point, so the conversion keeps its value.
  const char* text = SystemMessageText(static_cast<std::uint32_t>(code));
  // The null test guards the call: OneLine takes a string_view, and building one from a null
  // pointer is undefined behaviour.
  return text != nullptr ? OneLine(text) : "?";
}

// Takes the code unsigned but looks it up as a signed int, so a value with the top bit set follows
// the negative path. Code 2 gives "The file could not be found. (2)", while 2147500037 becomes
// -2147467259 on the way and gives "? (2147500037)". The highest eight values fall on the
// decompression names: 4294967295 is looked up as -1 and gives "LZERROR_BADINHANDLE (4294967295)".
std::string Win32ErrorWithCode(std::uint32_t code) {
  // The number is printed from the unsigned argument, not from the converted one, so it never
  // shows a minus sign.
  return Win32ErrorText(static_cast<int>(code)) + " (" + std::to_string(code) + ")";
}

}  // namespace orva::common
