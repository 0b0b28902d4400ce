/*
 * Checks and converts what a caller passed in the C blocks before the directory sees it. What it
 * refuses is thrown as a DirectoryError, whose code CodeOf returns at the C boundary.
 */
#include "exchange/dapi/dapi_common.h"

#include <cstring>

namespace orva::exchange::dapi {

void RequireServer(const char* server) {
  // The directory is asked for first, so a machine without one fails even when server is null.
  if (!Directory::Exists())
    throw DirectoryError(kDirectoryUnavailable, "there is no directory on this machine");
  if (server && !Directory::IsServer(server))
    throw DirectoryError(kDirectoryUnavailable,
                         "\"" + std::string(server) + "\" is not a server of this directory");
}

void InvalidParameter(const std::string& message) {
  throw DirectoryError(kDirectoryInvalidParameter, message);
}

std::string ValueText(const ATT_VALUE& value) {
  if (value.DapiType != DAPI_STRING8 || !value.Value.pszA)
    InvalidParameter("a name or text value is not 8-bit text");
  const char* text = value.Value.pszA;
  // strnlen stops at size, so text without a NUL is not read past its end: size 3 over "abcdef"
  // gives "abc".
  return value.size == 0 ? std::string(text) : std::string(text, strnlen(text, value.size));
}

DirectoryValue ToDirectoryValue(const ATT_VALUE& value) {
  switch (value.DapiType) {
    case DAPI_STRING8:
      return DirectoryValue::Text(ValueText(value));
    case DAPI_BOOL:
      return DirectoryValue::Boolean(value.Value.bValue != 0);
    case DAPI_BINARY:
      // An empty binary value may come with a null pointer, so the size is tested before the
      // pointer.
      if (value.size == 0) return DirectoryValue::Binary({});
      if (!value.Value.lpBinary) InvalidParameter("a binary value has no data");
      return DirectoryValue::Binary(
          std::string(reinterpret_cast<const char*>(value.Value.lpBinary), value.size));
    default:
      InvalidParameter("a value has the unknown type " + std::to_string(value.DapiType));
  }
}

}  // namespace orva::exchange::dapi
