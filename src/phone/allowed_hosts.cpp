/*
 * Decides which Host and Origin values a request may carry. The constructor fills a list of
 * lower-case host names once and notes whether the listening address is a wildcard. SplitHost is
 * the one parser for command-line names, Host headers and origins, so that all are compared in the
 * same form: lower case, no brackets, port apart. What it cannot parse is refused: the constructor
 * throws, the two checks return false.
 */
#include "phone/allowed_hosts.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "common/ascii_case.h"

namespace orva::phone {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr int kHttpPort = 80;
constexpr std::string_view kWildcards[] = {"0.0.0.0", "::"};

struct HostAndPort {
  std::string host;      // lower case, IPv6 without brackets
  bool address = false;  // written as an address, not a name
  // Empty when the text names no port, which the constructor insists on and IsOriginOf reads as
  // kHttpPort.
  std::optional<int> port;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsIpv6Text(std::string_view text) {
  return text.find(':') != std::string_view::npos &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
}

// Four decimal numbers up to 255, as a browser writes every IPv4 address it was given.
bool IsIpv4Text(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that remains, so "1.2.3.4.5" fails: its fourth part is "4.5", and
    // the dot is no digit.
    std::size_t end = part < 3 ? text.find('.') : text.size();
    // At most three digits a part also keeps value at 999 or below, so it cannot overflow.
    if (end == std::string_view::npos || end == 0 || end > 3) return false;
    int value = 0;
    for (char c : text.substr(0, end)) {
      if (!IsDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return true;
}

bool IsNameText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == '_';
  });
}

// "name", "name:port", "[v6]", "[v6]:port"; nullopt when text is none of them.
std::optional<HostAndPort> SplitHost(std::string_view text) {
  HostAndPort found;
  std::string_view rest;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || !IsIpv6Text(text.substr(1, close - 1)))
      return std::nullopt;
    found.host = common::AsciiLowercase(text.substr(1, close - 1));
    found.address = true;
    rest = text.substr(close + 1);
  } else {
    // Without brackets the first colon ends the name. A bare "::1" therefore has an empty name and
    // is refused; the constructor adds the brackets before it calls.
    std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (!IsNameText(name)) return std::nullopt;
    found.host = common::AsciiLowercase(name);
    found.address = IsIpv4Text(name);
    // rest keeps its colon, so both forms go through the same port check below.
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (rest.empty()) return found;
  if (!rest.starts_with(':')) return std::nullopt;
  rest.remove_prefix(1);
  int port = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // from_chars stops at the first character that is no digit, so the end is compared too:
  // "name:80x" is refused, as is "name:" with nothing after the colon.
  if (rest.empty() || rest.size() > 5 || error != std::errc() || end != rest.data() + rest.size() ||
      port > 65535)
    return std::nullopt;
  found.port = port;
  return found;
}

}  // namespace

AllowedHosts::AllowedHosts(const std::string& listen_host, const std::vector<std::string>& names) {
  std::string listen = common::AsciiLowercase(listen_host);
  any_address_ =
      std::find(std::begin(kWildcards), std::end(kWildcards), listen) != std::end(kWildcards);
  if (!any_address_) names_.push_back(listen);
  // localhost stays allowed even when listening on a wildcard, where the list would otherwise hold
  // only the given names.
  if (listen != "localhost") names_.push_back("localhost");
  for (const auto& name : names) {
    // A bare IPv6 address is taken as it would be written in brackets.
    auto found = SplitHost(IsIpv6Text(name) ? "[" + name + "]" : name);
    if (!found || found->port) {
      throw std::invalid_argument(
          "allowed host \"" + name + "\": " +
          (found ? "give the name without a port"
                 : "not a host name (letters, digits, \"-\", \".\") or an address"));
    }
    // A name given twice, or equal to the listening address, is kept once, so Describe does not
    // repeat it.
    if (std::find(names_.begin(), names_.end(), found->host) == names_.end())
      names_.push_back(found->host);
  }
}

bool AllowedHosts::AllowsHost(std::string_view host_header) const {
  auto found = SplitHost(host_header);
  if (!found) return false;
  // A wildcard listener lets through addresses only; a name must still be in the list. The port
  // plays no part in either case.
  if (any_address_ && found->address) return true;
  return std::find(names_.begin(), names_.end(), found->host) != names_.end();
}

bool AllowedHosts::IsOriginOf(std::string_view origin, std::string_view host_header) {
  if (origin.size() <= kHttp.size() ||
      common::AsciiLowercase(origin.substr(0, kHttp.size())) != kHttp)
    return false;
  auto from = SplitHost(origin.substr(kHttp.size()));
  auto to = SplitHost(host_header);
  return from && to && from->host == to->host &&
         from->port.value_or(kHttpPort) == to->port.value_or(kHttpPort);
}

std::string AllowedHosts::Describe() const {
  std::string text = any_address_ ? "any address" : "";
  for (const auto& name : names_) {
    if (!text.empty()) text += ", ";
    text += name.find(':') != std::string::npos ? "[" + name + "]" : name;
  }
  return text;
}

}  // namespace orva::phone
