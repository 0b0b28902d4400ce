#include "rtl/server_socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace orva::rtl {

namespace {

constexpr int kNetNameDeleted = 64;       // ERROR_NETNAME_DELETED
constexpr int kPipeNotConnected = 233;    // ERROR_PIPE_NOT_CONNECTED
constexpr int kWsaShutdown = 10058;       // WSAESHUTDOWN
constexpr int kWsaConnectionReset = 10054;

struct ErrnoCode {
  int error;
  int code;
};

constexpr ErrnoCode kWinsockCodes[] = {
    {EINTR, 10004},          {EBADF, 10009},         {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},         {EMFILE, 10024},        {ENFILE, 10024},          {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},    {EALREADY, 10037},      {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},       {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},     {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},        {ENETUNREACH, 10051},
    {ENETRESET, 10052},      {ECONNABORTED, 10053},  {ECONNRESET, 10054},      {ENOBUFS, 10055},
    {ENOMEM, 10055},         {EISCONN, 10056},       {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},   {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},   {EHOSTDOWN, 10064},     {EHOSTUNREACH, 10065},
};

// What a failed read reports: the connection gone by the peer's hand is 64, one that is broken
// or already shut is 233.
int ReadErrorFromErrno(int error) {
  switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETRESET:
      return kNetNameDeleted;
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
      return kPipeNotConnected;
    default:
      return WinsockErrorFromErrno(error);
  }
}

[[noreturn]] void RaiseSocketError(int error, const char* call) {
  throw ESocketError(SocketErrorMessage(WinsockErrorFromErrno(error), call));
}

}  // namespace

int WinsockErrorFromErrno(int error) {
  for (const auto& entry : kWinsockCodes) {
    if (entry.error == error) return entry.code;
  }
  return 10000 + error;  // Winsock's own numbering follows errno for the BSD codes
}

std::string SocketErrorMessage(int code, const std::string& call) {
  return fmt::format("Windows socket error: {} ({}), on API '{}'", SysErrorMessage(static_cast<win32::DWORD>(code)),
                     code, call);
}

// --- TServerClientWinSocket ---------------------------------------------------------------

TServerClientWinSocket::TServerClientWinSocket(int fd, const sockaddr_in& peer, TServerSocket& server)
    : fd_(fd), server_(server) {
  if (peer.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    remote_address_ = text;
    remote_port_ = ntohs(peer.sin_port);
  }
}

TServerClientWinSocket::~TServerClientWinSocket() {
  Close();
  // Closing a socket with unread bytes makes the kernel reset the connection, and a reset can
  // overtake the response on its way to the peer. Take what is left first (bounded).
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd_);
}

std::string TServerClientWinSocket::RemoteAddress() const { return Connected() ? remote_address_ : std::string(); }

int TServerClientWinSocket::RemotePort() const { return Connected() ? remote_port_ : 0; }

int TServerClientWinSocket::SendText(const std::string& Text) {
  std::size_t sent = 0;
  while (sent < Text.size()) {
    ssize_t n = ::send(fd_, Text.data() + sent, Text.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    int code = errno == EPIPE ? (Connected() ? kWsaConnectionReset : kWsaShutdown) : WinsockErrorFromErrno(errno);
    server_.ClientError(*this, TErrorEvent::eeSend, code);
    if (code != 0) throw ESocketError(SocketErrorMessage(code, "send"));
    return -1;
  }
  return static_cast<int>(sent);
}

void TServerClientWinSocket::Close() {
  std::lock_guard guard(close_lock_);
  if (!connected_.exchange(false, std::memory_order_acq_rel)) return;
  // Shutting down (rather than closing) wakes a thread that waits on the socket, and the
  // descriptor cannot be reused under it.
  ::shutdown(fd_, SHUT_RDWR);
}

// --- TWinSocketStream ----------------------------------------------------------------------

TWinSocketStream::TWinSocketStream(TServerClientWinSocket& Socket, int TimeOut) : socket_(Socket), timeout_(TimeOut) {}

// A request usually arrives with its connection, so the stream asks the kernel first and waits
// only when nothing is there: one call per block instead of a wait and a read.
bool TWinSocketStream::Fill() {
  if (begin_ < end_ || closed_ || error_ != 0) return true;
  ssize_t n;
  do {
    n = ::recv(socket_.SocketHandle(), block_, kBlock, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
  if (n == 0) {
    closed_ = true;
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
  error_ = errno;
  return true;
}

bool TWinSocketStream::WaitForData(int TimeOut) {
  if (Fill()) return true;
  pollfd p{socket_.SocketHandle(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, TimeOut < 0 ? -1 : TimeOut);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

int TWinSocketStream::Read(char* Buffer, int Count) {
  if (Count <= 0) return 0;
  if (begin_ == end_) {
    if (!WaitForData(timeout_) || !Fill()) return 0;
    if (error_ != 0) {
      int code = ReadErrorFromErrno(std::exchange(error_, 0));
      throw ESocketError(fmt::format("{} error {}, {}", "Read", code, SysErrorMessage(static_cast<win32::DWORD>(code))));
    }
    if (closed_) return 0;
  }
  std::size_t count = std::min(static_cast<std::size_t>(Count), end_ - begin_);
  std::memcpy(Buffer, block_ + begin_, count);
  begin_ += count;
  return static_cast<int>(count);
}

// --- TServerClientThread -------------------------------------------------------------------

TServerClientThread::TServerClientThread(bool CreateSuspended, std::unique_ptr<TServerClientWinSocket> ASocket)
    : TThread(true, kStackSize), client_socket_(std::move(ASocket)), server_(client_socket_->Server()) {
  SetFreeOnTerminate(true);
  server_.AddThread(this);
  if (!CreateSuspended) Resume();
}

TServerClientThread::~TServerClientThread() {
  // A thread that never ran (its factory gave up before the start) leaves the running threads
  // here. One that ran left them in DoTerminate, and its server may be gone by now.
  if (registered_) server_.RemoveThread(this);
}

void TServerClientThread::Execute() {
  try {
    ClientExecute();
  } catch (const std::exception& e) {
    HandleException(e);
  } catch (...) {
  }
  client_socket_->Close();
}

void TServerClientThread::DoTerminate() {
  if (server_.OnThreadEnd) {
    try {
      server_.OnThreadEnd(server_, *this);
    } catch (...) {
    }
  }
  registered_ = false;
  server_.RemoveThread(this, &client_socket_);
}

// --- TServerSocket -------------------------------------------------------------------------

class TServerSocket::AcceptThread : public TThread {
 public:
  explicit AcceptThread(TServerSocket& server) : TThread(true), server_(server) {}
  ~AcceptThread() override { WaitFor(); }

 private:
  void Execute() override {
    pollfd fds[2] = {{server_.listen_fd_, POLLIN, 0}, {server_.wake_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(server_.listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the pending connection stays queued; let some connections end
        // rather than spin on it.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      server_.AcceptConnection(fd, peer);
    }
  }

  TServerSocket& server_;
};

TServerSocket::TServerSocket() = default;

TServerSocket::~TServerSocket() { Deactivate(); }

bool TServerSocket::Active() const {
  std::lock_guard guard(lock_);
  return listen_fd_ >= 0;
}

int TServerSocket::LocalPort() const {
  std::lock_guard guard(lock_);
  return local_port_;
}

std::size_t TServerSocket::ActiveThreads() const {
  std::lock_guard guard(lock_);
  return threads_.size();
}

void TServerSocket::SetActive(bool Value) {
  if (Value) {
    Activate();
  } else {
    Deactivate();
  }
}

void TServerSocket::Activate() {
  if (Active()) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseSocketError(errno, "socket");
  auto fail = [fd](const char* call) {
    int error = errno;
    ::close(fd);
    RaiseSocketError(error, call);
  };
  // Lets a restarted service listen again while the last connections linger in TIME_WAIT; on
  // Linux it does not let two sockets listen on one port.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("setsockopt");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(Port));
  if (Port < 0 || Port > 65535) {
    errno = EINVAL;
    fail("bind");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(fd, kListenBacklog) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) fail("eventfd");
  {
    std::lock_guard guard(lock_);
    listen_fd_ = fd;
    wake_fd_ = wake;
    local_port_ = ntohs(address.sin_port);
  }
  accept_thread_ = std::make_unique<AcceptThread>(*this);
  try {
    accept_thread_->Resume();
  } catch (...) {
    accept_thread_.reset();
    std::lock_guard guard(lock_);
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    local_port_ = 0;
    throw;
  }
}

void TServerSocket::Deactivate() {
  if (!Active()) return;
  // No new connection gets a thread while the running ones are ended: the accepting thread goes
  // first. Connections that arrive meanwhile wait in the backlog and are reset at the close.
  std::uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // An eventfd write only fails on overflow, which one write cannot reach.
  }
  accept_thread_.reset();  // waits for it
  {
    std::unique_lock guard(lock_);
    for (TServerClientThread* thread : threads_) {
      thread->Terminate();
      thread->ClientSocket().Close();
    }
    threads_ended_.wait(guard, [this] { return threads_.empty(); });
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    local_port_ = 0;
  }
}

void TServerSocket::AcceptConnection(int fd, const sockaddr_in& peer) {
  std::unique_ptr<TServerClientWinSocket> socket;
  try {
    socket = std::make_unique<TServerClientWinSocket>(fd, peer, *this);
  } catch (...) {
    ::close(fd);
    return;
  }
  TServerClientThread* thread = nullptr;
  try {
    if (OnGetThread) OnGetThread(*this, socket, thread);
  } catch (...) {
    // A factory that fails serves nothing; the connection is closed below.
  }
  // Without a thread the connection ends here; with one, the thread owns it.
  socket.reset();
}

void TServerSocket::ClientError(TServerClientWinSocket& Socket, TErrorEvent ErrorEvent, int& ErrorCode) {
  if (OnClientError) OnClientError(*this, Socket, ErrorEvent, ErrorCode);
}

void TServerSocket::AddThread(TServerClientThread* Thread) {
  std::lock_guard guard(lock_);
  threads_.insert(Thread);
}

void TServerSocket::RemoveThread(TServerClientThread* Thread, std::unique_ptr<TServerClientWinSocket>* Socket) {
  std::lock_guard guard(lock_);
  if (Socket) Socket->reset();
  if (threads_.erase(Thread) != 0) threads_ended_.notify_all();
}

}  // namespace orva::rtl
