#include "http/srv_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "calendar/wc_exception.h"
#include "common/mask_password.h"
#include "config/wc_config.h"
#include "http/request_parsing.h"
#include "logging/appl_log.h"
#include "logging/html_log_writer.h"
#include "logging/orva_events.h"
#include "logging/trace_writer.h"

namespace orva::http {

namespace {

constexpr const char* kStartPattern = "GET /";
constexpr std::size_t kStartPatternLength = 5;
using logging::TraceLevel;
using logging::TraceLine;
using logging::Tracing;

// A raw fragment may hold part of a password without its "P=", so it never reaches a trace.
std::string HiddenFragment(const std::string& Fragment) {
  return Fragment.empty() ? std::string() : "********";
}

// Whether ExtractHeader after Chunk (the end of sInData) would surely find nothing and change
// nothing: the data begins with the start pattern (so nothing is cut before it), stays within the
// flush limit, and no line feed of Chunk follows another line feed with only carriage returns
// between them, which the end of a header not there before must bring. A gateway's header takes
// some 30 chunks and a dozen lines, and each scan runs over all that came.
bool CannotEndHeader(const std::string& sInData, const std::string& Chunk) {
  if (sInData.size() > kFlushLimit || sInData.compare(0, kStartPatternLength, kStartPattern) != 0)
    return false;
  for (std::size_t at = sInData.size() - Chunk.size(); at < sInData.size(); ++at) {
    if (sInData[at] != '\n') continue;
    std::size_t before = at;
    while (before > 0 && sInData[before - 1] == '\r') --before;
    if (before > 0 && sInData[before - 1] == '\n') return false;
  }
  return true;
}

// Dropped or reset by the client: the read's errors 64 and 233.
bool ClientWentAway(const rtl::ESocketError& e) {
  return e.ErrorCode() == rtl::kNetNameDeleted || e.ErrorCode() == rtl::kPipeNotConnected;
}

}  // namespace

// The state of one connection, named as the exception report prints it.
struct TSrvThread::ReadState {
  std::string sReadBuffer;
  std::string sIncomingData;
  std::string sIncomingHeader;
  std::string sResponse;
  int iReadTimeOut = 0;
  int iWaitTimeOut = 0;
  int iReadCount = 0;
};

std::string TSrvThread::ConnectionText() const {
  return fmt::format("Thread ID: {} ClientSocket: {}:{}", ThreadID(),
                     ClientSocket().RemoteAddress(), ClientSocket().RemotePort());
}

void TSrvThread::Report(const std::exception& e, const ReadState& s) const {
  const std::string thread_line = "\r\n\t" + ConnectionText();
  const std::string state_line = fmt::format(
      "\r\n\tsReadBuffer: {} sIncomingData: {} sIncomingHeader: {} sResponse: {} iReadTimeOut: {} "
      "iWaitTimeOut: {} "
      "iReadCount: {}",
      HiddenFragment(s.sReadBuffer), common::MaskPassword(s.sIncomingData),
      common::MaskPassword(s.sIncomingHeader), common::MaskPassword(s.sResponse), s.iReadTimeOut,
      s.iWaitTimeOut, s.iReadCount);
  calendar::ReportException(e.what(), kSrvThreadReporter, thread_line, thread_line + state_line);
}

void TSrvThread::ClientExecute() {
  ReadState s;
  s.iReadTimeOut = config::Config->SocketTimeOut;
  s.iWaitTimeOut = config::Config->ServerTimeOut;
  rtl::TWinSocketStream Stream(ClientSocket(), s.iReadTimeOut);
  rtl::TServerClientWinSocket& Socket = ClientSocket();
  auto time_out = [this] {
    if (Tracing(TraceLevel::kDetail))
      TraceLine("SocketTimeOut - " + ConnectionText(), TraceLevel::kDetail);
    Terminate();
    ClientSocket().Close();
  };

  try {
    while (!Terminated() && Socket.Connected()) {
      if (!Stream.WaitForData(s.iWaitTimeOut)) {
        time_out();
        continue;
      }
      if (Terminated() || !Socket.Connected()) continue;
      try {
        s.sReadBuffer.resize(kReadChunk);
        s.iReadCount = Stream.Read(s.sReadBuffer.data(), kReadChunk);
        if (s.iReadCount == 0) {
          time_out();
          continue;
        }
        s.sReadBuffer.resize(static_cast<std::size_t>(s.iReadCount));
        s.sIncomingData += s.sReadBuffer;
        if (!CannotEndHeader(s.sIncomingData, s.sReadBuffer) &&
            ExtractHeader(s.sIncomingData, s.sIncomingHeader)) {
          if (Tracing(TraceLevel::kDetail))
            TraceLine({common::MaskPassword(s.sIncomingHeader), "\r\n"}, TraceLevel::kDetail);
          s.sResponse = ProcessRequest(s.sIncomingHeader);
          // The response leaves with the connection's end, when the thread closes the socket.
          Socket.SendLastText(s.sResponse);
          Terminate();
        }
      } catch (const rtl::ESocketError& e) {
        TraceLine(std::string("Socket error ") + e.what(), TraceLevel::kDetail);
        Terminate();
        Socket.Close();
        if (!ClientWentAway(e)) throw;
      } catch (const rtl::ERangeError& e) {
        // The loop goes on: the client may still send a request that can be answered.
        TraceLine(std::string("Socket error ") + e.what(), TraceLevel::kDetail);
      } catch (...) {
        Terminate();
        throw;
      }
    }
  } catch (const std::exception& e) {
    // A WCException has reported itself when it was made.
    if (dynamic_cast<const calendar::WCException*>(&e) == nullptr) Report(e, s);
    TraceLine(std::string("Socket error ") + e.what(), TraceLevel::kDetail);
    Terminate();
    Socket.Close();
  }
}

bool TSrvThread::ExtractHeader(std::string& sInData, std::string& sHeader) {
  std::size_t iSTXPos = 0;
  bool boSTX = false;
  bool boETX = false;
  int iLFCount = 0;
  try {
    std::size_t start = sInData.find(kStartPattern);
    if (start == std::string::npos) {
      // The last 4 characters may be the beginning of a start pattern the next chunk completes.
      if (sInData.size() >= kStartPatternLength)
        sInData.erase(0, sInData.size() - (kStartPatternLength - 1));
      return false;
    }
    iSTXPos = start + 1;
    sInData.erase(0, start);
    boSTX = true;

    // The header ends at the second line feed of a run of only line feeds and carriage returns.
    // The scan runs after every chunk over all that came, so it jumps from line feed to line
    // feed: between two, only a character other than a carriage return breaks the run.
    std::size_t end = 0;
    const char* data = sInData.data();
    const std::size_t size = sInData.size();
    for (std::size_t from = 0;;) {
      const void* hit = std::memchr(data + from, '\n', size - from);
      const std::size_t lf =
          hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : size;
      if (std::any_of(data + from, data + lf, [](char c) { return c != '\r'; })) iLFCount = 0;
      if (!hit) break;
      if (++iLFCount > 1) {
        boETX = true;
        end = lf + 1;
        break;
      }
      from = lf + 1;
    }

    if (boETX) {
      sHeader.assign(sInData, 0, end);
      sInData.erase(0, end);
      // Only the last five positions lose their line ends.
      std::size_t last = sHeader.size();
      for (std::size_t k = last; k > 0 && k + 5 > last; --k) {
        if (sHeader[k - 1] == '\r' || sHeader[k - 1] == '\n') sHeader.erase(k - 1, 1);
      }
      return true;
    }

    if (sInData.size() > kFlushLimit) {
      if (Tracing(TraceLevel::kError)) {
        TraceLine("Warning - Maybe a HACKER ATTACK! Flushing Buffer!\r\n\tBufferData: " +
                      common::MaskPassword(sInData),
                  TraceLevel::kError);
      }
      if (logging::EventLog)
        logging::EventLog->Log(logging::eltWarning, 0, logging::kFlushBufferEvent);
      sInData.clear();
    }
    return false;
  } catch (const calendar::WCException&) {
    throw;
  } catch (const std::exception& e) {
    calendar::ReportException(
        e.what(), kSrvThreadReporter, "",
        fmt::format("\r\n\tsInData: {} sHeader: {} iSTXPos: {} boSTX: {} boETX: {} iLFCount: {}",
                    common::MaskPassword(sInData), common::MaskPassword(sHeader), iSTXPos,
                    calendar::BoolText(boSTX), calendar::BoolText(boETX), iLFCount));
    calendar::WCException discarded(e.what());
    throw;
  }
}

std::string TSrvThread::ProcessRequest(const std::string& sHeader) {
  calendar::TWCExchange Exchange(*this);
  Exchange.Mailbox = GetParam(sHeader, "U");
  Exchange.Password = GetParam(sHeader, "P");
  Exchange.View = GetParam(sHeader, "E");
  Exchange.CalendarItem = GetParam(sHeader, "X");
  Exchange.MaxPdu = GetMaxPdu(sHeader);
  const std::string peer = ClientSocket().RemoteAddress();
  if (logging::HtmlLog) logging::HtmlLog->LogRequest(peer, GetGETLine(sHeader));
  if (Tracing(TraceLevel::kDetail)) TraceLine({"Request from: ", peer}, TraceLevel::kDetail);
  return Exchange.BuildResponse();
}

}  // namespace orva::http
