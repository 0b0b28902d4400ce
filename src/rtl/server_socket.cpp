#include "rtl/server_socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace orva::rtl {

namespace {

constexpr int kWsaShutdown = 10058;  // WSAESHUTDOWN
constexpr int kWsaConnectionReset = 10054;

struct ErrnoCode {
  int error;
  int code;
};

constexpr ErrnoCode kWinsockCodes[] = {
    {EINTR, 10004},           {EBADF, 10009},           {EACCES, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},          {EMFILE, 10024},
    {ENFILE, 10024},          {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},
    {EALREADY, 10037},        {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},        {ENETUNREACH, 10051},
    {ENETRESET, 10052},       {ECONNABORTED, 10053},    {ECONNRESET, 10054},
    {ENOBUFS, 10055},         {ENOMEM, 10055},          {EISCONN, 10056},
    {ENOTCONN, 10057},        {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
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
  int code = WinsockErrorFromErrno(error);
  throw ESocketError(code, SocketErrorMessage(code, call));
}

// Windows gave a backlog of 5: see the head of server_socket.h.
constexpr int kListenBacklog = SOMAXCONN;

}  // namespace

struct PeerAddress {
  sockaddr_storage address{};
};

// One accepting thread's claim to serve connections (see the head of server_socket.h). Guarded
// by its server's lock.
struct TServerSocket::ServingPlace {
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kIdle = Clock::time_point::max();
  explicit ServingPlace(TServerSocket& owner) : server(owner) {}
  TServerSocket& server;
  bool counted = false;             // among the server's serving places
  Clock::time_point since = kIdle;  // when its connection was accepted; kIdle between them
};

namespace {

// An address as text: dotted for IPv4, also for an IPv4 peer of a socket that listens on "::".
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

int AddressPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// The socket address to bind for text and port; false when text is no address IsListenAddress
// takes.
bool ListenSocketAddress(const std::string& text, int port, sockaddr_storage& address,
                         socklen_t& length) {
  address = {};
  const auto net_port = htons(static_cast<std::uint16_t>(port));
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    if (text.empty()) v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_family = AF_INET;
    v4.sin_port = net_port;
    length = sizeof v4;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = net_port;
    length = sizeof v6;
    return true;
  }
  return false;
}

}  // namespace

bool IsListenAddress(const std::string& text) {
  sockaddr_storage address;
  socklen_t length = 0;
  return ListenSocketAddress(text, 0, address, length);
}

int WinsockErrorFromErrno(int error) {
  for (const auto& entry : kWinsockCodes) {
    if (entry.error == error) return entry.code;
  }
  return 10000 + error;  // Winsock's own numbering follows errno for the BSD codes
}

std::string SocketErrorMessage(int code, const std::string& call) {
  return fmt::format("Windows socket error: {} ({}), on API '{}'",
                     SysErrorMessage(static_cast<win32::DWORD>(code)), code, call);
}

// --- TServerClientWinSocket ---------------------------------------------------------------

TServerClientWinSocket::TServerClientWinSocket(win32::FileDescriptor fd, const PeerAddress& peer,
                                               TServerSocket& server)
    : fd_(std::move(fd)), server_(server) {
  remote_address_ = AddressText(peer.address);
  remote_port_ = AddressPort(peer.address);
}

TServerClientWinSocket::~TServerClientWinSocket() {
  Close();
  DropUnread();
  // fd_ closes the descriptor after this.
}

// Closing a socket with unread bytes makes the kernel reset the connection, and a reset can
// overtake the response on its way to the peer. Take what is left first (bounded).
void TServerClientWinSocket::DropUnread() {
  if (std::exchange(unread_dropped_, true)) return;
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

std::string TServerClientWinSocket::RemoteAddress() const {
  return Connected() ? remote_address_ : std::string();
}

int TServerClientWinSocket::RemotePort() const { return Connected() ? remote_port_ : 0; }

int TServerClientWinSocket::SendText(const std::string& Text) { return Send(Text, 0); }

// MSG_MORE holds a part segment back until more comes or the connection is shut down, which
// sends it with the FIN.
int TServerClientWinSocket::SendLastText(const std::string& Text) { return Send(Text, MSG_MORE); }

int TServerClientWinSocket::Send(const std::string& Text, int Flags) {
  std::size_t sent = 0;
  while (sent < Text.size()) {
    ssize_t n = ::send(fd_.get(), Text.data() + sent, Text.size() - sent, MSG_NOSIGNAL | Flags);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    int code = errno == EPIPE ? (Connected() ? kWsaConnectionReset : kWsaShutdown)
                              : WinsockErrorFromErrno(errno);
    server_.ClientError(*this, TErrorEvent::eeSend, code);
    if (code != 0) throw ESocketError(code, SocketErrorMessage(code, "send"));
    return -1;
  }
  return static_cast<int>(sent);
}

void TServerClientWinSocket::ReleaseDescriptor() {
  std::lock_guard guard(close_lock_);
  if (!connected_.load(std::memory_order_acquire)) fd_.Close();
}

void TServerClientWinSocket::Close() {
  std::lock_guard guard(close_lock_);
  if (!connected_.exchange(false, std::memory_order_acq_rel)) return;
  // Shutting down (rather than closing) wakes a thread that waits on the socket, and the
  // descriptor cannot be reused under it.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

// --- TWinSocketStream ----------------------------------------------------------------------

TWinSocketStream::TWinSocketStream(TServerClientWinSocket& Socket, int TimeOut)
    : socket_(Socket), timeout_(TimeOut) {}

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
  TServerSocket::WaitingForPeer();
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
      throw ESocketError(code, fmt::format("{} error {}, {}", "Read", code,
                                           SysErrorMessage(static_cast<win32::DWORD>(code))));
    }
    if (closed_) return 0;
  }
  std::size_t count = std::min(static_cast<std::size_t>(Count), end_ - begin_);
  std::memcpy(Buffer, block_ + begin_, count);
  begin_ += count;
  return static_cast<int>(count);
}

// --- TServerClientThread -------------------------------------------------------------------

TServerClientThread::TServerClientThread(bool CreateSuspended,
                                         std::unique_ptr<TServerClientWinSocket> ASocket)
    : TThread(true, kStackSize),
      client_socket_(std::move(ASocket)),
      server_(client_socket_->Server()) {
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
    // Not an exception of ours and nothing to report it with; a connection never ends the
    // program, and the socket is closed below either way.
  }
  client_socket_->Close();
  // Here, not under the server's lock where the socket goes: every thread that ends or begins a
  // connection takes that lock.
  client_socket_->DropUnread();
  client_socket_->ReleaseDescriptor();
}

void TServerClientThread::DoTerminate() {
  if (server_.OnThreadEnd) {
    try {
      server_.OnThreadEnd(server_, *this);
    } catch (...) {
      // A handler that fails must not keep the thread among the running ones: switching off
      // would wait for it for ever.
    }
  }
  registered_ = false;
  server_.RemoveThread(this, &client_socket_);
}

// --- TServerSocket -------------------------------------------------------------------------

TServerSocket::ServingPlace*& TServerSocket::CurrentPlace() {
  static thread_local ServingPlace* place = nullptr;
  return place;
}

// One of the threads that wait in accept on the listening socket. The connection it takes is
// served on this same kernel thread: the factory's thread, once resumed, runs here (hosted)
// from the read of the request to the close, with no hand-off to another thread. Then it waits
// in accept again, or ends when enough others wait already.
class TServerSocket::AcceptThread : public TThread {
 public:
  AcceptThread(TServerSocket& server, int listener)
      : TThread(true, TServerClientThread::kStackSize),
        server_(server),
        listener_(listener),
        place_(server) {
    SetFreeOnTerminate(true);
  }

 private:
  void Execute() override {
    CurrentPlace() = &place_;
    if (!server_.AcceptorReady(place_)) return;
    for (;;) {
      PeerAddress peer;
      socklen_t length = sizeof peer.address;
      win32::FileDescriptor fd(
          ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer.address), &length, SOCK_CLOEXEC));
      if (!fd.valid()) {
        const int error = errno;
        // Switching off shuts the listening socket down, which wakes every waiting accept.
        if (server_.Stopping() || error == EINVAL || error == EBADF || error == ENOTSOCK) return;
        // Out of descriptors: the pending connection stays queued; let some connections end
        // rather than spin on it.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      waiting_ = false;
      server_.AcceptorBusy(place_);
      HostNextThread();
      server_.AcceptConnection(std::move(fd), peer);
      RunHostedThread();
      if (!server_.AcceptorIdleAgain(place_)) return;
      waiting_ = true;
    }
  }
  // The server may be gone as soon as this returns: nothing after it touches the server. The
  // kernel thread may go on with another body.
  void DoTerminate() override {
    CurrentPlace() = nullptr;
    server_.AcceptorEnded(place_, waiting_);
  }

  TServerSocket& server_;
  const int listener_;
  bool waiting_ = true;  // counted among the idle ones; this thread's own
  ServingPlace place_;
};

TServerSocket::TServerSocket() = default;

TServerSocket::~TServerSocket() { Deactivate(); }

bool TServerSocket::Active() const {
  std::lock_guard guard(lock_);
  return listen_fd_.valid();
}

int TServerSocket::LocalPort() const {
  std::lock_guard guard(lock_);
  return local_port_;
}

std::string TServerSocket::LocalAddress() const {
  std::lock_guard guard(lock_);
  return local_address_;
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
  if (Port < 0 || Port > 65535) RaiseSocketError(EINVAL, "bind");
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!ListenSocketAddress(Address, Port, address, length)) RaiseSocketError(EINVAL, "inet_pton");
  // A step that fails raises with its errno; the listener's owner closes it after that.
  win32::FileDescriptor listener(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) RaiseSocketError(errno, "socket");
  const int fd = listener.get();
  // Lets a restarted service listen again while the last connections linger in TIME_WAIT; on
  // Linux it does not let two sockets listen on one port.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    RaiseSocketError(errno, "setsockopt");
  }
  // "::" is every address of both families, whatever the system's default (bindv6only).
  int v6_only = 0;
  if (address.ss_family == AF_INET6 &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) {
    RaiseSocketError(errno, "setsockopt");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    RaiseSocketError(errno, "bind");
  }
  if (::listen(fd, kListenBacklog) != 0) RaiseSocketError(errno, "listen");
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    RaiseSocketError(errno, "getsockname");
  }
  {
    std::lock_guard guard(lock_);
    listen_fd_ = std::move(listener);
    local_port_ = AddressPort(address);
    local_address_ = AddressText(address);
    stopping_ = false;
    const unsigned processors = std::thread::hardware_concurrency();
    // As a completion port's default: one running thread per processor. More let the
    // scheduler choose among the connections again (measured: 3 and 4 on 2 processors had
    // maxima 2 to 4 times those of 2).
    serving_limit_ = ConcurrentThreads > 0 ? static_cast<std::size_t>(ConcurrentThreads)
                                           : std::max(processors, 1u);
    serving_hold_ = std::max(ConcurrentHold, std::chrono::milliseconds(0));
  }
  try {
    StartAcceptor();
  } catch (...) {
    std::lock_guard guard(lock_);
    listen_fd_.Close();
    local_port_ = 0;
    local_address_.clear();
    throw;
  }
}

void TServerSocket::StartAcceptor() {
  int listener;
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    ++acceptors_;
    ++idle_acceptors_;
    listener = listen_fd_.get();
  }
  try {
    (new AcceptThread(*this, listener))->Resume();
  } catch (...) {
    std::lock_guard guard(lock_);
    --acceptors_;
    --idle_acceptors_;
    acceptors_ended_.notify_all();
    throw;
  }
}

bool TServerSocket::Stopping() const {
  std::lock_guard guard(lock_);
  return stopping_;
}

bool TServerSocket::AcceptorReady(ServingPlace& Place) {
  std::unique_lock guard(lock_);
  return TakeServingPlace(guard, Place);
}

void TServerSocket::AcceptorBusy(ServingPlace& Place) {
  bool start_another;
  {
    std::lock_guard guard(lock_);
    if (Place.counted) {
      Place.since = ServingPlace::Clock::now();
      // The thread that waits for a place learns when this one may be held too long.
      if (place_waiter_ && !place_waiter_timed_) place_free_.notify_all();
    }
    start_another = --idle_acceptors_ == 0 && !stopping_;
  }
  // Someone must wait in accept while this one serves: a connection beyond the limit is refused
  // at once, not left in the queue.
  if (!start_another) return;
  try {
    StartAcceptor();
  } catch (...) {
    // No kernel thread to be had: the connections wait in the queue until this one is free.
  }
}

bool TServerSocket::AcceptorIdleAgain(ServingPlace& Place) {
  std::unique_lock guard(lock_);
  Place.since = ServingPlace::kIdle;
  const auto spare = static_cast<std::size_t>(ThreadCacheSize > 1 ? ThreadCacheSize : 1);
  if (stopping_ || idle_acceptors_ >= spare) return false;
  ++idle_acceptors_;
  if (Place.counted || TakeServingPlace(guard, Place)) return true;
  --idle_acceptors_;
  return false;
}

void TServerSocket::AcceptorEnded(ServingPlace& Place, bool Waiting) {
  std::lock_guard guard(lock_);
  LeaveServingPlace(Place);
  if (Waiting) --idle_acceptors_;
  --acceptors_;
  acceptors_ended_.notify_all();
}

bool TServerSocket::TakeServingPlace(std::unique_lock<std::mutex>& Guard, ServingPlace& Place) {
  using Clock = ServingPlace::Clock;
  for (;;) {
    if (stopping_) return false;
    if (serving_places_.size() < serving_limit_) break;
    auto oldest =
        std::min_element(serving_places_.begin(), serving_places_.end(),
                         [](ServingPlace* a, ServingPlace* b) { return a->since < b->since; });
    const bool serving = (*oldest)->since != ServingPlace::kIdle;
    const Clock::time_point expiry =
        serving ? (*oldest)->since + serving_hold_ : Clock::time_point();
    if (serving && Clock::now() >= expiry) {
      // Its thread waits for something else than the processor: serve others besides it.
      (*oldest)->counted = false;
      serving_places_.erase(oldest);
      break;
    }
    // One thread waits for a place; more would only wake together.
    if (place_waiter_) return false;
    place_waiter_ = true;
    place_waiter_timed_ = serving;
    if (serving) {
      place_free_.wait_until(Guard, expiry);
    } else {
      place_free_.wait(Guard);
    }
    place_waiter_ = false;
    place_waiter_timed_ = false;
  }
  Place.counted = true;
  Place.since = ServingPlace::kIdle;
  serving_places_.push_back(&Place);
  return true;
}

void TServerSocket::LeaveServingPlace(ServingPlace& Place) {
  if (!Place.counted) return;
  Place.counted = false;
  serving_places_.erase(std::find(serving_places_.begin(), serving_places_.end(), &Place));
  if (place_waiter_) place_free_.notify_all();
}

void TServerSocket::WaitingForPeer() {
  ServingPlace* place = CurrentPlace();
  if (place == nullptr) return;
  std::lock_guard guard(place->server.lock_);
  place->server.LeaveServingPlace(*place);
}

void TServerSocket::Deactivate() {
  std::unique_lock guard(lock_);
  if (!listen_fd_.valid() || stopping_) return;
  // No new connection gets a thread while the running ones are ended: shutting the listening
  // socket down wakes the threads that wait in accept and resets the connections still queued.
  // A thread that is just being made is ended at once (AddThread).
  stopping_ = true;
  place_free_.notify_all();
  ::shutdown(listen_fd_.get(), SHUT_RDWR);
  for (TServerClientThread* thread : threads_) {
    thread->Terminate();
    thread->ClientSocket().Close();
  }
  threads_ended_.wait(guard, [this] { return threads_.empty(); });
  acceptors_ended_.wait(guard, [this] { return acceptors_ == 0; });
  listen_fd_.Close();
  local_port_ = 0;
  local_address_.clear();
}

void TServerSocket::AcceptConnection(win32::FileDescriptor fd, const PeerAddress& peer) {
  std::unique_ptr<TServerClientWinSocket> socket;
  try {
    socket = std::make_unique<TServerClientWinSocket>(std::move(fd), peer, *this);
  } catch (...) {
    // Out of memory for this one connection: it is closed by its owner, and the accepting thread
    // goes on with the next one rather than end.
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

void TServerSocket::ClientError(TServerClientWinSocket& Socket, TErrorEvent ErrorEvent,
                                int& ErrorCode) {
  if (OnClientError) OnClientError(*this, Socket, ErrorEvent, ErrorCode);
}

void TServerSocket::AddThread(TServerClientThread* Thread) {
  std::lock_guard guard(lock_);
  threads_.insert(Thread);
  if (stopping_) {  // made while switching off, which has already ended the others
    Thread->Terminate();
    Thread->ClientSocket().Close();
  }
}

void TServerSocket::RemoveThread(TServerClientThread* Thread,
                                 std::unique_ptr<TServerClientWinSocket>* Socket) {
  std::lock_guard guard(lock_);
  if (Socket) Socket->reset();
  if (threads_.erase(Thread) != 0) threads_ended_.notify_all();
}

}  // namespace orva::rtl
