/*
 * Serves the phone's page, the settings it needs as JSON, and decks fetched from the one
 * configured service. The constructor installs the handlers and headers; after that Bind must take
 * the port before Run serves on it, and Stop ends Run. A request passes the Host check first and
 * only then reaches a route. A deck request goes on through the origin and path checks to the
 * fetcher, leaves one log line and returns as JSON. Handlers run on several threads at once and
 * take turns at the log by a mutex.
 */
#include "phone/phone_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/json_text.h"
#include "common/mask_password.h"
#include "phone/base64_text.h"
#include "phone/page_files.h"
#include "win32/socket_options.h"

namespace orva::phone {

namespace {

constexpr const char* kPhoneHeader = "X-Requested-With";
constexpr const char* kPhoneHeaderValue = "orva-phone";
constexpr const char* kHostHeader = "Host";
constexpr const char* kOriginHeader = "Origin";
constexpr int kMisdirected = 421;
constexpr const char* kJson = "application/json";
// A deck request's body is a bare path. The 64 bytes of slack let a path slightly over the limit
// reach AnswerDeck and get its explanatory 400; httplib itself refuses a larger body.
constexpr std::size_t kMaxRequestBody = kMaxPathLength + 64;

struct MediaType {
  std::string_view extension;
  const char* type;
};
// Browsers obey the nosniff header set below and refuse a script or style sheet of the wrong type,
// so a new kind of page file needs its entry here.
constexpr MediaType kMediaTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
};

const char* MediaTypeOf(std::string_view path) {
  for (const auto& media : kMediaTypes) {
    if (path.ends_with(media.extension)) return media.type;
  }
  return "application/octet-stream";
}

// Doubled braces are fmt's way to write a single one. JsonString brings its own quotes; the body
// gets them here, because Base64 text has nothing to escape and carries binary decks unchanged.
std::string DeckJson(const DeckReply& reply) {
  return fmt::format(
      R"({{"error":{},"status":{},"reason":{},"contentType":{},"request":{},"body":"{}"}})",
      common::JsonString(reply.error), reply.status, common::JsonString(reply.reason),
      common::JsonString(reply.content_type), common::JsonString(reply.request),
      Base64(reply.body));
}

}  // namespace

PhoneServer::PhoneServer(const PhoneOptions& options, std::ostream& log)
    : options_(options),
      hosts_(options.listen.host, options.allowed_hosts),
      fetcher_(options.service, options.max_pdu),
      log_(log) {
  server_.set_payload_max_length(kMaxRequestBody);
  server_.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        // Handled sends the response as AnswersForHost filled it, so no route can override the
        // 421; Unhandled lets routing go on.
        return AnswersForHost(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                                 : httplib::Server::HandlerResponse::Handled;
      });
  // httplib's default options add SO_REUSEPORT, with which a second orva-phone would share the
  // port without a word; ours only let a restart take it back from TIME_WAIT. Refused, the
  // socket still serves: only a quick restart may find the port busy, which Bind reports.
  server_.set_socket_options([](socket_t socket) { win32::SetListenAddressReuse(socket); });
  // The page runs its own scripts and style sheet only; no other site may frame it.
  server_.set_default_headers(
      {{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
       {"X-Content-Type-Options", "nosniff"},
       {"Cache-Control", "no-store"}});
  server_.Get("/config", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        fmt::format(R"({{"service":{},"maxPdu":{}}})",
                    common::JsonString(HttpUrl(options_.service)), options_.max_pdu),
        kJson);
  });
  server_.Post("/deck", [this](const httplib::Request& request, httplib::Response& response) {
    AnswerDeck(request, response);
  });
  // httplib tries patterns in the order of registration, so this catch-all must come after
  // /config, which it would otherwise answer with 404.
  server_.Get("/.*", [](const httplib::Request& request, httplib::Response& response) {
    std::string_view path = request.path;
    if (path == "/") path = "/index.html";
    for (const auto& file : PageFiles()) {
      if (file.path == path) {
        response.set_content(file.bytes.data(), file.bytes.size(), MediaTypeOf(path));
        return;
      }
    }
    response.status = 404;
    response.set_content("orva-phone has no " + request.path + "\n", "text/plain");
  });
}

int PhoneServer::Bind() {
  // Cleared so that a failure does not report the leftover of some earlier call; still 0
  // afterwards, it selects the general wording below.
  errno = 0;
  int port = options_.listen.port;
  // For port 0 the port that httplib chose is stored in the condition itself and returned. A
  // failure may overwrite it too, which is why the message prints the port from the options.
  bool bound = port == 0 ? (port = server_.bind_to_any_port(options_.listen.host)) > 0
                         : server_.bind_to_port(options_.listen.host, port);
  if (!bound) {
    throw std::runtime_error(
        fmt::format("cannot listen on {}:{}: {}", options_.listen.host, options_.listen.port,
                    errno ? std::strerror(errno) : "the address is not available"));
  }
  return port;
}

bool PhoneServer::Run() { return server_.listen_after_bind(); }

void PhoneServer::Stop() { server_.stop(); }

bool PhoneServer::AnswersForHost(const httplib::Request& request,
                                 httplib::Response& response) const {
  // Exactly one Host header is required: none is refused, and of two only the first would be
  // compared.
  if (request.get_header_value_count(kHostHeader) == 1 &&
      hosts_.AllowsHost(request.get_header_value(kHostHeader))) {
    return true;
  }
  response.status = kMisdirected;
  response.set_content(fmt::format("orva-phone answers only for {}; give another name of this "
                                   "machine with --allow-host\n",
                                   hosts_.Describe()),
                       "text/plain");
  return false;
}

void PhoneServer::AnswerDeck(const httplib::Request& request, httplib::Response& response) {
  // Browsers send an Origin with every POST of a page; a request without one comes from no page.
  std::size_t origins = request.get_header_value_count(kOriginHeader);
  // No Origin passes, one must match the Host, two or more are refused. The Host is known to be
  // single and allowed, since the pre-routing handler ran first.
  bool own_origin = origins == 0 || (origins == 1 && AllowedHosts::IsOriginOf(
                                                         request.get_header_value(kOriginHeader),
                                                         request.get_header_value(kHostHeader)));
  // A missing header reads as an empty string and so fails the comparison as well.
  if (request.get_header_value(kPhoneHeader) != kPhoneHeaderValue || !own_origin) {
    response.status = 403;
    response.set_content("decks are fetched for the phone's page only\n", "text/plain");
    return;
  }
  const std::string& path = request.body;
  // Checked before the path is used, so the fetcher and the log line get only visible ASCII,
  // without line breaks.
  if (!IsServicePath(path)) {
    response.status = 400;
    response.set_content(
        fmt::format("not a path and query for the service (\"/\", then at most {} visible ASCII "
                    "characters, no \"#\")\n",
                    kMaxPathLength),
        "text/plain");
    return;
  }
  // A failed fetch is no HTTP error of this server: the reply still goes out as a success, and the
  // page has to look at error and status inside the JSON.
  DeckReply reply = fetcher_.Fetch(path);
  std::string outcome = reply.error.empty() ? fmt::format("{} {}, {} bytes", reply.status,
                                                          reply.reason, reply.body.size())
                                            : reply.error;
  Log(fmt::format("{} GET {} -> {}", request.remote_addr, common::MaskPassword(path), outcome));
  response.set_content(DeckJson(reply), kJson);
}

void PhoneServer::Log(const std::string& line) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::lock_guard lock(log_mutex_);
  log_ << fmt::format("{:%Y-%m-%d %H:%M:%S} {}",
                      fmt::localtime(std::chrono::system_clock::to_time_t(now)), line)
       << std::endl;
}

}  // namespace orva::phone
