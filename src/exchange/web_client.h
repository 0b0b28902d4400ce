// HTTP(S) for the calendar sources: one libcurl handle per sync, so the requests of a sync share
// their connection. Every request is bounded: the connect time, the sync's whole deadline, the
// size of a response, the number of redirects; a redirect never leads from https to http, and TLS
// certificates are verified against the system's store or the source's own CA file.
//
// Thread-safety: one WebClient per thread; different WebClients may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "exchange/information_store.h"

namespace orva::exchange {

// A source that cannot be read: the server's answer or the transport's failure, as a person reads
// it.
class SourceError : public StoreError {
 public:
  using StoreError::StoreError;
};

struct WebRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct WebResponse {
  long status = 0;
  std::string body;
  std::string etag;           // the ETag header as sent, quotes included
  std::string last_modified;  // the Last-Modified header
  std::string url;            // where the answer came from, after redirects
};

struct WebLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds whole{120'000};  // every request of the client together
  std::size_t max_response = std::size_t{64} << 20;
  long max_redirects = 5;
};

class WebClient {
 public:
  // password is kept only for the requests; cancel, when set, ends the request in flight.
  WebClient(std::string user, std::string password, std::string ca_file, WebLimits limits = {},
            const std::atomic<bool>* cancel = nullptr);
  ~WebClient();
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  // Sends the request and returns the answer of any status; throws SourceError when there is
  // none (refused, timed out, too large, a bad certificate, a redirect refused).
  WebResponse Send(const WebRequest& request);

  // The URL that href (absolute, or relative to base) names.
  static std::string Resolve(const std::string& base, const std::string& href);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string user_, password_, ca_file_;
  WebLimits limits_;
  const std::atomic<bool>* cancel_;
  std::chrono::steady_clock::time_point deadline_;
};

// "https://host/path" for "webcal://host/path"; other URLs as they are.
std::string NormaliseSourceUrl(const std::string& url);

}  // namespace orva::exchange
