// The streams a command talks through, and its yes/no questions.
#pragma once

#include <iosfwd>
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

}  // namespace orva::admin
