// The thread of one phone's connection: it reads the request in chunks of at most 10 bytes until
// a complete header that begins with "GET /" has arrived, has it answered by a TWCExchange, sends
// the response in one piece and ends. One request per connection; what follows the header is
// ignored.
//
// Every request's state lives in ClientExecute on this thread. Other threads touch it only
// through the server socket, which may terminate it and close its socket (switching off).
#pragma once

#include <string>

#include "calendar/wc_exchange.h"
#include "rtl/server_socket.h"

namespace orva::http {

// Bytes per read.
inline constexpr int kReadChunk = 10;
// Incoming data without a complete header is flushed once it is longer than this.
inline constexpr std::size_t kFlushLimit = 5000;

class TSrvThread : public rtl::TServerClientThread, public calendar::TClientConnection {
 public:
  using rtl::TServerClientThread::TServerClientThread;

  // True when sInData holds a complete header: it is then in sHeader and removed, with what came
  // before it, from sInData. Otherwise sInData may have been trimmed (no start pattern: its last
  // 4 characters stay) or flushed (longer than kFlushLimit: trace, event 101).
  static bool ExtractHeader(std::string& sInData, std::string& sHeader);

  // The complete response to one complete header.
  std::string ProcessRequest(const std::string& sHeader);

  std::string PeerAddress() const override { return ClientSocket().RemoteAddress(); }

 protected:
  void ClientExecute() override;

 private:
  struct ReadState;
  // "Thread ID: N ClientSocket: ADDRESS:PORT".
  std::string ConnectionText() const;
  void Report(const std::exception& e, const ReadState& state) const;
};

}  // namespace orva::http
