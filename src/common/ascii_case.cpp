/*
 * Copies, compares and matches 8-bit text, folding ASCII letters only. The comparison folds both
 * sides byte by byte, and the prefix and suffix tests cut a slice of equal length and hand it
 * over.
 */
#include "common/ascii_case.h"

#include <algorithm>

namespace orva::common {

std::string AsciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  // Tested first, since the subtraction below would wrap around for a suffix longer than text.
  return text.size() >= suffix.size() &&
         SameNoCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace orva::common
