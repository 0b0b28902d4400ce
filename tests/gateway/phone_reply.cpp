#include "gateway/phone_reply.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace orva::testing {

namespace {

constexpr std::string_view kPacketLine = "Received packet (len ";
constexpr std::uint8_t kWtpResult = 2;
constexpr std::uint8_t kWspReply = 0x04;

// The WSP well-known media types a gateway sends decks and errors as.
struct MediaType {
  std::uint8_t code;
  const char* name;
};
constexpr MediaType kMediaTypes[] = {
    {0x02, "text/html"},
    {0x03, "text/plain"},
    {0x08, "text/vnd.wap.wml"},
    {0x09, "text/vnd.wap.wmlscript"},
    {0x14, "application/vnd.wap.wmlc"},
    {0x15, "application/vnd.wap.wmlscriptc"},
};

std::string WellKnownMedia(std::uint8_t code) {
  for (const auto& m : kMediaTypes) {
    if (m.code == code) return m.name;
  }
  char unknown[32];
  std::snprintf(unknown, sizeof unknown, "(well-known 0x%02X)", code);
  return unknown;
}

// WSP status codes: 0x10-0x4F are 100-415 by class and number, 0x50.. 416.., 0x60.. 500...
int HttpStatus(std::uint8_t wsp) {
  int high = wsp >> 4, low = wsp & 0x0F;
  if (high >= 1 && high <= 4) return high * 100 + low;
  if (high == 5) return 416 + low;
  if (high == 6) return 500 + low;
  return 0;
}

// A uintvar (7 bits a byte, the high bit saying more follow); false when the bytes end first.
bool ReadUintvar(const std::vector<std::uint8_t>& b, std::size_t& at, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 5 && at < b.size(); ++i) {
    std::uint8_t byte = b[at++];
    value = (value << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Content-type-value: a well-known short integer, a text, or the general form (a length, then
// one of those, then parameters we do not need).
std::string ReadContentType(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at >= b.size()) return "(cut off)";
  std::uint8_t first = b[at];
  if (first < 0x20) {
    ++at;
    if (first == 0x1F) {
      std::uint32_t length;
      if (!ReadUintvar(b, at, length)) return "(cut off)";
    }
    if (at >= b.size()) return "(cut off)";
    first = b[at];
  }
  if (first & 0x80) return WellKnownMedia(first & 0x7F);
  std::string text;
  for (; at < b.size() && b[at] != 0; ++at) text += static_cast<char>(b[at]);
  if (at >= b.size()) return "(cut off)";
  return text;
}

std::optional<WspReply> ParsePacket(const std::vector<std::uint8_t>& b) {
  // The WTP Result header is 3 bytes when no transport information items follow (the high bit).
  if (b.size() < 6 || ((b[0] >> 3) & 0x0F) != kWtpResult || (b[0] & 0x80)) return std::nullopt;
  if (b[3] != kWspReply) return std::nullopt;
  WspReply reply;
  reply.status = HttpStatus(b[4]);
  std::size_t at = 5;
  std::uint32_t headers_length;
  if (!ReadUintvar(b, at, headers_length)) {
    reply.content_type = "(cut off)";
    return reply;
  }
  reply.content_type = ReadContentType(b, at);
  return reply;
}

// Reads a WBXML deck token by token; throws std::runtime_error on bytes it cannot read.
class WbxmlReader {
 public:
  explicit WbxmlReader(const std::string& bytes) : b_(bytes) {}

  WmlDeck Read() {
    WmlDeck deck;
    Byte();                   // version
    if (Uint() == 0) Uint();  // public id, or 0 and a string table index
    Uint();                   // charset
    std::uint32_t table_length = Uint();
    if (at_ + table_length > b_.size()) throw std::runtime_error("string table beyond the end");
    table_ = b_.substr(at_, table_length);
    at_ += table_length;
    bool in_attributes = false;
    bool in_href = false;
    std::string href;
    auto end_href = [&] {
      if (in_href) deck.hrefs.push_back(href);
      in_href = false;
      href.clear();
    };
    while (at_ < b_.size()) {
      std::uint8_t token = Byte();
      std::string* sink = in_attributes ? &href : &deck.text;
      switch (token) {
        case 0x00:
          Byte();
          continue;  // SWITCH_PAGE
        case 0x01:   // END
          if (in_attributes) end_href();
          in_attributes = false;
          continue;
        case 0x02:
          *sink += static_cast<char>(Uint());
          continue;  // ENTITY
        case 0x03:
          *sink += Terminated();
          continue;  // STR_I
        case 0x83:
          *sink += TableString(Uint());
          continue;  // STR_T
        case 0x40:
        case 0x41:
        case 0x42:
          *sink += "$(" + Terminated() + ")";
          continue;  // EXT_I
        case 0x80:
        case 0x81:
        case 0x82:
          *sink += "$(" + TableString(Uint()) + ")";
          continue;  // EXT_T
        case 0xC0:
        case 0xC1:
        case 0xC2:
          continue;  // EXT
        case 0xC3:
          at_ += Uint();
          continue;  // OPAQUE
        case 0x43:
          throw std::runtime_error("a processing instruction");
        default:
          break;
      }
      if (in_attributes) {
        if (token >= 0x80) {
          href += AttributeValue(token);
          continue;
        }
        end_href();
        if (token == 0x04) Uint();  // LITERAL: an attribute named in the string table
        // href, href="http://...", href="https://..."
        in_href = token >= 0x4A && token <= 0x4C;
        if (token == 0x4B) href = "http://";
        if (token == 0x4C) href = "https://";
        continue;
      }
      if ((token & 0x3F) == 0x04) Uint();  // LITERAL, LITERAL_A, LITERAL_C, LITERAL_AC
      in_attributes = (token & 0x80) != 0;
    }
    return deck;
  }

 private:
  std::uint8_t Byte() {
    if (at_ >= b_.size()) throw std::runtime_error("ends within a token");
    return static_cast<std::uint8_t>(b_[at_++]);
  }
  std::uint32_t Uint() {
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
      std::uint8_t byte = Byte();
      value = (value << 7) | (byte & 0x7F);
      if (!(byte & 0x80)) return value;
    }
    throw std::runtime_error("a multi-byte integer longer than 5 bytes");
  }
  std::string Terminated() {
    std::size_t end = b_.find('\0', at_);
    if (end == std::string::npos) throw std::runtime_error("an inline string without its end");
    std::string s = b_.substr(at_, end - at_);
    at_ = end + 1;
    return s;
  }
  std::string TableString(std::uint32_t index) const {
    if (index >= table_.size()) throw std::runtime_error("a string table index beyond the table");
    return table_.substr(index, table_.find('\0', index) - index);
  }
  // WML 1.1's attribute value tokens that can stand in a link.
  static std::string AttributeValue(std::uint8_t token) {
    switch (token) {
      case 0x85:
        return ".com/";
      case 0x86:
        return ".edu/";
      case 0x87:
        return ".net/";
      case 0x88:
        return ".org/";
      default:
        return "(value token)";
    }
  }

  const std::string& b_;
  std::size_t at_ = 0;
  std::string table_;
};

}  // namespace

std::optional<WspReply> ParseFakewapOutput(const std::string& output) {
  std::optional<WspReply> reply;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find(kPacketLine);
    if (at == std::string::npos) continue;
    std::size_t colon = line.find(": ", at);
    if (colon == std::string::npos) continue;
    std::istringstream hex(line.substr(colon + 2));
    std::vector<std::uint8_t> bytes;
    for (std::string byte; hex >> byte;)
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    if (auto parsed = ParsePacket(bytes)) reply = parsed;
  }
  return reply;
}

WmlDeck ReadCompiledDeck(const std::string& wbxml) {
  try {
    return WbxmlReader(wbxml).Read();
  } catch (const std::runtime_error& e) {
    WmlDeck deck;
    deck.error = e.what();
    return deck;
  }
}

}  // namespace orva::testing
