// iCalendar import and the expansion of a window: the input is an .ics file (up to kMaxInput
// bytes: the bound on each event's expansion keeps the work per event small, and the size bounds
// the number of events). It goes through the import's scan and span computation, then its events
// are expanded over a year's window and over the week where the first event starts.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time_text.h"
#include "exchange/ical_scan.h"
#include "exchange/information_store.h"
#include "exchange/occurrences.h"

namespace {

using namespace orva;
using namespace orva::exchange;

constexpr std::size_t kMaxInput = 16 * 1024;
constexpr double kUnixEpochOleDay = 25569.0;

void Expand(const std::vector<std::string>& zones, const std::vector<EventTexts>& events,
            common::TDateTime from, common::TDateTime to) {
  std::vector<Occurrence> found = ExpandOccurrences(zones, events, from, to);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Occurrence& o = found[i];
    // Local wall-clock times: an hour's event across the autumn change may end "before" it
    // starts, so only the overlap is checked.
    bool overlaps = o.start < to && (o.end > from || (o.end == o.start && o.start >= from));
    if (!overlaps) std::abort();
    if (i > 0 && found[i - 1].start > o.start) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving time, so local windows meet its gaps and overlaps.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ScannedCalendar calendar;
  try {
    calendar = ScanCalendar(text, "fuzz.ics", IsBuiltinTimeZone);
  } catch (const ImportError&) {
    return 0;
  }
  std::vector<std::string> zones, texts;
  for (const auto& tz : calendar.timezones) zones.push_back(tz.text);
  for (const auto& event : calendar.events) texts.push_back(event.text);
  std::vector<Span> spans = ComponentSpans(zones, texts);
  if (spans.size() != texts.size()) std::abort();

  // The store hands the expansion each UID's components together.
  std::map<std::string, EventTexts> by_uid;
  for (const auto& event : calendar.events) {
    EventTexts& e = by_uid[event.uid];
    e.uid = event.uid;
    e.components.push_back(event.text);
  }
  std::vector<EventTexts> events;
  for (auto& [uid, e] : by_uid) events.push_back(std::move(e));

  common::TDateTime year = common::EncodeDate(2026, 1, 1);
  Expand(zones, events, year, year + 365);
  if (!spans.empty() && spans[0].first > -62135596800 && spans[0].first < 253402300799) {
    common::TDateTime start = static_cast<double>(spans[0].first) / 86400.0 + kUnixEpochOleDay;
    Expand(zones, events, start, start + 7);
  }
  return 0;
}
