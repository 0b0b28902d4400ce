/*
 * Turns texts into the host and port to listen on or to fetch from, writes such a pair back as a
 * URL, and looks up the service of this machine. Both parsers end in one splitter, which gets the
 * whole text for its messages and the part still to be parsed separately. Bad text throws, whereas
 * the lookup starts from defaults and replaces them only with settings it can read and use.
 */
#include "phone/service_address.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "win32/machine.h"
#include "win32/registry.h"

namespace orva::phone {

namespace {

// The service's settings key and its default port, as the service reads them.
constexpr const char* kSettingsKey = "Software\\TARROW\\Orva";
constexpr const char* kPortValue = "Port";
constexpr const char* kListenAddressValue = "ListenAddress";
// The ListenAddress values that mean every address: the loopback is among them.
constexpr std::string_view kEveryAddress[] = {"", "0.0.0.0", "::"};
constexpr int kServiceDefaultPort = 80;
constexpr std::string_view kScheme = "http://";

std::invalid_argument Bad(const std::string& what, const std::string& text,
                          const std::string& why) {
  return std::invalid_argument(what + " \"" + text + "\": " + why);
}

// "HOST:PORT" or "[HOST]:PORT"; the port may be left out where default_port is not negative.
HostPort SplitHostPort(const std::string& what, const std::string& text, std::string_view rest,
                       int default_port) {
  HostPort address;
  // Unset means no colon was found, which is not the same as an empty port: "box" may take the
  // default, but "box:" is refused as no number.
  std::optional<std::string_view> port;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos)
      throw Bad(what, text, "the \"[\" of an IPv6 address is not closed");
    // For "[::1]:8080" close is 4, so the host is "::1" and ":8080" is left.
    address.host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':'))
      throw Bad(what, text, "expected \":PORT\" after the address");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // The last colon splits. A bare "::1" becomes host ":" and port "1", and the colon left in the
    // host gives it away. Without a colon, substr takes the whole text as the host.
    std::size_t colon = rest.rfind(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (address.host.find(':') != std::string::npos)
      throw Bad(what, text, "write an IPv6 address in brackets");
  }
  if (address.host.empty()) throw Bad(what, text, "no host");
  if (!port && default_port >= 0) {
    address.port = default_port;
    return address;
  }
  if (!port) throw Bad(what, text, "no port (ADDRESS:PORT)");
  // from_chars stops at the first character that does not fit, so "80x" is caught by end, "-1" and
  // "70000" by the range.
  auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), address.port);
  if (port->empty() || error != std::errc() || end != port->data() + port->size() ||
      address.port < 0 || address.port > 65535) {
    throw Bad(what, text, "the port is not a number from 0 to 65535");
  }
  return address;
}

}  // namespace

HostPort ParseListenAddress(const std::string& text) {
  return SplitHostPort("listening address", text, text, -1);
}

HostPort ParseServiceUrl(const std::string& text) {
  const std::string what = "service URL";
  if (!text.starts_with(kScheme))
    throw Bad(what, text, "orva-phone reaches the service by plain http://");
  std::string_view rest = std::string_view(text).substr(kScheme.size());
  std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    if (slash + 1 != rest.size())
      throw Bad(what, text, "give the service's root, without a path or query");
    rest = rest.substr(0, slash);
  }
  // These can stand without a slash before them and would otherwise end up in the host or the
  // port.
  if (rest.find_first_of("@?#") != std::string_view::npos)
    throw Bad(what, text, "give only http://HOST:PORT/");
  HostPort service = SplitHostPort(what, text, rest, 80);
  if (service.port == 0) throw Bad(what, text, "port 0 is no service's port");
  return service;
}

std::string HttpUrl(const HostPort& address) {
  // A colon marks an IPv6 address, since the splitter lets one into the host only from inside
  // brackets.
  bool v6 = address.host.find(':') != std::string::npos;
  return std::string(kScheme) + (v6 ? "[" + address.host + "]" : address.host) + ":" +
         std::to_string(address.port) + "/";
}

HostPort LocalService() {
  HostPort service{"127.0.0.1", kServiceDefaultPort};
  // registry.db is the hive's file; opening the registry where it is missing would create it.
  std::error_code error;
  // With the error argument a failed check does not throw but counts as a missing file.
  if (!std::filesystem::exists(std::filesystem::path(win32::MachineFolder()) / "registry.db",
                               error))
    return service;
  win32::KeyHandle key;
  if (win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win32::KEY_READ, key.Out()) !=
      win32::ERROR_SUCCESS) {
    return service;
  }
  win32::DWORD type = 0, port = 0, size = sizeof port;
  // Only a REG_DWORD from 1 to 65535 is taken; a stored 0 or 70000 leaves port 80.
  if (win32::RegQueryValueEx(key.get(), kPortValue, nullptr, &type,
                             reinterpret_cast<win32::LPBYTE>(&port),
                             &size) == win32::ERROR_SUCCESS &&
      type == win32::REG_DWORD && port > 0 && port <= 65535) {
    service.port = static_cast<int>(port);
  }
  // A service told to listen on one address is reached there alone.
  char address[64] = {};
  // One byte less than the zeroed buffer, so the text ends in a NUL even if the stored value has
  // none. A value of more than 63 bytes fails the query and leaves 127.0.0.1.
  win32::DWORD address_size = sizeof address - 1;
  if (win32::RegQueryValueEx(key.get(), kListenAddressValue, nullptr, &type,
                             reinterpret_cast<win32::LPBYTE>(address),
                             &address_size) == win32::ERROR_SUCCESS &&
      type == win32::REG_SZ) {
    std::string_view text(address);
    if (std::find(std::begin(kEveryAddress), std::end(kEveryAddress), text) ==
        std::end(kEveryAddress))
      service.host = text;
  }
  return service;
}

}  // namespace orva::phone
