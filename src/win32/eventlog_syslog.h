// The event log's copy of each event for syslog: queued by ReportEvent, formatted and sent by a
// worker thread, so that neither the message file nor a slow syslog daemon holds up a caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

namespace orva::win32::eventlog_detail {

struct SyslogEvent {
  std::string source;
  WORD type = 0;
  DWORD event_id = 0;
  std::vector<std::string> strings;
  std::optional<std::string> message_files;  // as registered for the source, expanded
};

// Whether a syslog daemon listens (its socket exists) or a writer is set; without either nothing
// is queued.
bool SyslogAvailable();

// Where the sender thread's lines go instead of syslog (tests); null sends to syslog again.
using SyslogWriter = void (*)(int priority, const std::string& ident, const std::string& text);
void SetSyslogWriter(SyslogWriter writer);

// Queues the event and returns at once; drops it when the queue is full.
void SendToSyslog(SyslogEvent event);

// The line syslog gets: the formatted text with its line breaks turned into blanks, or
// "SOURCE: event id N: "a", "b"" when there is none.
std::string SyslogText(const SyslogEvent& event);

// The syslog priority of an event type.
int SyslogPriority(WORD type);

}  // namespace orva::win32::eventlog_detail
