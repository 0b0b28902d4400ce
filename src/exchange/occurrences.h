// The occurrences of events in a window: libical's recurrence iterators over each event's
// master, with EXDATEs removed, RDATEs added and overridden instances in place of originals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/date_time_text.h"
#include "exchange/information_store.h"

namespace orva::exchange {

// One UID's VEVENT texts: the master (if any) and its overridden instances.
struct EventTexts {
  std::string uid;
  std::vector<std::string> components;
};

// The occurrences of events overlapping [from, to) (local OLE dates), sorted by start, end, id.
// timezones are VTIMEZONE texts the events' TZIDs may name; other TZIDs are looked up in the
// system's time zone database, and a TZID found nowhere is read as floating time.
std::vector<Occurrence> ExpandOccurrences(const std::vector<std::string>& timezones,
                                          const std::vector<EventTexts>& events,
                                          common::TDateTime from, common::TDateTime to);

// The seconds (UTC, or the wall clock read as UTC for floating times and dates) within which a
// VEVENT's instances lie, widened by two days on each side so that a window in any local zone
// can be compared with them without a zone: last is absent for a rule without end.
struct Span {
  std::int64_t first = 0;
  std::optional<std::int64_t> last;
};
// A window's bounds in the same seconds.
std::int64_t WindowSeconds(common::TDateTime local);

// The span of each VEVENT text (in order); timezones as for ExpandOccurrences.
std::vector<Span> ComponentSpans(const std::vector<std::string>& timezones,
                                 const std::vector<std::string>& components);

}  // namespace orva::exchange
