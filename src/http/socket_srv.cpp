/*
 * Admits connections up to a limit, gives each admitted one a client thread and keeps the running
 * count. The constructor copies the listening settings and hooks three handlers into the base
 * server socket; SetActive checks the address before the base class uses it. GetThread counts a
 * thread in before it runs and ThreadEnd counts it out, so the two must stay paired. ClientError
 * works under Lock, and the trace setting decides whether the error code survives it.
 */
#include "http/socket_srv.h"

#include <fmt/format.h>

#include "config/wc_config.h"
#include "http/srv_thread.h"
#include "logging/appl_log.h"
#include "logging/orva_events.h"
#include "logging/service_counters.h"
#include "logging/trace_writer.h"

namespace orva::http {

namespace {

using logging::TraceLevel;
using logging::TraceLine;
using logging::Tracing;

// The second placeholder follows HKEY_LOCAL_MACHINE directly, so the settings key has to bring its
// own leading separator.
constexpr const char* kBadListenAddress =
    "The setting ListenAddress \"{}\" in HKEY_LOCAL_MACHINE{} is not an IPv4 or IPv6 address "
    "(such as 127.0.0.1 or ::1; empty for every IPv4 address, :: for every address)";

const char* ErrorEventName(rtl::TErrorEvent ErrorEvent) {
  switch (ErrorEvent) {
    case rtl::TErrorEvent::eeGeneral:
      return "General";
    case rtl::TErrorEvent::eeSend:
      return "Send";
    case rtl::TErrorEvent::eeReceive:
      return "Receive";
    case rtl::TErrorEvent::eeConnect:
      return "Connect";
    case rtl::TErrorEvent::eeDisconnect:
      return "Disconnect";
    case rtl::TErrorEvent::eeAccept:
      return "Accept";
  }
  // Reached only by a value outside the enumerators above; the switch has no default.
  return "General";
}

}  // namespace

TSocketSrv::TSocketSrv() {
  // Port and address are copied once, here; MaxConnections and TraceDetailness are read from
  // Config again at each event.
  Port = config::Config->Port;
  Address = config::Config->ListenAddress;
  OnGetThread = [this](TServerSocket&, std::unique_ptr<rtl::TServerClientWinSocket>& ClientSocket,
                       rtl::TServerClientThread*& SocketThread) {
    GetThread(ClientSocket, SocketThread);
  };
  OnThreadEnd = [this](TServerSocket&, rtl::TServerClientThread& Thread) { ThreadEnd(Thread); };
  OnClientError = [this](TServerSocket&, rtl::TServerClientWinSocket& Socket,
                         rtl::TErrorEvent ErrorEvent,
                         int& ErrorCode) { ClientError(Socket, ErrorEvent, ErrorCode); };
}

// The client threads call back into this object until they have ended: switch off first.
TSocketSrv::~TSocketSrv() { TServerSocket::SetActive(false); }

void TSocketSrv::SetActive(bool Value) {
  // A mistyped address is the administrator's to fix: say which setting, not which socket call.
  if (Value && !rtl::IsListenAddress(Address))
    throw rtl::Exception(fmt::format(kBadListenAddress, Address, config::kSettingsKey));
  TServerSocket::SetActive(Value);
  // Traced only once the base call has returned, so a port that fails to open leaves no such line.
  if (Value) TraceLine(fmt::format("Socket listen on Port:{}", Port), TraceLevel::kService);
}

void TSocketSrv::GetThread(std::unique_ptr<rtl::TServerClientWinSocket>& ClientSocket,
                           rtl::TServerClientThread*& SocketThread) {
  const std::int32_t limit = config::Config->MaxConnections;
  // With a limit of 2, a connection arriving at count 1 is admitted and makes it 2; the next is
  // refused. A limit of 0 refuses every connection.
  if (Connections.load(std::memory_order_acquire) >= limit) {
    ClientSocket->Close();
    logging::CountConnectionRefused();
    if (logging::EventLog)
      logging::EventLog->Log(logging::eltWarning, 0, logging::kMaxConnectionsEvent,
                             std::to_string(limit));
    TraceLine("Thread not started max. Connection reached!", TraceLevel::kDetail);
    // SocketThread is left as the caller passed it, and ClientSocket still owns the closed socket.
    return;
  }
  auto* thread = new TSrvThread(true, std::move(ClientSocket));
  // The thread may have ended and freed itself by the time Resume returns.
  const auto id = thread->ThreadID();
  // Counted before Resume, because a short-lived thread may reach ThreadEnd first and would
  // otherwise take off a connection not yet added.
  Connections.fetch_add(1, std::memory_order_acq_rel);
  try {
    thread->Resume();
  } catch (...) {
    // A thread that could not be resumed is undone here: its count is taken back and the object,
    // which holds the socket, is deleted.
    Connections.fetch_sub(1, std::memory_order_acq_rel);
    delete thread;
    throw;
  }
  SocketThread = thread;
  if (Tracing(TraceLevel::kDetail))
    TraceLine({"Thread started: ", fmt::format_int(id).c_str()}, TraceLevel::kDetail);
}

void TSocketSrv::ThreadEnd(rtl::TServerClientThread& Thread) {
  if (Tracing(TraceLevel::kDetail))
    TraceLine({"Thread terminated: ", fmt::format_int(Thread.ThreadID()).c_str()},
              TraceLevel::kDetail);
  Connections.fetch_sub(1, std::memory_order_acq_rel);
}

void TSocketSrv::ClientError(rtl::TServerClientWinSocket& Socket, rtl::TErrorEvent ErrorEvent,
                             int& ErrorCode) {
  std::lock_guard guard(Lock);
  // Tracing off: the error stays and reaches the client thread as a socket error.
  if (config::Config->TraceDetailness == 0) return;
  const std::string code = std::to_string(ErrorCode);
  const std::string address = Socket.RemoteAddress();
  const char* name = ErrorEventName(ErrorEvent);
  TraceLine("Client Error: " + code + " / " + "RemoteAddress: " + address + "ErrorEvent: " + name,
            TraceLevel::kService);
  if (logging::EventLog) {
    logging::EventLog->Log(logging::eltWarning, 0, logging::kClientErrorEvent,
                           "Client Error: " + code, "RemoteAddress: " + address,
                           std::string("ErrorEvent: ") + name);
  }
  // The code is cleared through the caller's reference, and only after trace and event log have
  // used it.
  ErrorCode = 0;
}

}  // namespace orva::http
