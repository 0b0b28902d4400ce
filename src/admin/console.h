// The streams a command talks through, and its yes/no questions.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace orva::admin {

struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // False when answers come from a pipe or file: they are not echoed, so the prompt's line is
  // ended by us to keep the next output off it.
  bool interactive = true;
};

// The process's standard streams.
Console StandardConsole();

// Prints prompt on out and reads one line. True only for y or yes in any case; anything else,
// and the end of input, is no.
bool AskYesNo(Console& console, std::string_view prompt);

// A password in memory that is wiped when it goes.
class Secret {
 public:
  Secret() = default;
  ~Secret() { Wipe(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string& text() { return text_; }
  void Wipe();

 private:
  std::string text_;
};

// text for a terminal: every control character (C0, DEL and C1 in UTF-8) shown as \xNN, so that
// a text a server or a calendar chose cannot move the cursor, retitle the window or hide a line.
std::string Printable(std::string_view text);

// One line of input without its line end; false at the end of input.
bool ReadLine(std::istream& in, std::string& line);

// Prints prompt on err and reads a line from the terminal with echo off, restoring the terminal
// however it ends.
bool ReadHidden(Console& console, const std::string& prompt, std::string& line);

}  // namespace orva::admin
