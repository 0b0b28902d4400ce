// orva-admin events: the Application event log, newest first, each event with the text its
// source's message file gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/console.h"
#include "admin/subcommand.h"
#include "win32/eventlog.h"

namespace orva::admin {

void AddEventsCommand(CLI::App& app, SubcommandAction& chosen);

// The command line's filters as typed; ShowEvents checks them.
struct EventsOptions {
  std::optional<std::string> source;
  std::optional<win32::DWORD> id;
  std::optional<std::string> type;
  std::optional<std::string> since;
  std::optional<std::size_t> limit;
  bool json = false;
};

// Prints the matching events; returns the exit code.
int ShowEvents(const EventsOptions& options, Console& console);

// An event type by its name ("Error", "warning", "Audit Success", ...) or number (4, 0x10);
// none for anything else.
std::optional<win32::WORD> ParseEventType(std::string_view text);

// The first moment --since admits, in UTC seconds since 1970: a local date ("2026-12-15"), date
// and time ("2026-12-15T10:00", with or without seconds, "T" or a blank), or an age before now
// ("45s", "30m", "1h", "2d"). None for anything else.
std::optional<std::int64_t> ParseSince(std::string_view text, std::int64_t now);

// ISO 8601 with the offset of local time, e.g. 2026-12-15T10:00:03+01:00.
std::string IsoLocalTime(std::int64_t utc);

// The event's text from its source's message file, line breaks as "\n" and trailing ones cut;
// when there is none, the sentence that says so, why, and the event's strings.
std::string EventDescription(const win32::EventRecord& record, bool* found = nullptr);

}  // namespace orva::admin
