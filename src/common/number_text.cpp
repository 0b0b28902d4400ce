/*
 * Reads 32-bit integers from decimal or prefixed hexadecimal text and writes them as hexadecimal.
 * ParseInteger strips blanks, sign and prefix in that order, then has ReadDigits check the rest
 * against a limit; StrToIntDef turns any failure into the caller's fallback.
 */
#include "common/number_text.h"

#include <charconv>
#include <limits>

namespace orva::common {

namespace {

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

int DigitValue(char c, int base) {
  int digit = base;  // not a digit
  if (c >= '0' && c <= '9')
    digit = c - '0';
  else if (c >= 'a' && c <= 'f')
    digit = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    digit = c - 'A' + 10;
  return digit < base ? digit : -1;
}

// Strips the hexadecimal prefix ("$", "x" or "0x"; a capital X is no prefix) and tells whether
// there was one.
bool TakeHexPrefix(std::string_view& text) {
  for (const std::string_view prefix : {"$", "x", "0x"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      return true;
    }
  }
  return false;
}

struct Magnitude {
  NumberTextStatus status;
  std::uint64_t value;
};

// The unsigned value of a run of digits; kOutOfRange once it passes limit (the digits are still
// checked, so a bad character wins over a too-large value).
Magnitude ReadDigits(std::string_view digits, int base, std::uint64_t limit) {
  if (digits.empty()) return {NumberTextStatus::kInvalid, 0};
  Magnitude result{NumberTextStatus::kOk, 0};
  for (const char c : digits) {
    const int digit = DigitValue(c, base);
    if (digit < 0) return {NumberTextStatus::kInvalid, 0};
    // Stopping the arithmetic here also prevents overflow: the value never exceeds a 32-bit limit
    // before the next multiplication.
    if (result.status != NumberTextStatus::kOk) continue;
    result.value = result.value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (result.value > limit) result.status = NumberTextStatus::kOutOfRange;
  }
  return result;
}

}  // namespace

// value is written only on success. Blanks are skipped in front only; one after the sign or the
// digits makes the text invalid.
NumberTextStatus ParseInteger(std::string_view text, std::int32_t& value) {
  while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);

  if (TakeHexPrefix(text)) {
    const Magnitude hex = ReadDigits(text, 16, std::numeric_limits<std::uint32_t>::max());
    if (hex.status != NumberTextStatus::kOk) return hex.status;
    const auto bits = static_cast<std::uint32_t>(hex.value);
    // Hexadecimal names a bit pattern, so "$FFFFFFFF" is -1. The sign negates it modulo 2^32,
    // making "-$FFFFFFFF" 1.
    value = static_cast<std::int32_t>(negative ? 0u - bits : bits);
    return NumberTextStatus::kOk;
  }

  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is out of
  // range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  const Magnitude decimal = ReadDigits(text, 10, limit);
  if (decimal.status != NumberTextStatus::kOk) return decimal.status;
  // 64 bits wide, so that 2^31 can be held and negated.
  const auto magnitude = static_cast<std::int64_t>(decimal.value);
  value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return NumberTextStatus::kOk;
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) {
  std::int32_t value = 0;
  return ParseInteger(text, value) == NumberTextStatus::kOk ? value : fallback;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string IntToHex(std::uint32_t value, int digits) {
  // Eight characters hold the largest value, "ffffffff", so the conversion always fits.
  char buffer[8];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  std::string hex(buffer, end);
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  // digits is a minimum width: 0xAB with 4 gives "00AB", with 1 "AB". Zero or less pads nothing.
  if (const auto width = static_cast<std::size_t>(digits > 0 ? digits : 0); hex.size() < width) {
    hex.insert(0, width - hex.size(), '0');
  }
  return hex;
}

}  // namespace orva::common
