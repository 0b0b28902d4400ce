// What the library's entry points share: the server check, reading values out of the C blocks,
// and turning failures into Windows codes at the C boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "exchange/dapi/dapi.h"
#include "exchange/directory.h"

namespace orva::exchange::dapi {

inline constexpr std::uint32_t kNotEnoughMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t kGeneralFailure = 31;  // ERROR_GEN_FAILURE

// Throws DirectoryError kDirectoryUnavailable unless server is null or a server of this
// directory (which must exist).
void RequireServer(const char* server);

// Throws DirectoryError kDirectoryInvalidParameter with message.
[[noreturn]] void InvalidParameter(const std::string& message);

// A value's text: DAPI_STRING8 up to its size or its NUL. Throws for other types.
std::string ValueText(const ATT_VALUE& value);
// A value as the directory keeps it; ~del is not recognised here.
DirectoryValue ToDirectoryValue(const ATT_VALUE& value);

// Runs f and returns its result, or the Windows code of what it threw.
template <typename F>
std::uint32_t CodeOf(F&& f) noexcept {
  try {
    return f();
  } catch (const DirectoryError& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  } catch (...) {
    return kGeneralFailure;
  }
}

}  // namespace orva::exchange::dapi
