/*
 * Collects the insertion strings of the events with one id, walking the log reader's result from
 * back to front.
 */
#include "support/event_log.h"

namespace orva::testing {

std::vector<std::vector<std::string>> EventInsertions(win32::DWORD id) {
  win32::EventLogQuery query;
  query.event_id = id;
  std::vector<std::vector<std::string>> strings;
  auto events = win32::ReadEventLog(query);
  for (auto it = events.rbegin(); it != events.rend(); ++it) strings.push_back(it->strings);
  return strings;
}

}  // namespace orva::testing
