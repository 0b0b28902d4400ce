// The one writer of JSON strings: orva-admin's --json listings and orva-phone's answers to its
// page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orva::common {

// text (UTF-8) as a JSON string, quotes included. Characters pass as they are, so the answer
// reads as the text does; escaped are the quote, the backslash and every control character (C0,
// DEL and C1, so that a text a server or a calendar chose cannot move a terminal's cursor: "\n",
// "\r", "\t", the others as "\u00XX"). Bytes that are no well-formed UTF-8 become U+FFFD, one
// for each maximal ill-formed part as Unicode recommends, so the answer is valid JSON whatever
// the text holds. 8-bit text is converted first (Utf8FromLatin1).
std::string JsonString(std::string_view text);

// The bytes of the control character that UTF-8 text starts with: 1 for C0 and DEL, 2 for a C1
// control (U+0080 to U+009F, CSI and OSC among them), 0 for anything else. The characters that
// JsonString escapes, and that a terminal must be shown rather than sent.
std::size_t ControlCharacterLength(std::string_view text);

// ISO-8859-1 text (the registry's, the event log's: each byte is its code point) as UTF-8.
std::string Utf8FromLatin1(std::string_view text);

// ISO-8859-1 text as a JSON string: JsonString(Utf8FromLatin1(text)).
std::string JsonStringFromLatin1(std::string_view text);

}  // namespace orva::common
