// The bytes of a deck in the page's JSON answers: a deck is bytes in its own character set, and
// the page decodes them by the deck's declaration, as a phone does.
#pragma once

#include <string>
#include <string_view>

namespace orva::phone {

// bytes in base64 (RFC 4648, with padding).
std::string Base64(std::string_view bytes);

}  // namespace orva::phone
