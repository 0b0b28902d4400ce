#include "common/mask_password.h"

namespace orva::common {

namespace {

constexpr std::string_view kMask = "********";
constexpr std::string_view kValueEnd = " &\r\n";

// Position of the next "P=" or "p=" at or after from, or npos. Searching for the '=' lets the
// search skip over most of a request line at memchr speed.
std::size_t FindPasswordKey(std::string_view text, std::size_t from) {
  for (std::size_t eq = text.find('=', from + 1); eq != std::string_view::npos;
       eq = text.find('=', eq + 1)) {
    const char key = text[eq - 1];
    if (key == 'P' || key == 'p') return eq - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string MaskPassword(std::string_view text) {
  std::string masked;
  masked.reserve(text.size() + kMask.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t key = FindPasswordKey(text, pos);
    if (key == std::string_view::npos) {
      masked.append(text.substr(pos));
      break;
    }
    const std::size_t value = key + 2;
    masked.append(text.substr(pos, value - pos));
    masked.append(kMask);
    pos = text.find_first_of(kValueEnd, value);
  }
  return masked;
}

}  // namespace orva::common
