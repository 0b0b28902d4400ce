#include "logging/html_log_writer.h"

#include "common/mask_password.h"
#include "config/wc_config.h"
#include "logging/trace_writer.h"

namespace orva::logging {

std::unique_ptr<THtmlLogWriter> HtmlLog;

THtmlLogWriter::THtmlLogWriter(const std::string& FileName)
    : TLogWriter(FileName, DeferStart{}), LoggingOn_(config::Config->logging) {
  CountAs(ServiceLog::kRequestLog);
  StartAndWait();
}

void THtmlLogWriter::LogRequest(const std::string& Peer, const std::string& Request) {
  if (!LoggingOn_) return;
  // The request line keeps the CR of its CR LF for the parameter parsing; here it would end
  // the log's line with CR CR LF.
  std::string line = Request;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  WriteLine({LineTimeText(), " ", Peer, " ", common::MaskPassword(line)});
}

}  // namespace orva::logging
