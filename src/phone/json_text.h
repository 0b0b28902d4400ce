// The texts of the page's JSON answers: quoted strings and bytes in base64 (a deck is bytes in
// its own character set; the page decodes them by the deck's declaration, as a phone does).
#pragma once

#include <string>
#include <string_view>

namespace orva::phone {

// text as a JSON string, quotes included. Bytes from 0x80 up pass unchanged: callers hand over
// ASCII or UTF-8.
std::string JsonQuote(std::string_view text);

// bytes in base64 (RFC 4648, with padding).
std::string Base64(std::string_view bytes);

}  // namespace orva::phone
