// The service's event log writers: TTarrApplLog registers the event source, TTarrApplLogWriter
// opens it and writes events, TWCEventLog adds the short Log forms the service calls.
//
// The texts of the events are not in the calls: they come from the message table of the program
// registered as the source's message file, which by default is the running program itself.
//
// Thread-safety: construction and destruction on one thread; Write and Log from any thread at
// once without a lock (each call builds its own copies; Handle and the names are only read after
// construction, and the event log layer serialises the writes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win32/sync.h"

namespace orva::logging {

// The event types as the service names them; each maps to one Win32 event type.
enum EventLogType : std::uint8_t {
  eltError = 0,
  eltWarning = 1,
  eltInformation = 2,
  eltAuditSuccess = 3,
  eltAuditFailure = 4,
};

// The raised texts.
inline constexpr const char* kCannotRegister = "Cannot register at EventViewer. LastError: {} ({})";
inline constexpr const char* kHandleIsZero = "Cannot write to event log, because Handle is zero";
inline constexpr const char* kInvalidEventLogType = "Invalid EventLogType supplied: {}";

class TTarrApplLog {
 public:
  // Stores the names (an empty SourceName becomes the program's file stem) and makes sure the
  // source is registered on the local machine with a message file. Registry errors are ignored.
  TTarrApplLog(const std::string& ServerName, const std::string& SourceName);
  virtual ~TTarrApplLog() = default;
  TTarrApplLog(const TTarrApplLog&) = delete;
  TTarrApplLog& operator=(const TTarrApplLog&) = delete;

  win32::HANDLE Handle = nullptr;  // the event source, null until opened
  std::string ServerName;          // empty for the local machine
  std::string SourceName;
};

class TTarrApplLogWriter : public TTarrApplLog {
 public:
  // Opens the source; raises rtl::Exception "Cannot register at EventViewer. ..." when it cannot.
  TTarrApplLogWriter(const std::string& ServerName, const std::string& SourceName);
  ~TTarrApplLogWriter() override;

  // Writes one event: Strings (none: no insertion strings) fill %1, %2, ... of the message, and
  // RawData (none, or DataSize bytes) is attached. Raises rtl::Exception when Handle is null or
  // EventType is not one of the five; returns whether the event log accepted the event.
  bool Write(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId,
             const std::vector<std::string>* Strings, const void* RawData, std::uint32_t DataSize);
  bool Write(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId);
  bool Write(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId,
             const std::vector<std::string>& Strings);
  bool Write(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId,
             const std::string& Text);
};

class TWCEventLog : public TTarrApplLogWriter {
 public:
  using TTarrApplLogWriter::TTarrApplLogWriter;

  // S1, S2 and S3 fill %1, %2 and %3; each returns Write's result.
  bool Log(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId);
  bool Log(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId,
           const std::string& S1);
  bool Log(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId,
           const std::string& S1, const std::string& S2);
  bool Log(EventLogType EventType, std::uint16_t Category, std::uint32_t EventId,
           const std::string& S1, const std::string& S2, const std::string& S3);
};

// The service's source name.
inline constexpr const char* kServiceSourceName = "Orva";

// The process-wide event log of source "Orva" on the local machine: created by the program's
// start-up code after the configuration and freed when the program ends.
extern std::unique_ptr<TWCEventLog> EventLog;

// An event of category 0 in EventLog, when the process has one (a library's code run without it,
// as in its tests, logs nothing).
template <typename... Strings>
void LogEvent(EventLogType EventType, std::uint32_t EventId, const Strings&... Texts) {
  if (EventLog) EventLog->Log(EventType, 0, EventId, Texts...);
}

}  // namespace orva::logging
