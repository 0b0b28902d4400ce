// The C++ header orva-rc writes for a program's code: the message ids its sources name, so that
// the code and the message table share one list of events.
#pragma once

#include <string>
#include <vector>

#include "rc_source.h"

namespace orva::rc {

// Whether text is a C++ namespace name: identifiers joined by "::".
bool IsNamespaceName(const std::string& text);

// A header that defines each name as `inline constexpr std::uint32_t NAME = ID;` in the C++
// namespace name_space ("orva::logging"), in the order of the ids, each under a comment with its
// text. source_names go into the header's first line only. Raises RcError when name_space is not
// a namespace name.
std::string MessageIdHeader(std::vector<MessageSymbol> symbols, const std::string& name_space,
                            const std::vector<std::string>& source_names);

}  // namespace orva::rc
