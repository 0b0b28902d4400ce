// The class library's server socket family in thread-blocking mode: a listening server that
// gives every accepted connection a client thread made by its OnGetThread factory; the client
// socket; and the socket stream with a read time-out.
//
// Pre-threaded: idle threads wait in accept on the listening socket themselves, and the one that
// takes a connection runs the factory and then the client thread the factory resumed, on its own
// kernel thread, from the request to the close (no hand-off and no wake-up of another thread per
// connection). Whenever the last waiting one takes a connection it starts another, so someone
// always accepts or waits to (a connection beyond the factory's limit is refused, not left
// queued); after its connection a thread waits in accept again, or ends when ThreadCacheSize
// others wait.
//
// At most ConcurrentThreads connections are taken from the queue and served at once, as a
// completion port's concurrency value: a thread takes a serving place before it accepts and keeps
// it from one connection to the next. The rest wait in the kernel's queue, first come first
// served, instead of as runnable threads that the scheduler serves in an order of its own: with a
// thread per waiting connection, one that had run a little longer than the others waited for the
// processor behind all of them (at 100 clients on 2 cores, a maximum of 200 to 300 ms against
// nginx's 20 ms). A thread gives its place up when it waits for its peer's data (a slow phone
// holds no place), and one that has served its connection for longer than ConcurrentHold (it
// waits for the directory, a calendar server or Argon2id) stops counting; one thread waits for a
// free place at a time, the others end.
//
// IPv4 on every local address, as Windows Sockets 1.1 gave it, unless Address names one local
// address: a numeric IPv4 or IPv6 address, or "::" for every address of both families (IPv4
// peers then show as dotted text all the same). Windows gave a listen backlog of
// 5; on Linux a full queue drops the connection request and the phone's side sends it again
// only after a second, so the queue here holds as many as the kernel allows (SOMAXCONN).
// Errors carry Windows codes, never errno: a socket call that fails raises ESocketError
// "Windows socket error: TEXT (CODE), on API 'CALL'" with the Winsock code; a stream read that
// fails raises "Read error CODE, TEXT", where a connection the peer reset or aborted gives 64 and
// a broken or closed one 233. The socket headers stay in the source file: the layers above see
// descriptors and codes only.
//
// Threads: SetActive runs on the caller's thread (the service thread); OnGetThread runs on an
// accepting thread, and a client thread it resumes runs on that same kernel thread once the
// factory has returned (so a factory never waits for its thread); OnThreadEnd and OnClientError
// on the client thread concerned. Client threads free themselves when their work ends.
// Switching off stops accepting (the listening socket is shut down, which wakes the waiting
// accepts), then terminates every client thread, closes its socket and waits until it has
// ended, then waits for the accepting threads and closes the listening socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/thread.h"
#include "win32/file_descriptor.h"

namespace orva::rtl {

// The codes of a failed read: the peer reset or aborted the connection (ERROR_NETNAME_DELETED),
// or it is broken or already shut (ERROR_PIPE_NOT_CONNECTED).
inline constexpr int kNetNameDeleted = 64;
inline constexpr int kPipeNotConnected = 233;

class ESocketError : public Exception {
 public:
  // code is the Windows code the message names: a Winsock code, or a read's 64 or 233.
  ESocketError(int code, std::string message) : Exception(std::move(message)), code_(code) {}
  const char* ClassName() const override { return "ESocketError"; }
  int ErrorCode() const { return code_; }

 private:
  int code_;
};

// The Winsock code for a POSIX errno value of a socket call (WSAEADDRINUSE 10048 for EADDRINUSE,
// ...); 64 for a reset or aborted connection and 233 for a broken pipe are the read's codes.
int WinsockErrorFromErrno(int error);
// "Windows socket error: TEXT (CODE), on API 'CALL'".
std::string SocketErrorMessage(int code, const std::string& call);

// The operation that failed, as OnClientError receives it.
enum class TErrorEvent {
  eeGeneral = 0,
  eeSend = 1,
  eeReceive = 2,
  eeConnect = 3,
  eeDisconnect = 4,
  eeAccept = 5
};

class TServerSocket;
// The peer of an accepted connection as the kernel gave it; only the source file knows its form.
struct PeerAddress;

// One accepted connection. Close may come from another thread (switching off) while the client
// thread waits or reads on it: it shuts the connection down, which wakes the waiting thread; the
// descriptor itself is released by its thread at the end (ReleaseDescriptor), or with the object.
class TServerClientWinSocket {
 public:
  // Takes over fd, an accepted connection from peer.
  TServerClientWinSocket(win32::FileDescriptor fd, const PeerAddress& peer, TServerSocket& server);
  ~TServerClientWinSocket();
  TServerClientWinSocket(const TServerClientWinSocket&) = delete;
  TServerClientWinSocket& operator=(const TServerClientWinSocket&) = delete;

  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  // The peer's address as dotted text and its port: empty and 0 once the socket is closed.
  std::string RemoteAddress() const;
  int RemotePort() const;
  // Sends the whole text on the blocking socket (no SIGPIPE). A failure goes to the server's
  // OnClientError as eeSend; when that leaves the code non-zero it is raised as ESocketError
  // naming "send", else SendText returns -1. Returns the bytes sent.
  int SendText(const std::string& Text);
  // As SendText, for the last text before Close: what does not fill a whole segment is held
  // back and leaves with the connection's end, so that the peer wakes once, for the answer and
  // the end together. A peer woken by the answer alone may take the processor from this thread
  // before it closes, and waits for the end until it gets it back: on a busy machine, many
  // milliseconds. Close must follow (the kernel sends what is held back after some 200 ms
  // otherwise).
  int SendLastText(const std::string& Text);
  void Close();
  // Reads and drops what the peer sent and nobody read, once (closing over unread bytes resets
  // the connection); the owner's thread only, after Close.
  void DropUnread();
  // Closes the descriptor, the kernel's share of closing; the owner's thread only, after Close
  // and DropUnread. Nothing touches the descriptor after Close (a Close from another thread
  // then does nothing), so the thread does it before it takes the server's lock to leave.
  void ReleaseDescriptor();
  int SocketHandle() const { return fd_.get(); }
  TServerSocket& Server() const { return server_; }

 private:
  win32::FileDescriptor fd_;
  TServerSocket& server_;
  std::atomic<bool> connected_{true};
  bool unread_dropped_ = false;
  std::mutex close_lock_;
  std::string remote_address_;
  int remote_port_ = 0;
  int Send(const std::string& Text, int Flags);
};

// Reads from a client socket with a time-out. It takes from the kernel what is there (up to a
// few kilobytes per call) and hands it out Count bytes at a time, so a caller that reads in
// small chunks sees exactly the chunks it asked for and the kernel far fewer calls.
class TWinSocketStream {
 public:
  TWinSocketStream(TServerClientWinSocket& Socket, int TimeOut);
  TWinSocketStream(const TWinSocketStream&) = delete;
  TWinSocketStream& operator=(const TWinSocketStream&) = delete;

  // True when data (or the peer's close, or an error, which the next Read reports) is there
  // within TimeOut milliseconds; false on time-out or when the wait itself fails. A thread that
  // has to wait gives its server's serving place up (see TServerSocket) for the rest of its
  // connection.
  bool WaitForData(int TimeOut);
  // At most Count bytes into Buffer; 0 when nothing arrives within the stream's time-out or the
  // peer has closed. A failed read raises ESocketError "Read error CODE, TEXT".
  int Read(char* Buffer, int Count);
  int TimeOut() const { return timeout_; }

 private:
  static constexpr std::size_t kBlock = 4096;
  // Takes what the kernel has without waiting: true when the block was filled or the peer has
  // closed (or the read failed: error_ then holds errno), false when nothing is there yet.
  bool Fill();

  TServerClientWinSocket& socket_;
  int timeout_;
  bool closed_ = false;  // the peer's orderly close was read
  int error_ = 0;        // a failed read's errno, raised by the next Read
  char block_[kBlock];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The thread of one connection, made by the server's factory. It joins the server's running
// threads when it is made (so switching off finds it) and frees itself when ClientExecute has
// returned: the socket is closed, OnThreadEnd runs, it leaves the running threads, the object
// goes.
class TServerClientThread : public TThread {
 public:
  // Client threads run on small stacks: one per connection adds up.
  static constexpr std::size_t kStackSize = 256 * 1024;

  TServerClientThread(bool CreateSuspended, std::unique_ptr<TServerClientWinSocket> ASocket);
  ~TServerClientThread() override;

  // Valid until the thread has ended (OnThreadEnd still sees it).
  TServerClientWinSocket& ClientSocket() const { return *client_socket_; }
  TServerSocket& ServerSocket() const { return server_; }

 protected:
  // The work for the connection; the default reads nothing and returns.
  virtual void ClientExecute() {}
  // Called with what ClientExecute let escape; the default drops it (a connection never ends the
  // program).
  virtual void HandleException(const std::exception&) {}

 private:
  void Execute() final;
  void DoTerminate() final;
  std::unique_ptr<TServerClientWinSocket> client_socket_;
  TServerSocket& server_;
  bool registered_ = true;  // among the server's running threads; touched by this thread only
};

class TServerSocket {
 public:
  // Called on an accepting thread for each accepted connection. It makes the connection's thread
  // and starts it, or leaves SocketThread null (the connection is then closed, when it has not
  // closed it itself).
  using TGetThreadEvent = std::function<void(TServerSocket& Sender,
                                             std::unique_ptr<TServerClientWinSocket>& ClientSocket,
                                             TServerClientThread*& SocketThread)>;
  using TThreadNotifyEvent =
      std::function<void(TServerSocket& Sender, TServerClientThread& Thread)>;
  using TSocketErrorEvent =
      std::function<void(TServerSocket& Sender, TServerClientWinSocket& Socket,
                         TErrorEvent ErrorEvent, int& ErrorCode)>;

  TServerSocket();
  virtual ~TServerSocket();
  TServerSocket(const TServerSocket&) = delete;
  TServerSocket& operator=(const TServerSocket&) = delete;

  int Port = 0;
  // Where to listen: empty for every IPv4 address (as Windows Sockets 1.1 gave it), or a numeric
  // address (see IsListenAddress). Another text raises at SetActive(true): WSAEINVAL (10022) on
  // API 'inet_pton'.
  std::string Address;
  // The most threads that wait in accept between connections (at least one always does).
  int ThreadCacheSize = 10;
  // The most connections served at once (see the head of this file); 0 or less: the number of
  // processors.
  int ConcurrentThreads = 0;
  // How long one connection keeps its serving place before others are accepted besides it.
  std::chrono::milliseconds ConcurrentHold{20};

  TGetThreadEvent OnGetThread;
  TThreadNotifyEvent OnThreadEnd;
  TSocketErrorEvent OnClientError;

  bool Active() const;
  // On: binds every local address of Port, listens and starts accepting; a failure raises
  // ESocketError and leaves the server off. Off: as the head of this file says.
  virtual void SetActive(bool Value);
  // The port actually listened on (Port, or the one the system chose for 0); 0 when off.
  int LocalPort() const;
  // The address listened on as text ("0.0.0.0", "127.0.0.1", "::1", "::"); empty when off.
  std::string LocalAddress() const;
  // Client threads that run (started and not yet ended).
  std::size_t ActiveThreads() const;

  // The client sockets' failures: OnClientError, which may clear the code.
  void ClientError(TServerClientWinSocket& Socket, TErrorEvent ErrorEvent, int& ErrorCode);

 private:
  friend class TServerClientThread;
  class AcceptThread;
  void Activate();
  void Deactivate();
  struct ServingPlace;
  friend class TWinSocketStream;
  // The accepting threads' count: one more starts waiting (raises when no kernel thread can be
  // had); one has its first serving place (false: it ends instead); one took a connection (and
  // starts another when it was the last that waited); one is free again (false: it ends
  // instead); one has ended (Waiting: while counted as waiting).
  void StartAcceptor();
  bool AcceptorReady(ServingPlace& Place);
  void AcceptorBusy(ServingPlace& Place);
  bool AcceptorIdleAgain(ServingPlace& Place);
  void AcceptorEnded(ServingPlace& Place, bool Waiting);
  // Under the lock: takes a free serving place, or one held too long, or waits for one unless
  // another thread waits already (false then, and when switching off); leaves a place.
  bool TakeServingPlace(std::unique_lock<std::mutex>& Guard, ServingPlace& Place);
  void LeaveServingPlace(ServingPlace& Place);
  // The client thread on this kernel thread waits for its peer: its place is free meanwhile.
  static void WaitingForPeer();
  // The serving place of the accepting thread on this kernel thread (the one that hosts the
  // client thread that asks); null on every other thread.
  static ServingPlace*& CurrentPlace();
  bool Stopping() const;
  void AcceptConnection(win32::FileDescriptor fd, const PeerAddress& peer);
  void AddThread(TServerClientThread* Thread);
  // Under the lock, so that switching off never meets a socket being freed: the socket of a
  // thread that ends goes with it (its descriptor is closed before the thread counts as ended).
  void RemoveThread(TServerClientThread* Thread,
                    std::unique_ptr<TServerClientWinSocket>* Socket = nullptr);

  mutable std::mutex lock_;  // guards everything below
  std::condition_variable threads_ended_;
  std::unordered_set<TServerClientThread*> threads_;
  win32::FileDescriptor listen_fd_;
  int local_port_ = 0;
  std::string local_address_;
  bool stopping_ = false;  // switching off: no thread starts accepting, a new client thread ends
  std::condition_variable acceptors_ended_;
  std::size_t acceptors_ = 0;       // accepting threads that have not ended
  std::size_t idle_acceptors_ = 0;  // of them, those waiting in accept (or on their way to it)
  std::size_t serving_limit_ = 1;   // ConcurrentThreads as switching on found it
  std::chrono::milliseconds serving_hold_{0};  // ConcurrentHold as switching on found it
  std::vector<ServingPlace*> serving_places_;  // the places that count
  bool place_waiter_ = false;        // a thread waits for a place (counted among the idle ones)
  bool place_waiter_timed_ = false;  // it waits until a place is held too long
  std::condition_variable place_free_;
};

// Whether text is an address TServerSocket::Address takes: empty, a dotted IPv4 address, or an
// IPv6 address in its text form (without brackets, zone or port). Names are not looked up.
bool IsListenAddress(const std::string& text);

}  // namespace orva::rtl
