/*
 * Converts registry data to the text of the reg command line and back, with one table of type
 * names serving both directions. DataText chooses a form by type and falls back to hex when the
 * bytes do not fit it; DataFromText parses strictly and throws std::invalid_argument with a
 * reason. The two are not exact inverses, because DataText shows a string only up to its first
 * NUL.
 */
#include "admin/reg_value_text.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/ascii_case.h"

namespace orva::admin {
namespace {

using win32::BYTE;
using win32::DWORD;

struct TypeEntry {
  DWORD type;
  std::string_view name;
  bool settable;  // add's /t takes it
};

// TypeName searches all rows, while SettableType passes over those marked false: such types can be
// listed but not chosen for a new value.
const TypeEntry kTypes[] = {
    {win32::REG_NONE, "REG_NONE", true},
    {win32::REG_SZ, "REG_SZ", true},
    {win32::REG_EXPAND_SZ, "REG_EXPAND_SZ", true},
    {win32::REG_BINARY, "REG_BINARY", true},
    {win32::REG_DWORD, "REG_DWORD", true},
    {win32::REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN", false},
    {win32::REG_LINK, "REG_LINK", false},
    {win32::REG_MULTI_SZ, "REG_MULTI_SZ", true},
    {8, "REG_RESOURCE_LIST", false},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR", false},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST", false},
    {win32::REG_QWORD, "REG_QWORD", true},
};

// Each byte takes two digits with no separator, so 0A FF becomes "0AFF", a form that BytesFromHex
// reads back.
std::string UpperHex(std::span<const BYTE> data) {
  std::string text;
  for (BYTE b : data) text += fmt::format("{:02X}", b);
  return text;
}

// Starts at the last byte, the most significant one: 90 1F 00 00 gives 0x1f90. The result holds 8
// bytes at most, and DataText calls this only for 4 or 8.
std::uint64_t LittleEndian(std::span<const BYTE> data) {
  std::uint64_t value = 0;
  for (std::size_t i = data.size(); i-- > 0;) value = value << 8 | data[i];
  return value;
}

std::vector<BYTE> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A number of add's /d: decimal, or hexadecimal after 0x, no larger than max.
std::uint64_t Number(std::string_view type_name, std::string_view text, std::uint64_t max) {
  if (text.empty()) return 0;  // as reg.exe: /d "" or no /d stores zero
  // A bare "0x" does not count as hexadecimal; it is read as decimal and refused at the x.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string_view digits = hex ? text.substr(2) : text;
  unsigned base = hex ? 16 : 10;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = HexDigitValue(c);
    // HexDigitValue also knows the letters a to f, so the comparison with base is what refuses
    // "1f" as a decimal number.
    if (d < 0 || static_cast<unsigned>(d) >= base) {
      throw std::invalid_argument(fmt::format(
          "{} data \"{}\" is not a decimal number or a hexadecimal one beginning with 0x",
          type_name, text));
    }
    // Tested before multiplying, since a 64-bit overflow would go unnoticed afterwards. With max
    // 4294967295 and value 429496729, the digit 5 gives a bound of 429496729 and passes, while 6
    // gives 429496728 and throws.
    if (value > (max - static_cast<unsigned>(d)) / base) {
      throw std::invalid_argument(
          fmt::format("{} data \"{}\" is larger than {} (0x{:x})", type_name, text, max, max));
    }
    value = value * base + static_cast<unsigned>(d);
  }
  return value;
}

// The lowest byte is stored first: 8080 in 4 bytes becomes 90 1F 00 00. Bits beyond size are
// dropped, so callers bound the value through Number's max.
std::vector<BYTE> LittleEndianBytes(std::uint64_t value, std::size_t size) {
  std::vector<BYTE> bytes(size);
  for (auto& b : bytes) {
    b = static_cast<BYTE>(value);
    value >>= 8;
  }
  return bytes;
}

std::vector<BYTE> MultiString(std::string_view text, std::string_view separator) {
  std::vector<BYTE> bytes;
  if (text.empty()) return {0};  // an empty list is its terminator alone
  // With the default separator, a\0b is stored as a, NUL, b, NUL, NUL. A separator at the start or
  // end, or two in a row, yields an empty entry and throws; so does an empty separator, which is
  // found at once.
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    std::string_view entry = text.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty string would end the list there: Windows would never see the strings after it.
    if (entry.empty()) {
      throw std::invalid_argument(
          fmt::format("REG_MULTI_SZ data \"{}\" has an empty string between separators \"{}\"",
                      text, separator));
    }
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    bytes.push_back(0);
    if (end == std::string_view::npos) break;
    start = end + separator.size();
  }
  bytes.push_back(0);
  return bytes;
}

std::vector<BYTE> BytesFromHex(std::string_view text) {
  // The length is checked first because the loop reads digits in pairs, and an odd count would
  // take text[i + 1] past the end. Empty text passes and gives no bytes.
  if (text.size() % 2 != 0) {
    throw std::invalid_argument(
        fmt::format("REG_BINARY data \"{}\" has an odd number of hex digits", text));
  }
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigitValue(text[i]), low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      throw std::invalid_argument(
          fmt::format("REG_BINARY data \"{}\" has a character that is not a hex digit", text));
    }
    bytes.push_back(static_cast<BYTE>(high << 4 | low));
  }
  return bytes;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A type without a row is shown by its number, so 12 becomes "REG_0xc".
std::string TypeName(DWORD type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return std::string(t.name);
  }
  return fmt::format("REG_0x{:x}", type);
}

std::optional<DWORD> SettableType(std::string_view name) {
  for (const auto& t : kTypes) {
    if (t.settable && common::SameNoCase(name, t.name)) return t.type;
  }
  return std::nullopt;
}

std::string DataText(DWORD type, std::span<const BYTE> data) {
  switch (type) {
    case win32::REG_SZ:
    case win32::REG_EXPAND_SZ: {
      std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      // If no NUL is found, the whole data is taken, so a string stored without its terminator is
      // still shown in full.
      return std::string(text.substr(0, text.find('\0')));
    }
    case win32::REG_MULTI_SZ: {
      std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);  // the list's terminator
      // With the trailing NULs gone, those that remain stand between strings: a, NUL, b, NUL, NUL
      // is shown as a\0b.
      std::string joined;
      for (char c : text) {
        if (c == '\0') {
          joined += kDefaultMultiStringSeparator;
        } else {
          joined += c;
        }
      }
      return joined;
    }
    case win32::REG_DWORD:
      // Data of any other length leaves the switch and is shown as raw hex: a REG_DWORD of the two
      // bytes 90 1F prints "901F".
      if (data.size() == 4) return fmt::format("0x{:x}", LittleEndian(data));
      break;
    case win32::REG_QWORD:
      if (data.size() == 8) return fmt::format("0x{:x}", LittleEndian(data));
      break;
    default:
      break;
  }
  return UpperHex(data);
}

std::vector<BYTE> DataFromText(DWORD type, std::string_view text, std::string_view separator) {
  switch (type) {
    case win32::REG_DWORD:
      return LittleEndianBytes(Number("REG_DWORD", text, 0xFFFFFFFFu), 4);
    case win32::REG_QWORD:
      return LittleEndianBytes(Number("REG_QWORD", text, ~std::uint64_t{0}), 8);
    case win32::REG_MULTI_SZ:
      return MultiString(text, separator);
    case win32::REG_BINARY:
      return BytesFromHex(text);
    default: {
      // REG_SZ, REG_EXPAND_SZ and, as reg.exe does, REG_NONE: the text with its NUL.
      std::vector<BYTE> bytes = Bytes(text);
      bytes.push_back(0);
      return bytes;
    }
  }
}

std::string ValueLabel(std::string_view name) {
  // The quotes keep a value literally named (Default) apart from the key's default value, which is
  // shown without them.
  return name.empty() ? std::string(kDefaultValueName) : fmt::format("\"{}\"", name);
}

}  // namespace orva::admin
