// Value types and data as reg.exe writes and reads them on its command line: the type names of
// /t and of query's listing, query's text of the data, and the data of add's /d.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/registry.h"

namespace orva::admin {

// "REG_DWORD" and the other Windows names; "REG_0x<hex>" for a type Windows has no name for.
std::string TypeName(win32::DWORD type);

// The types that add's /t accepts (any case); nullopt for any other text.
std::optional<win32::DWORD> SettableType(std::string_view name);

// query's text of the data: REG_DWORD and REG_QWORD as 0x<hex>, strings without their NUL,
// REG_MULTI_SZ's strings joined with the two characters \0, anything else as upper-case hex.
std::string DataText(win32::DWORD type, std::span<const win32::BYTE> data);

inline constexpr std::string_view kDefaultMultiStringSeparator = "\\0";

// The bytes that add stores for /d TEXT of a type: strings with their NUL, numbers decimal or
// 0x<hex>, REG_MULTI_SZ split at separator, REG_BINARY hex digits. Throws std::invalid_argument
// whose what() says why the text is not data of that type.
std::vector<win32::BYTE> DataFromText(win32::DWORD type, std::string_view text,
                                      std::string_view separator = kDefaultMultiStringSeparator);

// The value of a hex digit in either case, or -1 for any other character.
int HexDigitValue(char c);

// How messages name a value: "Port" in quotes, or (Default).
std::string ValueLabel(std::string_view name);

inline constexpr std::string_view kDefaultValueName = "(Default)";

}  // namespace orva::admin
