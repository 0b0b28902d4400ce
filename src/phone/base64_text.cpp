/*
 * Turns bytes into base64, three bytes to four digits, so that they can stand in a JSON string
 * whatever their character set.
 */
#include "phone/base64_text.h"

namespace orva::phone {

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  encoded.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t left = bytes.size() - i;
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    // A single last byte 0x41 makes group 0x410000: digits 16 and 16, then padding, "QQ==".
    encoded += kDigits[(group >> 18) & 63];
    encoded += kDigits[(group >> 12) & 63];
    encoded += left > 1 ? kDigits[(group >> 6) & 63] : '=';
    encoded += left > 2 ? kDigits[group & 63] : '=';
  }
  return encoded;
}

}  // namespace orva::phone
