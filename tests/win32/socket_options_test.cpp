// The options of a listening socket that another library made, seen as a restarted server and a
// second server on the same port meet them.
#include "win32/socket_options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orva::win32 {
namespace {

// A TCP socket of this test, closed at the end.
struct Socket {
  Socket() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit Socket(int fd) : fd(fd) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool Bind(const Socket& s, int port) {
  sockaddr_in address = Loopback(port);
  return bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int PortOf(const Socket& s) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

TEST(SocketOptionsTest, ARestartTakesThePortBackFromItsClosedConnections) {
  int port = 0;
  {
    Socket listener;
    ASSERT_TRUE(SetListenAddressReuse(listener.fd));
    ASSERT_TRUE(Bind(listener, 0));
    ASSERT_EQ(listen(listener.fd, 1), 0);
    port = PortOf(listener);
    Socket client;
    sockaddr_in address = Loopback(port);
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Socket served(accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(served.fd, 0);
    // The server closes first, as a server that stops does: its end waits out TIME_WAIT.
    close(served.fd);
    served.fd = -1;
  }
  Socket plain;
  EXPECT_FALSE(Bind(plain, port)) << "no connection of the port's was left waiting";
  Socket restarted;
  ASSERT_TRUE(SetListenAddressReuse(restarted.fd));
  EXPECT_TRUE(Bind(restarted, port)) << strerror(errno);
}

TEST(SocketOptionsTest, ASecondServerCannotShareThePort) {
  Socket first;
  ASSERT_TRUE(SetListenAddressReuse(first.fd));
  ASSERT_TRUE(Bind(first, 0));
  ASSERT_EQ(listen(first.fd, 1), 0);
  // Even one that asks to share it, as cpp-httplib's own options would.
  Socket second;
  int on = 1;
  ASSERT_EQ(setsockopt(second.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  ASSERT_TRUE(SetListenAddressReuse(second.fd));
  EXPECT_FALSE(Bind(second, PortOf(first)));
}

TEST(SocketOptionsTest, ADescriptorThatIsNoSocketIsRefusedWithTheWinsockCode) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  for (int fd : {pipe_ends[0], -1}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetListenAddressReuse(fd));
    EXPECT_EQ(GetLastError(), 10038u) << "WSAENOTSOCK for " << fd;
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
}  // namespace orva::win32
