// The occurrences of events in a window: libical's recurrence iterators over each event's
// master, with EXDATEs removed, RDATEs added and overridden instances in place of originals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The time that expanding one window's events may take in all, whatever their number: libical
// spends far more on some rules than their steps tell (a monthly rule for a day that no month
// has searches the years up to 20000 before it gives up), so a count of steps alone cannot
// bound a window of many such events.
inline constexpr std::chrono::steady_clock::duration kWindowExpansionTime = std::chrono::seconds(1);

// The occurrences of events overlapping [from, to) (local OLE dates), sorted by start, end, id.
// timezones are VTIMEZONE texts the events' TZIDs may name; other TZIDs are looked up in the
// system's time zone database, and a TZID found nowhere is read as floating time.
// The work is bounded twice. Per event: a rule reaches a window far from its DTSTART without
// walking the instances in between where libical allows it, and an event whose rule would need
// more steps than RuleWorkBound is left out whole. Per window: once time_allowed has passed, the
// recurring events not yet expanded are left out whole (the one under way finishes its current
// libical call first); an event without a rule costs next to nothing and is always expanded.
// Each event left out is named in left_out (when given) with its reason.
// Thread-safe: expansions run at once on different threads.
std::vector<Occurrence> ExpandOccurrences(
    const std::vector<std::string>& timezones, const std::vector<EventTexts>& events,
    common::TDateTime from, common::TDateTime to, std::vector<LeftOutEvent>* left_out = nullptr,
    std::chrono::steady_clock::duration time_allowed = kWindowExpansionTime);

// The seconds (UTC, or the wall clock read as UTC for floating times and dates) within which a
// VEVENT's instances lie, widened by two days on each side so that a window in any local zone
// can be compared with them without a zone: last is absent for a rule without end, and for a
// COUNT rule whose last instance lies beyond the work an expansion may do.
struct Span {
  std::int64_t first = 0;
  std::optional<std::int64_t> last;
};
// A window's bounds in the same seconds.
std::int64_t WindowSeconds(common::TDateTime local);

// The span of each VEVENT text (in order); timezones as for ExpandOccurrences. checkpoint, when
// given, is called before each text and may end the work by throwing. Thread-safe.
std::vector<Span> ComponentSpans(const std::vector<std::string>& timezones,
                                 const std::vector<std::string>& components,
                                 const std::function<void()>& checkpoint = {});

// The candidate times one event's rule may cost libical per expansion.
std::int64_t RuleWorkBound();

// Whether every instance of a rule with COUNT can be found within that work, walking from dtstart
// (an iCalendar DATE or DATE-TIME text); true for a rule without COUNT. A rule that matches
// nothing for years, or has a huge COUNT of instances that come seldom, cannot. Thread-safe.
bool CountReachable(const std::string& rrule, const std::string& dtstart);

}  // namespace orva::exchange
