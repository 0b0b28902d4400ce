// HTTP(S) for the calendar sources: one libcurl handle per sync, so the requests of a sync share
// their connection. Every request is bounded: the connect time, the sync's whole deadline, the
// size of a response, the number of redirects; a redirect never leads from https to http, and TLS
// certificates are verified against the system's store or the source's own CA file. A cancel ends
// the request in flight within kCancelPoll, also one whose server never answers.
//
// The credentials go to the source's own origin (scheme, host and port) and nowhere else: a
// request elsewhere, or a redirect that leaves the origin, is refused before anything is sent,
// so neither a server's answer nor its redirects can hand the password to another host or send
// it in clear.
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

namespace orva::sources {

// A source that cannot be read: the server's answer or the transport's failure, as a person reads
// it.
class SourceError : public exchange::StoreError {
 public:
  using exchange::StoreError::StoreError;
};

// The server refused the credentials (401 Unauthorized).
class SourceRefused : public SourceError {
 public:
  using SourceError::SourceError;
};

// The server did not answer in time: no connection within the connect bound, or the sync's
// deadline passed.
class SourceTimedOut : public SourceError {
 public:
  using SourceError::SourceError;
};

// The sync was cancelled (the service stops): no failure of the source's own.
class SyncCancelled : public SourceError {
 public:
  SyncCancelled() : SourceError("the sync was cancelled") {}
};

struct WebTransfer;  // one request's transfer (web_client.cpp)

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
  std::chrono::milliseconds whole{120'000};  // the whole sync: every request and its reading
  std::size_t max_response = std::size_t{64} << 20;
  long max_redirects = 5;
  std::size_t max_resources = 100'000;            // resources of one collection
  std::size_t max_held = std::size_t{256} << 20;  // what a sync keeps of the answers it read
};

// The longest href a resource may have.
inline constexpr std::size_t kMaxHrefBytes = 4096;

// How often a request that waits for its server looks at the cancel flag. libcurl's own progress
// callback comes only once a second while a connection is silent.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

// Where a sync's requests go: the real WebClient, or in a test, answers written beforehand, so that
// the sync's logic can be driven without a server.
class WebTransport {
 public:
  virtual ~WebTransport() = default;
  // Sends the request and returns the answer of any status; throws SourceError when there is
  // none, SyncCancelled when cancelled.
  virtual WebResponse Send(const WebRequest& request) = 0;
  // For the work between requests: throws SyncCancelled once cancelled and SourceError once the
  // sync's deadline has passed.
  virtual void Checkpoint() const = 0;
};

class WebClient : public WebTransport {
 public:
  // The credentials (user and password) go only to source_url's origin, and the password is kept
  // only for the requests; cancel, when set, ends the request in flight and the next Checkpoint.
  WebClient(const std::string& source_url, std::string user, std::string password,
            std::string ca_file, WebLimits limits = {}, const std::atomic<bool>* cancel = nullptr);
  ~WebClient() override;
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  // Sends the request and returns the answer of any status; throws SourceError when there is
  // none (refused, too large, a bad certificate, a redirect refused), SourceTimedOut when it came
  // not in time, SyncCancelled when cancelled.
  WebResponse Send(const WebRequest& request) override;

  // For the work between requests: throws SyncCancelled once cancelled and SourceError once the
  // sync's deadline has passed.
  void Checkpoint() const override;

  const WebLimits& limits() const { return limits_; }

  // The URL that href (absolute, or relative to base) names.
  static std::string Resolve(const std::string& base, const std::string& href);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  // One request to url, redirects not followed: a redirect's target goes to redirect.
  WebResponse SendOnce(const WebRequest& request, const std::string& url, std::string& redirect);
  // The options of one request on the reset handle: where it goes, its limits (left: of the
  // sync's time), the transfer's callbacks, and the credentials when the client has them.
  void SetOptions(const WebRequest& request, const std::string& url, std::chrono::milliseconds left,
                  WebTransfer& transfer);
  // Runs the transfer set up on the handle to its end, or to the cancel, into transfer.code.
  void Perform(WebTransfer& transfer);
  // What a failed transfer means for a person; SyncCancelled when it was cancelled.
  [[noreturn]] void ThrowTransferFailure(const std::string& url, const WebTransfer& transfer) const;
  [[noreturn]] void ThrowOverDeadline(const std::string& url) const;

  std::string origin_;  // where the credentials may go
  std::string user_, password_, ca_file_;
  WebLimits limits_;
  const std::atomic<bool>* cancel_;
  std::chrono::steady_clock::time_point deadline_;
};

// "https://host/path" for "webcal://host/path"; other URLs as they are.
std::string NormaliseSourceUrl(const std::string& url);

// Where a URL lives: "scheme://host:port", lower-cased, with the scheme's default port filled in;
// empty for a URL that is not http or https or cannot be read.
std::string OriginOf(const std::string& url);

// Where the resources a collection's answer names by href lie: the collection itself, inside it
// (on its origin, under its path with dot segments, also percent-encoded ones, refused, and no
// longer than kMaxHrefBytes), or outside. Reads the collection's URL once: a sync asks for every
// href of an answer.
class CollectionScope {
 public:
  enum class Place { kSelf, kInside, kOutside };
  explicit CollectionScope(const std::string& collection);
  Place Of(const std::string& href) const;

 private:
  std::string collection_, origin_;
  std::string path_;  // decoded, with a trailing '/'; empty when the collection's URL is unusable
};

}  // namespace orva::sources
