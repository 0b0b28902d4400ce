// The resource source language of orva-rc (described in README.md): VERSIONINFO and
// MESSAGETABLE statements in an rc-like syntax.
#pragma once

#include <string>
#include <vector>

#include "rc_binary.h"

namespace orva::rc {

// Parses the UTF-8 text of one source file and appends its resources, each in binary form.
// file_name is only for messages. Raises RcError "FILE:LINE: reason" on the first error.
void ParseSource(const std::string& text, const std::string& file_name,
                 std::vector<Resource>& resources);

}  // namespace orva::rc
