// The product's version, the project's (and the Debian package's upstream version), and the line
// that every program's --version prints.
#pragma once

#include <string>
#include <string_view>

namespace orva::common {

// "0.1.0"
std::string_view ProductVersion();

// "PROGRAM (Orva) VERSION", without a newline: the first line as GNU programs print it, which
// help2man reads.
std::string VersionLine(std::string_view program);

}  // namespace orva::common
