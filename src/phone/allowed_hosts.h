// The names under which a browser may reach orva-phone's page. A page of another site whose name
// is made to resolve to this machine (DNS rebinding: http://evil.example:PORT/) is of the same
// origin as the phone's page to the browser, so the browser lets it POST /deck with any header
// and read the answer; only the Host header, which the browser fills from the page's address,
// tells such a page apart. So the phone answers only for:
//   - the address or name it listens on, and localhost;
//   - when it listens on every address (0.0.0.0 or ::), any address written as digits, which no
//     name server can point elsewhere;
//   - the names given with --allow-host.
// /deck also wants the Origin, where a browser sends one, to be the page's own at that Host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orva::phone {

class AllowedHosts {
 public:
  // listen_host as ParseListenAddress gives it; names as given on the command line, each a host
  // name or address without a port ("phone.example", "192.0.2.7", "[2001:db8::7]"). Throws
  // std::invalid_argument naming a name that is none.
  AllowedHosts(const std::string& listen_host, const std::vector<std::string>& names);

  // host_header: the value of the request's one Host header ("name:port", "[v6]:port", or
  // without the port). False for a name not allowed, and for no or a malformed Host.
  bool AllowsHost(std::string_view host_header) const;

  // origin: the Origin header's value; true when it is http:// and the same host and port as
  // host_header, the page's own origin. ("null", sent by sandboxed and file pages, is none.)
  static bool IsOriginOf(std::string_view origin, std::string_view host_header);

  // The allowed names, for a refusal's message: "127.0.0.1, localhost, phone.example".
  std::string Describe() const;

 private:
  std::vector<std::string> names_;  // lower case, IPv6 without brackets
  bool any_address_ = false;        // listening on every address
};

}  // namespace orva::phone
