// Where orva-phone listens and the one service it fetches decks from. The service is fixed at
// start: no request of the page names a host or a port, so the phone is no open proxy.
#pragma once

#include <string>

namespace orva::phone {

struct HostPort {
  std::string host;  // a name or an address; an IPv6 address without its brackets
  int port = 0;
};

// "ADDRESS:PORT" or "[IPv6]:PORT"; port 0 takes any free port. Throws std::invalid_argument
// whose message names the text and what is wrong with it.
HostPort ParseListenAddress(const std::string& text);

// "http://HOST[:PORT][/]", port 80 when none is given. Only plain HTTP to the service's root:
// Orva answers every path alike. Throws std::invalid_argument like ParseListenAddress.
HostPort ParseServiceUrl(const std::string& text);

// "http://HOST:PORT/", brackets around an IPv6 address.
std::string HttpUrl(const HostPort& address);

// The service of this machine: 127.0.0.1 and the Port setting from the machine folder's registry
// (HKLM\Software\TARROW\Orva), 80, the service's own default, where it is not set or cannot be
// read; the ListenAddress setting instead of 127.0.0.1 when it names one address. A machine folder
// without a registry is left alone: nothing is created.
HostPort LocalService();

}  // namespace orva::phone
