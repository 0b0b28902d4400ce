// One deck fetched from the service on the page's behalf. The page names only the path and
// query ("/?U=...&P=..."); host and port are the service's, fixed at start. The request carries
// what a gateway passes on for a phone and the service reads (the packet size), none of the
// browser's own headers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "phone/service_address.h"

namespace orva::phone {

inline constexpr std::string_view kMaxPduHeader = "x-up-devcap-max-pdu";
inline constexpr int kDefaultMaxPdu = 1000;
inline constexpr std::size_t kMaxPathLength = 2048;
// Far above any deck a phone takes; a bound on what one page's request can make us hold.
inline constexpr std::size_t kMaxDeckSize = 64 * 1024;

struct DeckReply {
  std::string error;  // empty when the service answered, else what failed and why
  int status = 0;
  std::string reason;
  std::string content_type;
  std::string body;     // the deck's bytes as the service sent them
  std::string request;  // the request as sent, each line ending in CR LF, the password masked
};

// Whether path may stand in the request line to the service: "/" and then visible ASCII but "#",
// at most kMaxPathLength bytes, not "//" (which reads as a host name). A phone's browser
// percent-encodes everything else; a blank, CR or LF would let the page write a request of its own.
bool IsServicePath(std::string_view path);

// Thread-safe: each Fetch has a connection of its own.
class DeckFetcher {
 public:
  DeckFetcher(HostPort service, int max_pdu) : service_(std::move(service)), max_pdu_(max_pdu) {}

  // path must pass IsServicePath.
  DeckReply Fetch(const std::string& path) const;

  const HostPort& service() const { return service_; }
  int max_pdu() const { return max_pdu_; }

 private:
  HostPort service_;
  int max_pdu_;
};

}  // namespace orva::phone
