// What Kannel's fake phone received: the WSP reply's status and content type, read from the
// packet dump that `fakewap -D 2` prints, and the text and links of a compiled deck (WBXML).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva::testing {

inline constexpr const char* kCompiledWml = "application/vnd.wap.wmlc";

struct WspReply {
  int status = 0;            // as an HTTP status: 200, 502, ...
  std::string content_type;  // the media type without parameters
};

// The last WSP Reply among fakewap's "Received packet (len N): 12 80 02 04 20 ..." lines (the
// hex dump holds a packet's first 16 bytes: the WTP header, then the WSP PDU). Nothing when no
// reply arrived; a reply whose content type does not fit in the dump reads as "(cut off)".
std::optional<WspReply> ParseFakewapOutput(const std::string& output);

struct WmlDeck {
  std::string text;                // the character data of the cards, strings joined
  std::vector<std::string> hrefs;  // every href, variable references written as $(NAME)
  std::string error;               // not empty when the bytes are no WBXML deck we can read
};

// Reads a WML 1.1 deck in WBXML 1.x, as Kannel's compiler writes it.
WmlDeck ReadCompiledDeck(const std::string& wbxml);

}  // namespace orva::testing
