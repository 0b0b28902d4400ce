// Case without regard to the process's locale: names of protocols, of registry keys and values,
// of accounts, mailboxes and directory objects compare as Windows and SQLite's NOCASE compare
// them, folding the ASCII letters A to Z and nothing else. A byte from 0x80 up is part of a
// character of some code page and stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace orva::common {

// For 8-bit text and UTF-16 units alike.
template <typename Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char{'A'} && c <= Char{'Z'} ? static_cast<Char>(c - 'A' + 'a') : c;
}
template <typename Char>
constexpr Char AsciiUpper(Char c) {
  return c >= Char{'a'} && c <= Char{'z'} ? static_cast<Char>(c - 'a' + 'A') : c;
}

std::string AsciiLowercase(std::string_view text);
std::string AsciiUppercase(std::string_view text);

bool SameNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

}  // namespace orva::common
