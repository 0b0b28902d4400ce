#include "common/float_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace orva::common {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Moves pos past a run of digits and tells how many there were.
std::size_t SkipDigits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos - start;
}

// The number in the C form std::from_chars reads ('.' separator, no leading '+'), or an empty
// string when text does not follow the grammar.
std::string ToCanonicalForm(std::string_view text, char decimal_separator) {
  std::string canonical(text);
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t digits = SkipDigits(text, pos);
  if (pos < text.size() && text[pos] == decimal_separator) {
    canonical[pos++] = '.';
    digits += SkipDigits(text, pos);
  }
  if (digits == 0) return {};
  if (pos < text.size() && (text[pos] == 'E' || text[pos] == 'e')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (SkipDigits(text, pos) == 0) return {};
  }
  if (pos != text.size()) return {};
  if (canonical.front() == '+') canonical.erase(0, 1);
  return canonical;
}

}  // namespace

bool TryTextToFloat(std::string_view text, char decimal_separator, double& value) {
  const std::string canonical = ToCanonicalForm(TrimBlanks(text), decimal_separator);
  if (canonical.empty()) return false;
  double parsed = 0;
  const char* end = canonical.data() + canonical.size();
  const auto [ptr, error] = std::from_chars(canonical.data(), end, parsed);
  if (error != std::errc{} || ptr != end) return false;
  value = parsed;
  return true;
}

std::string FloatToText(double value, char decimal_separator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";  // also for -0, which the library prints without a sign

  // %.15G chooses fixed or exponent form and drops trailing zeros; only the spelling of the
  // exponent ("e-05" there, "E-5" here) and the separator differ.
  char buffer[32];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15).ptr;
  const std::string_view printed(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = printed.find('e');

  std::string text(printed.substr(0, e));
  if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
    text[dot] = decimal_separator;
  }
  if (e != std::string_view::npos) {
    std::string_view exponent = printed.substr(e + 1);
    int power = 0;
    if (exponent.front() == '+') exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), power);
    text += 'E';
    text += std::to_string(power);
  }
  return text;
}

}  // namespace orva::common
