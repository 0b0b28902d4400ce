// What the machine's Application event log holds, as tests look at it.
#pragma once

#include <string>
#include <vector>

#include "win32/eventlog.h"

namespace orva::testing {

// The insertion strings of the events with id, oldest first.
std::vector<std::vector<std::string>> EventInsertions(win32::DWORD id);

}  // namespace orva::testing
