// The one conversion between integers and their texts: configuration values, request
// parameters and registry strings all read integers the way the class library's Val and
// StrToInt do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orva::common {

enum class NumberTextStatus { kOk, kInvalid, kOutOfRange };

// Reads blanks, an optional sign, then decimal digits or hexadecimal digits after "$", "x" or
// "0x". Hexadecimal texts hold up to 32 bits taken as two's complement ("$FFFFFFFF" is -1).
// value is set only on kOk.
NumberTextStatus ParseInteger(std::string_view text, std::int32_t& value);

// The integer of text, or fallback when text is not one.
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback);

// The value of one hexadecimal digit (either case); -1 for any other character.
int HexDigitValue(char c);

// Upper-case hexadecimal, zero-padded to at least digits.
std::string IntToHex(std::uint32_t value, int digits);

}  // namespace orva::common
