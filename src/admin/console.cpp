#include "admin/console.h"

#include <sodium.h>

#include <iostream>
#include <string>

#include "common/ascii_case.h"
#include "win32/console.h"

namespace orva::admin {
namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool IsYes(std::string_view answer) {
  std::string lower = common::AsciiLowercase(Trimmed(answer));
  return lower == "y" || lower == "yes";
}

}  // namespace

Console StandardConsole() {
  return Console{std::cin, std::cout, std::cerr, win32::IsTerminal(win32::StandardStream::kInput)};
}

bool AskYesNo(Console& console, std::string_view prompt) {
  console.out << prompt << std::flush;
  std::string answer;
  bool answered = static_cast<bool>(std::getline(console.in, answer));
  if (!console.interactive) console.out << '\n';
  return answered && IsYes(answer);
}

void Secret::Wipe() {
  if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
  text_.clear();
}

bool ReadLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool ReadHidden(Console& console, const std::string& prompt, std::string& line) {
  console.err << prompt << std::flush;
  win32::HiddenInput hidden;
  return ReadLine(console.in, line);
}

std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      hex(c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      hex(c);  // U+0080 to U+009F, the C1 controls (CSI and OSC among them)
      hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace orva::admin
