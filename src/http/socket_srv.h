// The service's TCP listener: every accepted connection gets a TSrvThread of its own, as long as
// fewer than MaxConnections of them run; a connection beyond that is closed at once and logged.
// It also reports failures of client sockets to the trace and the event log.
//
// Threads: SetActive on the service thread; the thread factory on the accepting thread; the
// end-of-thread and client-error handlers on the client thread concerned. Connections is changed
// atomically by the accepting thread and the ending client threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "rtl/server_socket.h"

namespace orva::http {

class TSocketSrv : public rtl::TServerSocket {
 public:
  // Listens on Config's Port and ListenAddress once switched on; not yet listening.
  TSocketSrv();
  ~TSocketSrv() override;

  // Switches listening on or off; after switching on, traces "Socket listen on Port:N" at level 2.
  // A port that cannot be opened raises the socket error; a ListenAddress that is no address
  // (rtl::IsListenAddress) raises rtl::Exception naming the setting, before any socket is made.
  void SetActive(bool Value) override;

  // Client threads started by this server and not yet ended.
  std::atomic<std::int32_t> Connections{0};

 private:
  void GetThread(std::unique_ptr<rtl::TServerClientWinSocket>& ClientSocket,
                 rtl::TServerClientThread*& SocketThread);
  void ThreadEnd(rtl::TServerClientThread& Thread);
  void ClientError(rtl::TServerClientWinSocket& Socket, rtl::TErrorEvent ErrorEvent,
                   int& ErrorCode);

  std::mutex Lock;  // serialises the client-error handler
};

}  // namespace orva::http
