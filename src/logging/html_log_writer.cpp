#include "logging/html_log_writer.h"

#include "common/mask_password.h"
#include "config/wc_config.h"
#include "logging/trace_writer.h"

namespace orva::logging {

std::unique_ptr<THtmlLogWriter> HtmlLog;

THtmlLogWriter::THtmlLogWriter(const std::string& FileName)
    : TLogWriter(FileName, DeferStart{}), LoggingOn_(config::Config->logging) {
  StartAndWait();
}

void THtmlLogWriter::LogRequest(const std::string& Peer, const std::string& Request) {
  if (!LoggingOn_) return;
  WriteLine(LineTimeText() + " " + Peer + " " + common::MaskPassword(Request));
}

}  // namespace orva::logging
