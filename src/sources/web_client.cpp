/*
 * Sends the HTTP requests of one sync and classifies the URLs that a collection's answer names.
 * Send checks each target's origin, then SendOnce sets the shared handle's options, Perform drives
 * it, and the callbacks fill a WebTransfer that lives for that one request. A redirect comes back
 * to Send as a string and goes round the loop, so it meets the same checks as the first URL. The
 * deadline is fixed at construction and the cancel flag is read throughout, so all requests share
 * one time budget. CollectionScope and OriginOf use libcurl's own URL parser, so a URL is judged
 * by the same rules that later send it.
 */
#include "sources/web_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "common/ascii_case.h"
#include "common/number_text.h"

namespace orva::sources {

// One request's transfer: what libcurl's callbacks fill, and what tells how it ended.
struct WebTransfer {
  WebTransfer(std::size_t max, const std::atomic<bool>* cancel) : max(max), cancel(cancel) {}
  ~WebTransfer() { curl_slist_free_all(headers); }
  WebTransfer(const WebTransfer&) = delete;
  WebTransfer& operator=(const WebTransfer&) = delete;

  WebResponse response;
  const std::size_t max;  // of the body
  // May be null, for a transfer that cannot be cancelled.
  const std::atomic<bool>* const cancel;
  curl_slist* headers = nullptr;  // the request's, which libcurl reads while it runs
  CURLcode code = CURLE_OK;
  bool too_large = false;
  // Starts empty, so an empty text after a failure means libcurl gave no detail;
  // ThrowTransferFailure relies on that.
  char error[CURL_ERROR_SIZE] = "";  // libcurl's own text of a failure
};

namespace {

// Clients may start on different threads at once, so the process-wide set-up of libcurl goes
// through call_once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<WebTransfer*>(user);
  std::size_t n = size * count;
  // The bytes counted are those after decoding, so a small compressed answer that expands beyond
  // the limit is stopped too. A body of exactly max bytes still passes.
  if (t->response.body.size() + n > t->max) {
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<WebTransfer*>(user);
  std::string_view line(data, size * count);
  // A redirect's own headers are not the answer's: each new status line starts afresh.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.etag.clear();
    t->response.last_modified.clear();
  }
  // The value without the blanks around it and the line's CR LF; quotes stay, as an ETag needs
  // them.
  auto value = [&](std::string_view name) {
    std::string_view v = line.substr(name.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    return std::string(v);
  };
  // Header names are compared without regard to case, since HTTP allows any and HTTP/2 sends them
  // in lower case.
  if (common::StartsWithNoCase(line, "etag:"))
    t->response.etag = value("etag:");
  else if (common::StartsWithNoCase(line, "last-modified:"))
    t->response.last_modified = value("last-modified:");
  return size * count;
}

// Any value but 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// ThrowTransferFailure turns into SyncCancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<WebTransfer*>(user);
  return t->cancel && t->cancel->load() ? 1 : 0;
}

}  // namespace

// The easy handle runs in a multi handle of its own, whose wait can be bounded (kCancelPoll); the
// connections of a sync stay in the multi handle's cache between its requests.
struct WebClient::Handle {
  CURLM* multi = curl_multi_init();
  CURL* curl = curl_easy_init();
  // The easy handle goes first; Perform has already taken it out of the multi handle.
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
  }
};

// The deadline starts to run here, not at the first request.
WebClient::WebClient(const std::string& source_url, std::string user, std::string password,
                     std::string ca_file, WebLimits limits, const std::atomic<bool>* cancel)
    : origin_(OriginOf(source_url)),
      user_(std::move(user)),
      password_(std::move(password)),
      ca_file_(std::move(ca_file)),
      limits_(limits),
      cancel_(cancel),
      deadline_(std::chrono::steady_clock::now() + limits.whole) {
  // Must come before Handle is made, whose members create libcurl handles at once.
  GlobalInit();
  handle_ = std::make_unique<Handle>();
  if (!handle_->curl || !handle_->multi) throw SourceError("cannot start an HTTP client (libcurl)");
}

WebClient::~WebClient() {
  // Wiped in place, because freeing a string leaves its bytes in memory.
  if (!password_.empty()) sodium_memzero(password_.data(), password_.size());
}

// The url is empty when no request is to blame, as from Checkpoint; the message then starts
// without a prefix. Limits are in milliseconds: 120000 reads as 120 s.
void WebClient::ThrowOverDeadline(const std::string& url) const {
  throw SourceTimedOut(fmt::format("{}{}the sync took longer than {} s", url,
                                   url.empty() ? "" : ": ", limits_.whole.count() / 1000));
}

void WebClient::Checkpoint() const {
  // Cancel is looked at before the deadline, so a stopped sync that is also late counts as
  // cancelled and not as a source that timed out.
  if (cancel_ && cancel_->load()) throw SyncCancelled();
  if (std::chrono::steady_clock::now() >= deadline_) ThrowOverDeadline({});
}

WebResponse WebClient::Send(const WebRequest& request) {
  std::string url = request.url;
  for (long redirects = 0;; ++redirects) {
    // Checked before every request, so neither a discovery answer nor a redirect can send the
    // password elsewhere, nor in clear.
    if (!user_.empty() && OriginOf(url) != origin_)
      throw SourceError(fmt::format(
          "{}: refused: it is not on the source's own server {}, the only one its password goes to",
          url, origin_));
    // Fresh on each turn: an empty string after SendOnce means that the answer is final.
    std::string redirect;
    WebResponse response = SendOnce(request, url, redirect);
    if (redirect.empty()) return response;
    // With a limit of 5, five redirects are followed, which makes six requests; a sixth redirect
    // throws.
    if (redirects == limits_.max_redirects)
      throw SourceError(
          fmt::format("{}: more than {} redirects", request.url, limits_.max_redirects));
    const bool https = common::StartsWithNoCase(url, "https://");
    if (!common::StartsWithNoCase(redirect, "https://") &&
        (https || !common::StartsWithNoCase(redirect, "http://")))
      throw SourceError(fmt::format("{}: the redirect to {} is refused ({})", url, redirect,
                                    https ? "it leaves https" : "not http or https"));
    if (!user_.empty() && OriginOf(redirect) != origin_)
      throw SourceError(fmt::format(
          "{}: the redirect to {} is refused: it leaves the source's own server {}, the only one "
          "its password goes to",
          url, redirect, origin_));
    url = redirect;
  }
}

WebResponse WebClient::SendOnce(const WebRequest& request, const std::string& url,
                                std::string& redirect) {
  Checkpoint();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  // The cast drops fractions, so less than one millisecond left becomes 0. libcurl reads a timeout
  // of 0 as no timeout at all, so 0 must never reach SetOptions.
  if (left.count() <= 0) ThrowOverDeadline(url);

  CURL* c = handle_->curl;
  WebTransfer transfer(limits_.max_response, cancel_);
  SetOptions(request, url, left, transfer);
  Perform(transfer);
  // The password stays in libcurl's handle only while a request runs.
  curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
  // Thrown only after the password was taken off the handle, so a failed request does not leave it
  // there.
  if (transfer.code != CURLE_OK) ThrowTransferFailure(url, transfer);

  WebResponse& response = transfer.response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.url = url;
  // Other 3xx answers, such as 304 Not Modified, go to the caller as they are.
  if (response.status == 301 || response.status == 302 || response.status == 303 ||
      response.status == 307 || response.status == 308) {
    // libcurl owns this string and has already made it absolute, so it is copied and not freed.
    // Without a Location header it stays null, and Send returns the 3xx answer itself.
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location) redirect = location;
  }
  // The response is a reference into transfer, so without the move the whole body would be copied.
  return std::move(response);
}

void WebClient::Perform(WebTransfer& transfer) {
  CURLM* multi = handle_->multi;
  CURL* c = handle_->curl;
  // If this fails the loop is skipped and the error is reported at the end, like any other failure
  // of the multi handle.
  CURLMcode failed = curl_multi_add_handle(multi, c);
  while (failed == CURLM_OK) {
    int running = 0;
    failed = curl_multi_perform(multi, &running);
    if (failed != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      // The result of a transfer run through a multi handle comes only as a message, which must be
      // read before the handle is removed.
      while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) transfer.code = message->data.result;
      break;
    }
    if (transfer.cancel && transfer.cancel->load()) {
      transfer.code = CURLE_ABORTED_BY_CALLBACK;  // as the progress callback ends it
      break;
    }
    // Returns early when the connection has something to do, so the bound delays only the look at
    // the cancel flag, not the data.
    failed = curl_multi_poll(multi, nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr);
  }
  // Ends a transfer still running (cancelled) and closes its connection.
  curl_multi_remove_handle(multi, c);
  // A failure of the multi handle itself has no CURLcode, so its text goes into the error buffer,
  // where ThrowTransferFailure finds it. One byte is kept back for the NUL, which format_to_n does
  // not write.
  if (failed != CURLM_OK) {
    transfer.code = CURLE_FAILED_INIT;
    *fmt::format_to_n(transfer.error, sizeof transfer.error - 1, "the HTTP client failed: {}",
                      curl_multi_strerror(failed))
         .out = '\0';
  }
}

void WebClient::SetOptions(const WebRequest& request, const std::string& url,
                           std::chrono::milliseconds left, WebTransfer& transfer) {
  CURL* c = handle_->curl;
  // Clears the previous request's method, body and pointers into its WebTransfer, which no longer
  // exists. Open connections survive a reset.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Send, which checks each one first.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  // The request gets what is left of the sync's time, not a fresh allowance.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orva calendar sync");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, transfer.error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // Despite its name, this must be 0 for libcurl to call OnProgress at all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  if (!user_.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
  }
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method's name; the options below make libcurl send a body as for a POST.
    // It does not copy that body, so request must outlive Perform.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  for (const auto& h : request.headers)
    transfer.headers = curl_slist_append(transfer.headers, h.c_str());
  // No "Expect: 100-continue" round trip for a REPORT's body.
  transfer.headers = curl_slist_append(transfer.headers, "Expect:");
  // The list is not copied either: transfer owns it and frees it after the request has ended.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, transfer.headers);
}

void WebClient::ThrowTransferFailure(const std::string& url, const WebTransfer& transfer) const {
  // Comes first, because libcurl knows this case only as a write error. The shift turns bytes into
  // MiB: 67108864 gives 64.
  if (transfer.too_large)
    throw SourceError(
        fmt::format("{}: the answer is larger than {} MiB", url, limits_.max_response >> 20));
  switch (transfer.code) {
    case CURLE_ABORTED_BY_CALLBACK:
      throw SyncCancelled();
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(handle_->curl, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0)
        throw SourceTimedOut(fmt::format("{}: no connection could be made within {} s", url,
                                         limits_.connect.count() / 1000));
      ThrowOverDeadline(url);
    }
    case CURLE_OUT_OF_MEMORY:
      // libcurl refuses a header line longer than its limit as if memory had run out.
      if (!transfer.error[0])
        throw SourceError(fmt::format("{}: a header of the answer is over libcurl's limit", url));
      // With a text of libcurl's own, the general message below is used.
      break;
    default:
      break;
  }
  throw SourceError(fmt::format(
      "{}: {}", url, transfer.error[0] ? transfer.error : curl_easy_strerror(transfer.code)));
}

namespace {

// One parsed URL (libcurl's); a relative one set after a first is resolved against it.
struct UrlHandle {
  CURLU* url = curl_url();
  UrlHandle() { GlobalInit(); }
  ~UrlHandle() { curl_url_cleanup(url); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // The first URL must be absolute; a later relative one is resolved against what the handle
  // holds.
  bool Set(const std::string& text) {
    return url && curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  }
  std::string Part(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
    std::string out = text;
    curl_free(text);
    return out;
  }
  // "scheme://host:port", as OriginOf says.
  std::string Origin() const {
    std::string scheme = common::AsciiLowercase(Part(CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") return {};
    std::string host = common::AsciiLowercase(Part(CURLUPART_HOST));
    std::string port = Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (host.empty() || port.empty()) return {};
    return scheme + "://" + host + ":" + port;
  }
};

// The path with its percent-encodings decoded; empty when one is malformed or decodes to a NUL.
std::string DecodedPath(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must be there: a "%4" at the end of the path counts as malformed.
    int high = i + 2 < path.size() ? common::HexDigitValue(path[i + 1]) : -1;
    int low = high < 0 ? -1 : common::HexDigitValue(path[i + 2]);
    if (low < 0 || (high | low) == 0) return {};
    // For example "%2F" gives 2 << 4 | 15 = 47, a '/', which from here on separates segments like
    // a plain one. Decoding is done once: "%252e" becomes "%2e" and stays so.
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

// Expects a decoded path, or "%2e%2e" would pass. Only whole segments count: "/a/../b" has one,
// "/a/..b" has none.
bool HasDotSegment(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string WebClient::Resolve(const std::string& base, const std::string& href) {
  UrlHandle u;
  // An href that cannot be parsed is returned unchanged.
  if (!u.Set(base) || !u.Set(href)) return href;
  std::string resolved = u.Part(CURLUPART_URL);
  return resolved.empty() ? href : resolved;
}

std::string OriginOf(const std::string& url) {
  UrlHandle u;
  return u.Set(url) ? u.Origin() : std::string();
}

CollectionScope::CollectionScope(const std::string& collection)
    : collection_(collection), origin_(OriginOf(collection)) {
  UrlHandle u;
  // Leaves path_ empty, and Of then answers kOutside for every href.
  if (origin_.empty() || !u.Set(collection)) return;
  path_ = DecodedPath(u.Part(CURLUPART_PATH));
  // The closing slash makes the prefix test in Of stop at a segment's end, so "/cal" does not take
  // in "/calendar/x".
  if (!path_.empty() && path_.back() != '/') path_ += '/';
}

CollectionScope::Place CollectionScope::Of(const std::string& href) const {
  if (path_.empty() || href.empty() || href.size() > kMaxHrefBytes) return Place::kOutside;
  // No URL holds a blank or a control character: such an href names nothing a sync could ask for.
  for (char c : href)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return Place::kOutside;
  const bool plain = std::all_of(href.begin(), href.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string path;
  // An href that starts with "//" names another host, so it takes the parser's way below.
  if (plain && href[0] == '/' && (href.size() < 2 || href[1] != '/')) {
    // The common case, an absolute path on the collection's own server, needs no URL parser.
    path = href.substr(0, href.find_first_of("?#"));
  } else {
    UrlHandle u;  // the href resolved against the collection, parsed once
    if (!u.Set(collection_) || !u.Set(href) || u.Origin() != origin_) return Place::kOutside;
    path = u.Part(CURLUPART_PATH);
  }
  // Both sides are compared decoded, so "/c%61l/a.ics" lies inside "/cal/".
  path = DecodedPath(path);
  if (path.empty() || HasDotSegment(path)) return Place::kOutside;
  // Lets "/cal" match a collection kept as "/cal/"; servers may name it either way.
  if (path.back() != '/') path += '/';
  if (path == path_) return Place::kSelf;
  // With path_ "/cal/", "/cal/a.ics/" is longer and shares the prefix, so it is inside;
  // "/calendar/" differs at the fifth character and is outside.
  if (path.size() <= path_.size() || path.compare(0, path_.size(), path_) != 0)
    return Place::kOutside;
  return Place::kInside;
}

std::string NormaliseSourceUrl(const std::string& url) {
  // The prefix is 9 characters long, and 10 for webcals. Both become https, so such a source is
  // never read in clear.
  if (common::StartsWithNoCase(url, "webcal://")) return "https://" + url.substr(9);
  if (common::StartsWithNoCase(url, "webcals://")) return "https://" + url.substr(10);
  return url;
}

}  // namespace orva::sources
