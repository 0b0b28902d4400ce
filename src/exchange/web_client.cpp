/*
 * Runs blocking HTTP exchanges over one reused libcurl handle and turns each outcome into a
 * WebResponse or a SourceError. Send sets the handle up from scratch, and while curl_easy_perform
 * runs, the callbacks share a Transfer on Send's stack: they fill in the response, and the size
 * limit or the cancel flag ends the exchange early. The deadline is fixed when the client is
 * built, so each request gets only the time that earlier ones left. Resolving and normalising URLs
 * need no client.
 */
#include "exchange/web_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace orva::exchange {
namespace {

// Must run before the first handle is made: curl_easy_init would otherwise do the global setup
// itself, unguarded against other threads. Resolve calls it too, since it may be used before a
// client exists.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  WebResponse* response;
  std::size_t max;
  bool too_large = false;
  const std::atomic<bool>* cancel;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The sum is tested before appending, so the body never exceeds max: with max 10 and 8 bytes
  // held, 2 more fit and 3 are refused. libcurl hands over decoded bytes, so a compressed answer
  // is measured by its expanded size.
  if (t->response->body.size() + n > t->max) {
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->response->body.append(data, n);
  return n;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // tolower is undefined for negative values, which a plain char above 127 can be; hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// libcurl calls this once per complete header line, which has no terminating NUL. Returning
// anything but the full length would fail the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A redirect's own headers are not the answer's: each new status line starts afresh.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->etag.clear();
    t->response->last_modified.clear();
  }
  // Call only once line is known to start with name, or substr could throw. The line `ETag: "a1"`
  // with its CR LF yields `"a1"`, quotes kept.
  auto value = [&](std::string_view name) {
    std::string_view v = line.substr(name.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    return std::string(v);
  };
  if (StartsWithNoCase(line, "etag:"))
    t->response->etag = value("etag:");
  else if (StartsWithNoCase(line, "last-modified:"))
    t->response->last_modified = value("last-modified:");
  return size * count;
}

// A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which Send reports
// as a cancelled sync. The flag is read through a pointer, so it must outlive the client.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load() ? 1 : 0;
}

}  // namespace

struct WebClient::Handle {
  CURL* curl = curl_easy_init();
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

WebClient::WebClient(std::string user, std::string password, std::string ca_file, WebLimits limits,
                     const std::atomic<bool>* cancel)
    : user_(std::move(user)),
      password_(std::move(password)),
      ca_file_(std::move(ca_file)),
      limits_(limits),
      cancel_(cancel),
      deadline_(std::chrono::steady_clock::now() + limits.whole) {
  GlobalInit();
  handle_ = std::make_unique<Handle>();
  if (!handle_->curl) throw SourceError("cannot start an HTTP client (libcurl)");
}

WebClient::~WebClient() {
  // Unlike a plain memset just before the string is freed, sodium_memzero is not optimised away.
  if (!password_.empty()) sodium_memzero(password_.data(), password_.size());
}

WebResponse WebClient::Send(const WebRequest& request) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  // A remainder under one millisecond truncates to 0 and is refused here too; passed on,
  // CURLOPT_TIMEOUT_MS would take 0 as no limit.
  if (left.count() <= 0)
    throw SourceError(fmt::format("the sync took longer than {} s", limits_.whole.count() / 1000));

  CURL* c = handle_->curl;
  // Drops the previous request's method, body and callback pointers, which refer to objects that
  // are gone, but keeps open connections for reuse.
  curl_easy_reset(c);
  WebResponse response;
  Transfer transfer{&response, limits_.max_response, false, cancel_};
  // Starts empty because libcurl does not fill it for every failure; the last throw then falls
  // back to curl_easy_strerror.
  char error[CURL_ERROR_SIZE] = "";

  const bool https = StartsWithNoCase(request.url, "https://");
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once on TLS, a redirect may not leave it.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits_.max_redirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // Keeps libcurl from using signals for timeouts, which would affect the whole process while
  // other threads run.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host asked for.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orva calendar sync");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // OnProgress is called only while NOPROGRESS is off, so cancelling depends on this line.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  if (!user_.empty()) {
    // Credentials go to the source's own host only (libcurl drops them on a redirect elsewhere).
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
  }
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method word; the POST options below make libcurl send the body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps this pointer without copying, so request must stay unchanged until the
    // transfer ends. The explicit size lets a body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // A WebDAV method stays what it is across a redirect.
    curl_easy_setopt(c, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
  }
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip for a REPORT's body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(c);
  // The list is not copied by libcurl either, so it may be freed only after the transfer.
  curl_slist_free_all(headers);
  // The password stays in libcurl's handle only while a request runs.
  curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);

  if (code != CURLE_OK) {
    // Tested first because OnBody's refusal arrives as a general write error that says nothing of
    // the size.
    if (transfer.too_large)
      throw SourceError(fmt::format("{}: the answer is larger than {} MiB", request.url,
                                    limits_.max_response >> 20));
    if (code == CURLE_ABORTED_BY_CALLBACK) throw SourceError("the sync was cancelled");
    if (code == CURLE_OPERATION_TIMEDOUT && left < limits_.whole)
      throw SourceError(fmt::format("{}: the sync took longer than {} s", request.url,
                                    limits_.whole.count() / 1000));
    if (code == CURLE_TOO_MANY_REDIRECTS)
      throw SourceError(
          fmt::format("{}: more than {} redirects", request.url, limits_.max_redirects));
    if (code == CURLE_UNSUPPORTED_PROTOCOL && https)
      throw SourceError(
          fmt::format("{}: a redirect from https to another protocol is refused", request.url));
    throw SourceError(
        fmt::format("{}: {}", request.url, error[0] ? error : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL belongs to the handle, so it is copied before the handle is used again.
  response.url = effective ? effective : request.url;
  return response;
}

std::string WebClient::Resolve(const std::string& base, const std::string& href) {
  GlobalInit();
  CURLU* url = curl_url();
  std::string out = href;
  if (url && curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, href.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(url);
  return out;
}

// The scheme matches in any letter case, and 9 and 10 are the lengths of the two prefixes cut off.
// Both become https, never plain http.
std::string NormaliseSourceUrl(const std::string& url) {
  if (StartsWithNoCase(url, "webcal://")) return "https://" + url.substr(9);
  if (StartsWithNoCase(url, "webcals://")) return "https://" + url.substr(10);
  return url;
}

}  // namespace orva::exchange
