// The request log: one line per HTTP request with the peer's address and the request line, its
// password hidden.
//
// Thread-safety: LogRequest from any thread; it never waits for the disk.
#pragma once

#include <memory>
#include <string>

#include "logging/log_writer.h"

namespace orva::logging {

class THtmlLogWriter : public TLogWriter {
 public:
  // Reads the setting logging from Config.
  explicit THtmlLogWriter(const std::string& FileName);
  // The worker stops before this object's part of it is gone.
  ~THtmlLogWriter() override { StopWorker(); }

  void LogRequest(const std::string& Peer, const std::string& Request);

  bool LoggingOn() const { return LoggingOn_; }

 private:
  bool LoggingOn_ = false;
};

// The process-wide request log: created after TraceWriter at program start, freed before it.
extern std::unique_ptr<THtmlLogWriter> HtmlLog;

}  // namespace orva::logging
