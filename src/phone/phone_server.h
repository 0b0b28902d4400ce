// orva-phone's web server: the page with the phone on it, and the decks it asks for, fetched from
// the service by DeckFetcher. It answers:
//   GET  /              the page (and /phone.css, /phone.js, /wml.js, /favicon.svg)
//   GET  /config        {"service": "http://HOST:PORT/", "maxPdu": N}
//   POST /deck          body: the path and query to fetch ("/?U=..."); the header
//                       X-Requested-With: orva-phone must come with it, which a page of another
//                       site cannot send without the preflight that this server never allows,
//                       and an Origin, where the browser sends one, must be the page's own
//                       {"error", "status", "reason", "contentType", "request", "body" (base64)}
// A request for a Host that AllowedHosts does not allow is answered 421 on every path.
// One log line for each deck, with the password masked; nothing else of a request is logged.
//
// Threads: the server's own pool answers requests; Stop may be called from any thread.
#pragma once

#include <httplib.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "phone/allowed_hosts.h"
#include "phone/deck_fetch.h"
#include "phone/service_address.h"

namespace orva::phone {

struct PhoneOptions {
  HostPort listen{"127.0.0.1", 8081};
  HostPort service{"127.0.0.1", 80};
  int max_pdu = kDefaultMaxPdu;
  std::vector<std::string> allowed_hosts;  // further names of the page, beside listen's
};

class PhoneServer {
 public:
  // Throws std::invalid_argument naming an allowed host that is no host name.
  PhoneServer(const PhoneOptions& options, std::ostream& log);

  // Binds the listening socket and returns its port (the one chosen when options asked for 0).
  // Throws std::runtime_error naming the address and the reason.
  int Bind();
  // Serves until Stop; false when the server could not serve.
  bool Run();
  void Stop();

 private:
  void AnswerDeck(const httplib::Request& request, httplib::Response& response);
  void Log(const std::string& line);

  // False, with the refusal in response, when the request's Host is not one of hosts_.
  bool AnswersForHost(const httplib::Request& request, httplib::Response& response) const;

  PhoneOptions options_;
  AllowedHosts hosts_;
  DeckFetcher fetcher_;
  httplib::Server server_;
  std::mutex log_mutex_;  // guards log_, written from the server's threads
  std::ostream& log_;
};

}  // namespace orva::phone
