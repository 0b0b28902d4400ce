/*
 * Reads answers and passwords from a Console and makes foreign text fit for a terminal. AskYesNo
 * judges a trimmed, lowercased answer, ReadHidden wraps ReadLine with the echo off, and Printable
 * escapes control characters.
 */
#include "admin/console.h"

#include <sodium.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "common/ascii_case.h"
#include "common/json_text.h"
#include "common/number_text.h"
#include "win32/console.h"

namespace orva::admin {
namespace {

// Returns a view into the caller's text, which must outlive it. "  Yes \r" becomes "Yes".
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
  // A last line without a line end still counts as an answer; only a read that yields nothing is
  // no.
  bool answered = static_cast<bool>(std::getline(console.in, answer));
  if (!console.interactive) console.out << '\n';
  return answered && IsYes(answer);
}

void Secret::Wipe() {
  // Must come before clear(), after which size() is 0 and nothing would be overwritten.
  // sodium_memzero is not optimized away as a plain memset may be.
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
  // Its lifetime spans the read below.
  win32::HiddenInput hidden;
  return ReadLine(console.in, line);
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t control = common::ControlCharacterLength(text);
    for (std::size_t i = 0; i < control; ++i)
      out += "\\x" + common::IntToHex(static_cast<unsigned char>(text[i]), 2);
    if (control == 0) out += text[0];
    // Moves on by at least one byte, or the loop would never end on ordinary text. A tab becomes
    // \x09.
    text.remove_prefix(std::max<std::size_t>(control, 1));
  }
  return out;
}

}  // namespace orva::admin
