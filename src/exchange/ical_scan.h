// Checks an iCalendar text line by line before it is imported, because libical accepts almost
// anything: a fault must be refused with the line it is on, and nothing of the file stored.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orva::exchange {

// A VEVENT or VTIMEZONE of the text, with its lines as they were written (CRLF line ends).
struct ScannedComponent {
  int line = 0;               // the line of its BEGIN
  std::string text;           // BEGIN through END
  std::string uid;            // VEVENT: UID
  std::string recurrence_id;  // VEVENT: the RECURRENCE-ID line's parameters and value, or empty
  std::string tzid;           // VTIMEZONE: TZID
};

struct ScannedCalendar {
  std::vector<ScannedComponent> events;
  std::vector<ScannedComponent> timezones;
};

// Whether a TZID that no VTIMEZONE of the text defines is known all the same.
using KnownTimeZone = std::function<bool(const std::string& tzid)>;

// Throws ImportError naming file and line: BEGIN/END that do not nest, a line that is no property,
// a VEVENT without UID or DTSTART, a date or time that names none, an unknown TZID, a bad RRULE
// or DURATION, a COUNT rule whose instances cannot be found within the work an expansion may
// do (RuleWorkBound), the same UID and RECURRENCE-ID twice. Thread-safe; holds no lock but for
// known_time_zone's own.
//
// What it keeps of each component is what a calendar may hold: control characters other than tab
// and line ends (a NUL among them) become "?", and a property longer than kMaxPropertyBytes is
// cut there with kCutNote, since libical's time to read a line grows with its length squared.
// checkpoint, when given, is called before each component's checks, so that a caller may end a
// long scan by throwing (a sync that is cancelled or over its time).
ScannedCalendar ScanCalendar(std::string_view text, const std::string& file,
                             const KnownTimeZone& known_time_zone,
                             const std::function<void()>& checkpoint = {});

inline constexpr std::size_t kMaxPropertyBytes = 64 * 1024;
inline constexpr std::string_view kCutNote = " [cut: longer than 64 KB]";

// Whether libical knows tzid from the system's time zone database. Thread-safe.
bool IsBuiltinTimeZone(const std::string& tzid);

}  // namespace orva::exchange
