// The resource source language of orva-rc (described in README.md): VERSIONINFO and
// MESSAGETABLE statements in an rc-like syntax.
#pragma once

#include <string>
#include <vector>

#include "rc_binary.h"

namespace orva::rc {

// A message id named in a source (`kName = id, "text"`), for the program's constants.
struct MessageSymbol {
  std::string name;
  std::uint32_t id = 0;
  std::u16string text;  // the text of the entry that names it
  std::string origin;   // "file:line"
};

// Parses the UTF-8 text of one source file and appends its resources, each in binary form, and
// the message ids it names to symbols when given. file_name is only for messages. Raises RcError
// "FILE:LINE: reason" on the first error, a name given to two ids or an id with two names
// (counting the symbols already there) among them.
void ParseSource(const std::string& text, const std::string& file_name,
                 std::vector<Resource>& resources, std::vector<MessageSymbol>* symbols = nullptr);

}  // namespace orva::rc
