/*
 * Plays the client end of TCP connections with blocking sockets, and probes ports, descriptors and
 * threads for the tests around it. A TestClient connects in its constructor and owns fd_, which is
 * -1 while there is no connection. A failed connect is recorded as a test failure without
 * throwing, so callers check connected() before they send, as Fetch does. After ReadAll,
 * closed_by_server_ tells an ended connection from a time-out.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace orva::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A numeric address and port as a socket address; false when address is none.
bool SocketAddress(const std::string& address, int port, sockaddr_storage& out, socklen_t& length) {
  out = {};
  // Both views lie over the same storage, so the family set through either one is what Connect
  // reads as ss_family to choose the socket's domain.
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof v4;
    return true;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof v6;
    return true;
  }
  return false;
}

// A socket connected to address:port, or -1 (errno set).
int Connect(const std::string& address, int port) {
  sockaddr_storage to;
  socklen_t length = 0;
  if (!SocketAddress(address, port, to, length)) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    // close may overwrite errno, which the constructor puts into its failure message.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int CountEntries(const char* folder) {
  int count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (dirent* entry = ::readdir(dir)) {
      // Skips "." and ".."; the entries wanted in the /proc folders are plain numbers. A folder
      // that cannot be opened counts as 0.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

}  // namespace

TestClient::TestClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  sockaddr_in address = Loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    ::close(fd_);
    // Makes connected() false and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
}

TestClient::TestClient(const std::string& address, int port) {
  fd_ = Connect(address, port);
  if (fd_ < 0)
    ADD_FAILURE() << "connect to " << address << " port " << port << ": " << std::strerror(errno);
}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TestClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only a part: of 10000 bytes with 4096 taken, the next round offers the
    // remaining 5904. Without MSG_NOSIGNAL, a connection the server has closed would raise SIGPIPE
    // and by default end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool TestClient::SendPieces(const std::vector<std::string>& pieces,
                            std::chrono::milliseconds pause) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    if (!Send(pieces[i])) return false;
  }
  return true;
}

std::string TestClient::ReadAll(std::chrono::milliseconds timeout) {
  std::string received;
  // Fixed once for the whole read; each round polls just for what is left, so a server that sends
  // a byte now and then cannot stretch the time-out.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return received;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return received;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is an orderly close, a negative result an error such as a reset; both count as closed by
    // the server, and the bytes received before are still returned.
    if (n <= 0) {
      closed_by_server_ = true;
      return received;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

void TestClient::Reset() {
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset instead
  // of the usual FIN.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  fd_ = -1;
}

void TestClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string Fetch(int port, const std::string& request) {
  TestClient client(port);
  if (!client.connected()) return {};
  // The result of Send is not looked at, so an answer that came before the whole request was taken
  // can still be read.
  client.Send(request);
  return client.ReadAll();
}

std::string Fetch(const std::string& address, int port, const std::string& request) {
  TestClient client(address, port);
  if (!client.connected()) return {};
  client.Send(request);
  return client.ReadAll();
}

// Less the descriptor of the directory stream that lists them.
int OpenDescriptorCount() { return CountEntries("/proc/self/fd") - 1; }

int ThreadCount() { return CountEntries("/proc/self/task"); }

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool Listening(const std::string& address, int port) {
  int fd = Connect(address, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool HaveIpv6Loopback() {
  sockaddr_storage address;
  socklen_t length = 0;
  // Port 0 lets the system choose, so a port in use cannot make the bind fail and the result
  // depends on the address.
  SocketAddress("::1", 0, address, length);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind replaces port 0 by a free port of the system's choice, and getsockname reads it back in
  // network byte order. If either call fails, the result stays 0.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace orva::testing
