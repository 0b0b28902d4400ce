#include "admin/reg_operations.h"

#include <ostream>
#include <stdexcept>

#include "admin/reg_error.h"
#include "admin/reg_messages.h"
#include "common/ascii_case.h"

namespace orva::admin {

KeyName KeyArgument(std::string_view text) {
  try {
    return ParseKeyName(text, RootSpelling::kShortOrLong);
  } catch (const std::invalid_argument& e) {
    std::string reason = e.what();
    if (!reason.empty()) reason[0] = common::AsciiUpper(reason[0]);
    throw InvalidKeyName(reason + ".");
  }
}

int Succeeded(Console& console) {
  console.out << reg_text::kSuccess << '\n';
  return 0;
}

int Cancelled(Console& console) {
  // Not an error, but nothing was done, and scripts must be able to tell.
  console.err << reg_text::kCancelled << '\n';
  return 1;
}

}  // namespace orva::admin
