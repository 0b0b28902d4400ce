// JSON texts for the admin tool's --json listings.
#pragma once

#include <string>
#include <string_view>

namespace orva::admin {

// A JSON string of 8-bit ISO-8859-1 text: every byte outside printable ASCII as \u00XX (the
// byte is the code point), quotes and backslashes escaped.
std::string JsonString(std::string_view text);

}  // namespace orva::admin
