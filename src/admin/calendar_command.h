// orva-admin calendar: import, export and list a mailbox's calendar.
#pragma once

#include <string>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddCalendarCommand(CLI::App& app, SubcommandAction& chosen);

// Each returns the exit code. An import prints a progress line on err every 1000 events of a
// large file (on one line that is rewritten when err is a terminal).
int ImportCalendar(const std::string& alias, const std::string& file, bool err_is_terminal,
                   Console& console);
// An empty file is standard output.
int ExportCalendar(const std::string& alias, const std::string& file, Console& console);
// The occurrences of the 365 days from local midnight today, in the order the service sees them.
int ListCalendar(const std::string& alias, bool json, Console& console);

}  // namespace orva::admin
