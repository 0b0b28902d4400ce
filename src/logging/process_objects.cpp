#include "logging/process_objects.h"

#include "config/wc_config.h"
#include "itc/directory.h"
#include "logging/appl_log.h"
#include "logging/html_log_writer.h"
#include "logging/trace_writer.h"

namespace orva::logging {

ProcessObjects::ProcessObjects() {
  try {
    config::Config = std::make_unique<config::TWCConfig>();
    itc::InitializeItc();
    EventLog = std::make_unique<TWCEventLog>("", kServiceSourceName);
    TraceWriter = std::make_unique<TWCTraceWriter>(config::Config->TraceFile);
    HtmlLog = std::make_unique<THtmlLogWriter>(config::Config->LogFile);
  } catch (...) {
    FreeAll();
    throw;
  }
}

ProcessObjects::~ProcessObjects() { FreeAll(); }

void ProcessObjects::FreeAll() {
  HtmlLog.reset();
  TraceWriter.reset();
  EventLog.reset();
  itc::FinalizeItc();  // the directory, its lock and DirectoryCreationLock, once no endpoint is
                       // left
  config::Config.reset();
}

// A file that is off loses nothing, whatever its folder.
void ReportMissingLogFolders() {
  if (TraceWriter && TraceWriter->Detail() > 0) TraceWriter->ReportMissingFolder();
  if (HtmlLog && HtmlLog->LoggingOn()) HtmlLog->ReportMissingFolder();
}

}  // namespace orva::logging
