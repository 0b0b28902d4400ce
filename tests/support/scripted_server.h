// A small HTTP server on a free loopback port whose every answer the test writes: the calendar
// server that misbehaves on purpose (redirects elsewhere, hrefs that leave the collection, answers
// that drip or never come, headers without end). It records each request it got with its
// Authorization header, so that a test sees where a password went.
//
// Thread-safety: the handler runs on the connection's own thread, several at once; Requests() may
// be called from any thread. Destruction ends every connection (also one that never answers) and
// waits for its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orva::testing {

struct ScriptedRequest {
  std::string method;
  std::string target;         // as in the request line: the path and query
  std::string host;           // the Host header
  std::string authorization;  // the Authorization header, empty when there was none
  std::string body;
};

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::string> headers;  // "Name: value"; Content-Length and Connection are added
  std::string body;
  // The body in pieces of drip_bytes with drip_pause between them (0: all at once).
  std::chrono::milliseconds drip_pause{0};
  std::size_t drip_bytes = 1;
  bool never = false;  // read the request, then answer nothing until the server stops
};

// A multistatus answer around the given <D:response> elements (namespaces D and C).
ScriptedAnswer Multistatus(const std::string& responses, const std::string& sync_token = {});

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedAnswer(const ScriptedRequest&)>;
  // Listens on address (a loopback address) at a free port.
  explicit ScriptedServer(Handler handler, const std::string& address = "127.0.0.1");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& base() const { return base_; }  // http://ADDRESS:PORT
  int port() const { return port_; }
  std::vector<ScriptedRequest> Requests() const;

 private:
  void Accept();
  void Serve(int connection);

  Handler handler_;
  std::string base_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards requests_, connections_ and workers_
  std::vector<ScriptedRequest> requests_;
  std::vector<int> connections_;
  std::list<std::thread> workers_;
};

}  // namespace orva::testing
