/*
 * Fetches one deck with a single GET and returns everything about it in a DeckReply, failures
 * included. Fetch builds a client for each call, collects the body under a size limit and records
 * the request text for display.
 */
#include "phone/deck_fetch.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>

#include "common/mask_password.h"

namespace orva::phone {

namespace {

constexpr time_t kConnectSeconds = 5;
constexpr time_t kReadSeconds = 30;
constexpr const char* kAccept = "text/vnd.wap.wml";
constexpr const char* kUserAgent = "orva-phone";
// httplib writes every request line with this version.
constexpr const char* kRequestVersion = "HTTP/1.1";

std::string RequestText(const std::string& path, const httplib::Headers& headers) {
  // Only the path is masked; the headers are copied as they are.
  std::string text = fmt::format("GET {} {}\r\n", common::MaskPassword(path), kRequestVersion);
  for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
  return text;
}

}  // namespace

bool IsServicePath(std::string_view path) {
  return path.starts_with('/') && !path.starts_with("//") && path.size() <= kMaxPathLength &&
         std::all_of(path.begin(), path.end(),
                     [](char c) { return c > ' ' && c < 0x7F && c != '#'; });
}

DeckReply DeckFetcher::Fetch(const std::string& path) const {
  DeckReply reply;
  httplib::Client client(service_.host, service_.port);
  client.set_connection_timeout(kConnectSeconds);
  client.set_read_timeout(kReadSeconds);
  client.set_keep_alive(false);
  client.set_url_encode(false);  // the path goes out as the phone wrote it: Orva reads it raw
  client.set_decompress(false);  // no Accept-Encoding: a phone's gateway asks for none
  httplib::Headers headers = {{"Accept", kAccept},
                              {"User-Agent", kUserAgent},
                              {std::string(kMaxPduHeader), std::to_string(max_pdu_)}};
  // Set before sending, so that a reply for a service that cannot be reached still shows the
  // request.
  reply.request = RequestText(path, headers);
  // The logger sees the request as written, with the headers the client adds (Host, Connection).
  client.set_logger([&reply](const httplib::Request& sent, const httplib::Response&) {
    reply.request = RequestText(sent.path, sent.headers);
  });
  bool too_large = false;
  auto result = client.Get(path, headers, [&](const char* data, std::size_t size) {
    // Checked before appending, so body never grows past kMaxDeckSize; exactly that many bytes
    // still pass. Returning false makes the client give up, which ends in the error branch below,
    // where too_large tells this case from a failed connection.
    too_large = reply.body.size() + size > kMaxDeckSize;
    if (!too_large) reply.body.append(data, size);
    return !too_large;
  });
  if (!result) {
    // Part of a deck may have arrived before the failure; it is not handed on.
    reply.body.clear();
    reply.error = too_large
                      ? fmt::format("the service's answer is larger than {} bytes", kMaxDeckSize)
                      : fmt::format("cannot reach the service at {}: {}", HttpUrl(service_),
                                    httplib::to_string(result.error()));
    return reply;
  }
  // Any HTTP status counts as an answer: a 404 fills these fields and leaves error empty.
  reply.status = result->status;
  reply.reason = result->reason;
  reply.content_type = result->get_header_value("Content-Type");
  return reply;
}

}  // namespace orva::phone
