// orva-phone's checks of a browser's request headers: the input is a Host header, a NUL byte and
// an Origin header, as a page of any site may send them. The checks must never crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "phone/allowed_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orva::phone::AllowedHosts;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t cut = text.find('\0');
  std::string_view host = text.substr(0, cut);
  std::string_view origin = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  static const AllowedHosts loopback("127.0.0.1", {"phone.example", "[2001:db8::7]"});
  static const AllowedHosts every("0.0.0.0", {});
  (void)loopback.AllowsHost(host);
  (void)every.AllowsHost(host);
  (void)AllowedHosts::IsOriginOf(origin, host);
  return 0;
}
