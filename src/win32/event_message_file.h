// The event log's two steps to an event's text, apart so that ReportEvent can read the registry
// in the caller's thread and leave loading the message file to the syslog sender's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win32/eventlog.h"

namespace orva::win32::eventlog_detail {

// The source's EventMessageFile value, environment references expanded; none when the source
// has no key or no such string value.
std::optional<std::string> RegisteredMessageFiles(const std::string& source);

// The event's text from the first of the ";"-separated files that has the event id.
EventMessage FormatFromMessageFiles(const std::string& files, DWORD event_id,
                                    const std::vector<std::string>& strings);

}  // namespace orva::win32::eventlog_detail
