// Request lines are written to the log; passwords in them must not be.
#pragma once

#include <string>
#include <string_view>

namespace orva::common {

// A copy of text where what follows each "P=" or "p=" (up to the next blank, '&', CR, LF or the
// end) reads "********", so the log never shows a password nor its length.
std::string MaskPassword(std::string_view text);

}  // namespace orva::common
