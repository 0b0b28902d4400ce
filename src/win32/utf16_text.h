// Conversions of the UTF-16 texts in resources: to the 8-bit ANSI text the A functions hand out
// (ISO-8859-1, "?" for what it lacks, as Windows' default character) and to UTF-8 for terminals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orva::win32 {

inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One "?" for a character outside ISO-8859-1, even when UTF-16 needs two units for it.
inline std::string AnsiFromUtf16(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) ++i;
    out += c <= 0xFF ? static_cast<char>(c) : '?';
  }
  return out;
}

inline std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      c = 0xFFFD;  // a lone half of a pair
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 (message entries flagged MESSAGE_RESOURCE_UTF8) to ANSI; a malformed byte becomes "?".
inline std::string AnsiFromUtf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    int more = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    std::uint32_t c = more > 0 ? lead & (0x3Fu >> more) : lead;
    std::size_t next = i + 1;
    for (int k = 0; k < more; ++k, ++next) {
      if (next >= text.size() || (static_cast<unsigned char>(text[next]) & 0xC0) != 0x80) {
        more = -1;
        break;
      }
      c = c << 6 | (static_cast<unsigned char>(text[next]) & 0x3F);
    }
    out += more >= 0 && c <= 0xFF ? static_cast<char>(c) : '?';
    i = more >= 0 ? next : i + 1;
  }
  return out;
}

}  // namespace orva::win32
