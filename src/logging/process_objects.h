// The process-wide objects of the service program, made in their start-up order and freed in
// the reverse one: Config, the inter-thread library's DirectoryCreationLock, EventLog,
// TraceWriter and HtmlLog. Each file writer waits up to 5000 ms for its worker to connect.
//
// Made and freed on the main thread, before any other thread of the program exists and after
// every one has ended.
#pragma once

namespace orva::logging {

class ProcessObjects {
 public:
  // A failure (a wrong-typed setting, an event log that cannot be opened) frees what was made
  // and passes the error on: the program does not start.
  ProcessObjects();
  ~ProcessObjects();
  ProcessObjects(const ProcessObjects&) = delete;
  ProcessObjects& operator=(const ProcessObjects&) = delete;

 private:
  static void FreeAll();
};

// At the service's start (not at an install, which writes no log): event 140 for the trace and
// the request log when it is on but silent for a folder that is missing and could not be made.
void ReportMissingLogFolders();

}  // namespace orva::logging
