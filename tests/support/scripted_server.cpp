/*
 * A small HTTP server for tests that records each request and lets a handler decide the answer.
 * One thread accepts connections and starts a worker for each; the worker reads a single request,
 * stores it, calls the handler, sends the answer and closes. The mutex guards the lists of
 * requests, connections and workers, which the threads share with the test. Destruction stops the
 * acceptor first, then wakes and joins the workers.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orva::testing {
namespace {

constexpr std::size_t kMaxRequest = 16 << 20;

// name must be given in lower case, as only the head is lowered. The leading line break ties the
// match to the start of a line, and the value is cut from the original head, so its case survives.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // Skips the line break, the name and the colon: for host that is 4 + 3 = 7 characters.
  at += name.size() + 3;
  std::size_t end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has gone
// into a false return instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 207:
      return "Multi-Status";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

ScriptedAnswer Multistatus(const std::string& responses, const std::string& sync_token) {
  ScriptedAnswer answer;
  answer.status = 207;
  answer.headers = {"Content-Type: application/xml; charset=utf-8"};
  answer.body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:multistatus xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" +
      responses + (sync_token.empty() ? "" : "<D:sync-token>" + sync_token + "</D:sync-token>") +
      "</D:multistatus>\n";
  return answer;
}

ScriptedServer::ScriptedServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // Port 0 lets the system pick a free port; getsockname below reads which one it chose.
  at.sin_port = 0;
  if (listener_ < 0 || inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener_, 64) != 0)
    throw std::runtime_error("the scripted server cannot listen on " + address + ": " +
                             std::strerror(errno));
  socklen_t size = sizeof at;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
  port_ = ntohs(at.sin_port);
  base_ = "http://" + address + ":" + std::to_string(port_);
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  // The acceptor is joined before the workers are collected, so no new worker can appear after the
  // swap below.
  shutdown(listener_, SHUT_RDWR);  // wakes the accept
  if (acceptor_.joinable()) acceptor_.join();
  close(listener_);
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutting the sockets down wakes workers blocked in recv or send. They are joined after the
    // lock is released, since each one needs mutex_ to finish.
    for (int c : connections_) shutdown(c, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::vector<ScriptedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::Accept() {
  while (!stopping_) {
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // Checked again under the lock, because the stop may have come while accept4 was returning.
    if (stopping_) {
      close(c);
      return;
    }
    connections_.push_back(c);
    workers_.emplace_back([this, c] { Serve(c); });
  }
}

void ScriptedServer::Serve(int connection) {
  std::string data;
  char buffer[8192];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos)
        length = std::strtoul(HeaderValue(data.substr(0, head_end + 2), "content-length").c_str(),
                              nullptr, 10);
    }
    // Complete once the head, its four-character end mark and length bytes of body are there;
    // without a Content-Length, length is 0.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    if (data.size() > kMaxRequest) break;
    ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (head_end != std::string::npos) {
    // Keeps the line break after the last header, so HeaderValue finds an end for that one too.
    std::string head = data.substr(0, head_end + 2);
    ScriptedRequest request;
    std::size_t space = head.find(' ');
    request.method = head.substr(0, space);
    request.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    request.host = HeaderValue(head, "host");
    request.authorization = HeaderValue(head, "authorization");
    request.body = data.substr(head_end + 4, length);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // Called without the lock, so a handler may itself call Requests; handlers for different
    // connections can run at the same time.
    ScriptedAnswer answer = handler_(request);
    if (answer.never) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                        "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                        "\r\nConnection: close\r\n";
      for (const auto& h : answer.headers) out += h + "\r\n";
      out += "\r\n";
      bool sent = SendAll(connection, out.data(), out.size());
      if (answer.drip_pause.count() == 0) {
        sent = sent && SendAll(connection, answer.body.data(), answer.body.size());
      } else {
        // The headers went out at once; the body follows in pieces with a pause before each: 10
        // bytes with drip_bytes 4 go as 4, 4 and 2.
        for (std::size_t at = 0; sent && at < answer.body.size() && !stopping_;
             at += answer.drip_bytes) {
          std::this_thread::sleep_for(answer.drip_pause);
          sent = SendAll(connection, answer.body.data() + at,
                         std::min(answer.drip_bytes, answer.body.size() - at));
        }
      }
    }
  }
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // has been closed and given out again.
  std::lock_guard lock(mutex_);
  std::erase(connections_, connection);
  close(connection);
}

}  // namespace orva::testing
