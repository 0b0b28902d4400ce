// A phone's side of a connection, for tests: connect to a local port, send a request in pieces,
// read what comes back until the server closes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orva::testing {

class TestClient {
 public:
  // Connects to 127.0.0.1:port; fails the test (and leaves the object unconnected) when it cannot.
  explicit TestClient(int port);
  // Connects to a numeric IPv4 or IPv6 address ("127.0.0.2", "::1"), alike.
  TestClient(const std::string& address, int port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends the bytes; false when the send failed.
  bool Send(const std::string& bytes);
  // Sends the pieces one after the other with a pause between them, so the server sees them in
  // separate reads.
  bool SendPieces(const std::vector<std::string>& pieces,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(20));
  // Everything the server sends until it closes, or until the time-out runs out (then
  // closed_by_server is false).
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool closed_by_server() const { return closed_by_server_; }
  // Ends our side without a close handshake: the server's next operation on it fails.
  void Reset();
  // Ends our sending side only (the server reads an orderly close).
  void ShutdownWrite();

 private:
  int fd_ = -1;
  bool closed_by_server_ = false;
};

// One request, the whole answer: connects, sends, reads until the server closes.
std::string Fetch(int port, const std::string& request);
std::string Fetch(const std::string& address, int port, const std::string& request);

// Descriptors and threads of this process, for leak checks.
int OpenDescriptorCount();
int ThreadCount();

// Whether something accepts connections on 127.0.0.1:port, or on a numeric IPv4 or IPv6 address.
bool Listening(int port);
bool Listening(const std::string& address, int port);

// Whether this machine has the IPv6 loopback address ::1 (a socket can be bound to it).
bool HaveIpv6Loopback();

// A port nothing listens on right now (the system's choice, released again).
int FreePort();

// How often a real peer is started on a FreePort(): another test may take the port between our
// choice and the peer's bind.
inline constexpr int kStartAttempts = 3;

}  // namespace orva::testing
