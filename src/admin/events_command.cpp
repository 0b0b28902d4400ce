/*
 * Reads the Application event log through a query and prints the events as text or as one JSON
 * array. ShowEvents builds the query from the options, with ParseEventType and ParseSince
 * translating the two free-form ones, and hands each record to PrintText or PrintJson. Both take
 * the message from EventDescription, which puts together a substitute text when the source's
 * message cannot be had. Times travel as seconds since 1970 and are local only in what the user
 * types and reads.
 */
#include "admin/events_command.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <memory>
#include <ostream>
#include <vector>

#include "common/ascii_case.h"
#include "common/json_text.h"

namespace orva::admin {
namespace {

using win32::EventMessageStatus;

// The texts of the command.
constexpr const char* kNoDescription =
    "The description for Event ID {} from source {} cannot be found.";
constexpr const char* kNotRegistered = "No message file is registered for the source.";
constexpr const char* kFileMissing = "Its message file {} does not exist.";
constexpr const char* kFileUnreadable = "Its message file {} cannot be read: {}";
constexpr const char* kMessageMissing = "Its message file {} has no message for this event ID.";
constexpr const char* kTheseStrings = "The event contains these strings: {}";
constexpr const char* kNoStrings = "The event contains no strings.";
constexpr const char* kNoEvents = "No events.\n";
constexpr const char* kBadType =
    "ERROR: --type: '{}' is not an event type (Error, Warning, Information, Audit Success, Audit "
    "Failure, Success, or its number)\n";
constexpr const char* kBadSince =
    "ERROR: --since: '{}' is neither a local date and time (2026-12-15, 2026-12-15T10:00) nor an "
    "age (30m, 1h, 2d)\n";
constexpr const char* kCannotRead = "ERROR: {}\n";
constexpr const char* kOverwritten =
    "Older events were overwritten to keep the log within {} KB (MaxSize): {} events, the last "
    "time at {}.\n";

// Names are compared after ParseEventType has lowered the case and dropped blanks, hyphens and
// underscores, so a name written here with any of these would not match.
struct NamedEventType {
  const char* name;  // lower case, without blanks
  win32::WORD type;
};
constexpr NamedEventType kTypeNames[] = {
    {"error", win32::EVENTLOG_ERROR_TYPE},
    {"warning", win32::EVENTLOG_WARNING_TYPE},
    {"information", win32::EVENTLOG_INFORMATION_TYPE},
    {"auditsuccess", win32::EVENTLOG_AUDIT_SUCCESS},
    {"auditfailure", win32::EVENTLOG_AUDIT_FAILURE},
    {"success", win32::EVENTLOG_SUCCESS},
};

struct AgeUnit {
  char suffix;
  std::int64_t seconds;
};
constexpr AgeUnit kAgeUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};

// The whole text must be a number that fits T: "12x", "" and " 5" give nothing, and so does 70000
// for a 16-bit type. from_chars ignores the locale and takes no plus sign.
template <typename T>
std::optional<T> Number(std::string_view text, int base = 10) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// picture is a strftime format. A result that does not fit the 64 bytes gives an empty string, as
// strftime then returns 0.
std::string LocalTime(std::int64_t utc, const char* picture) {
  auto seconds = static_cast<std::time_t>(utc);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, picture, &local);
  return std::string(text, n);
}

// A message's CR LF (or lone CR, LF) line breaks as "\n", trailing ones and blanks cut.
std::string WithLineBreaks(const std::string& text) {
  std::string out;
  // A CR writes the break and skips an LF right after it, so CR LF counts once: "a\r\nb \r\n"
  // becomes "a\nb" after the trimming.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string QuotedList(const std::vector<std::string>& strings) {
  std::string list;
  for (const auto& s : strings) {
    if (!list.empty()) list += ", ";
    list += '"' + s + '"';
  }
  return list;
}

std::string LowerHex(std::string_view data) {
  std::string hex;
  for (unsigned char c : data) hex += fmt::format("{:02x}", c);
  return hex;
}

void PrintText(const win32::EventRecord& r, Console& console) {
  console.out << fmt::format("{}  {}  {}  Event ID {}\n",
                             LocalTime(r.time_generated, "%Y-%m-%d %H:%M:%S"), r.source,
                             win32::EventTypeName(r.type), r.event_id);
  std::string description = EventDescription(r);
  std::size_t start = 0;
  // The test is <= rather than <, so that an empty description still prints one empty line. For
  // "a\nb" start goes 0, 2, 4 and stops past the size of 3. Empty lines get no indent.
  while (start <= description.size()) {
    auto end = description.find('\n', start);
    if (end == std::string::npos) end = description.size();
    std::string_view line(description.data() + start, end - start);
    console.out << (line.empty() ? "" : "    ") << line << '\n';
    start = end + 1;
  }
  console.out << '\n';
}

void PrintJson(const win32::EventRecord& r, Console& console) {
  bool found = false;
  std::string description = EventDescription(r, &found);
  std::string strings;
  for (const auto& s : r.strings)
    strings += (strings.empty() ? "" : ", ") + common::JsonStringFromLatin1(s);
  // Doubled braces are literal in fmt. The arguments follow the order of the placeholders, so a
  // new field must go into both at the same position. messageFound lets a reader tell a real
  // message from the substitute text.
  console.out << fmt::format(
      "{{\"record\": {}, \"time\": {}, \"timeWritten\": {}, \"source\": {}, \"computer\": {}, "
      "\"type\": {}, \"typeNumber\": {}, \"category\": {}, \"id\": {}, \"strings\": [{}], "
      "\"message\": {}, \"messageFound\": {}, \"data\": {}}}",
      r.record_number, common::JsonString(IsoLocalTime(r.time_generated)),
      common::JsonString(IsoLocalTime(r.time_written)), common::JsonStringFromLatin1(r.source),
      common::JsonStringFromLatin1(r.computer), common::JsonString(win32::EventTypeName(r.type)),
      r.type, r.category, r.event_id, strings, common::JsonStringFromLatin1(description),
      found ? "true" : "false", common::JsonString(LowerHex(r.data)));
}

// Whether the log's limit cost older events, and how many; nothing when it did not.
void PrintOverwrites(Console& console) {
  win32::EventLogInformation info;
  try {
    info = win32::ReadEventLogInformation();
  } catch (const win32::EventLogError&) {
    return;  // the events were read just now; a log that then fails has nothing more to say
  }
  if (info.overwritten == 0) return;
  console.out << fmt::format(kOverwritten, info.limits.max_size / 1024, info.overwritten,
                             LocalTime(info.last_overwrite, "%Y-%m-%d %H:%M:%S"));
}

}  // namespace

std::string IsoLocalTime(std::int64_t utc) {
  // %z gives +0100; the colon goes before the last two digits, making +01:00 as in ISO 8601's
  // extended format. The length test keeps size() - 2 from wrapping on an empty text.
  std::string text = LocalTime(utc, "%Y-%m-%dT%H:%M:%S%z");
  if (text.size() >= 2) text.insert(text.size() - 2, ":");
  return text;
}

std::optional<win32::WORD> ParseEventType(std::string_view text) {
  std::string key;
  // "Audit Success", "audit-success" and "AUDIT_SUCCESS" all become auditsuccess.
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    key += common::AsciiLower(c);
  }
  for (const auto& entry : kTypeNames) {
    if (key == entry.name) return entry.type;
  }
  // No name matched, so the text is tried as a number, hexadecimal after 0x: "0x10" is 16. A
  // number counts only if it is a type in the table; an empty optional equals no entry.
  auto number = text.starts_with("0x") || text.starts_with("0X")
                    ? Number<win32::WORD>(text.substr(2), 16)
                    : Number<win32::WORD>(text);
  for (const auto& entry : kTypeNames) {
    if (number == entry.type) return entry.type;
  }
  return std::nullopt;
}

// Tries an age first, then a local date. The two cannot be confused, because a valid date ends in
// a digit and an age in a letter.
std::optional<std::int64_t> ParseSince(std::string_view text, std::int64_t now) {
  for (const auto& unit : kAgeUnits) {
    if (text.size() < 2 || text.back() != unit.suffix) continue;
    auto count = Number<std::int64_t>(text.substr(0, text.size() - 1));
    // The bound keeps the product from overflowing and the result from going below 0. With now =
    // 1000000, 1h gives 996400, while 300h is refused, as 1000000 / 3600 is 277.
    if (!count || *count < 0 || *count > now / unit.seconds) return std::nullopt;
    return now - *count * unit.seconds;
  }
  // YYYY-MM-DD, then optionally T or a blank, HH:MM, and :SS.
  static constexpr std::size_t kDate = 10, kMinutes = 16, kSeconds = 19;
  // The length is settled first, so the fixed positions read below exist: 10, 16 or 19 characters.
  if (text.size() != kDate && text.size() != kMinutes && text.size() != kSeconds)
    return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  std::tm tm{};
  auto year = Number<int>(text.substr(0, 4));
  auto month = Number<int>(text.substr(5, 2));
  auto day = Number<int>(text.substr(8, 2));
  std::optional<int> hour = 0, minute = 0, second = 0;
  if (text.size() > kDate) {
    if ((text[10] != 'T' && text[10] != ' ') || text[13] != ':') return std::nullopt;
    hour = Number<int>(text.substr(11, 2));
    minute = Number<int>(text.substr(14, 2));
    if (text.size() == kSeconds) {
      if (text[16] != ':') return std::nullopt;
      second = Number<int>(text.substr(17, 2));
    }
  }
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // -1 lets mktime work out whether daylight saving time applies on that date; 0 would put a
  // summer time off by the shift.
  tm.tm_isdst = -1;
  // mktime rewrites tm, so the original is kept to compare. The hour is left out of the
  // comparison: a time in the gap of a daylight saving change may be moved by an hour, while an
  // hour of 25 shows up as a changed day.
  std::tm asked = tm;
  std::time_t t = std::mktime(&tm);
  // mktime quietly carries 2026-02-30 into March; such a date was not meant.
  if (t == -1 || tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon ||
      tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

// A formatted message is returned with its line breaks tidied. Otherwise three sentences are
// joined: event 7 of source X with no registered file and no strings gives "The description for
// Event ID 7 from source X cannot be found. No message file is registered for the source. The
// event contains no strings." found may be null.
std::string EventDescription(const win32::EventRecord& record, bool* found) {
  win32::EventMessage message =
      win32::FormatEventMessage(record.source, record.event_id, record.strings);
  if (found) *found = message.status == EventMessageStatus::kFormatted;
  if (message.status == EventMessageStatus::kFormatted) return WithLineBreaks(message.text);
  std::string why;
  switch (message.status) {
    case EventMessageStatus::kNotRegistered:
      why = kNotRegistered;
      break;
    case EventMessageStatus::kFileMissing:
      why = fmt::format(kFileMissing, message.file);
      break;
    case EventMessageStatus::kFileUnreadable:
      why = fmt::format(kFileUnreadable, message.file, message.reason);
      break;
    case EventMessageStatus::kMessageMissing:
      why = fmt::format(kMessageMissing, message.file);
      break;
    case EventMessageStatus::kFormatted:
      break;
  }
  std::string strings =
      record.strings.empty() ? kNoStrings : fmt::format(kTheseStrings, QuotedList(record.strings));
  return fmt::format(kNoDescription, record.event_id, record.source) + " " + why + " " + strings;
}

int ShowEvents(const EventsOptions& options, Console& console) {
  win32::EventLogQuery query;
  query.source = options.source;
  query.event_id = options.id;
  query.limit = options.limit;
  // Type and age are both parsed before the log is read, so a wrong option ends with exit code 1
  // and empty standard output.
  if (options.type) {
    query.type = ParseEventType(*options.type);
    if (!query.type) {
      console.err << fmt::format(kBadType, *options.type);
      return 1;
    }
  }
  if (options.since) {
    query.since = ParseSince(*options.since, static_cast<std::int64_t>(std::time(nullptr)));
    if (!query.since) {
      console.err << fmt::format(kBadSince, *options.since);
      return 1;
    }
  }
  std::vector<win32::EventRecord> records;
  try {
    records = win32::ReadEventLog(query);
  } catch (const win32::EventLogError& e) {
    console.err << fmt::format(kCannotRead, e.what());
    return 1;
  }
  // JSON mode prints no notice of overwritten events, which would follow the array and spoil it as
  // one JSON document. No events give [].
  if (options.json) {
    console.out << "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
      console.out << (i ? ",\n " : "");
      PrintJson(records[i], console);
    }
    console.out << "]\n";
    return 0;
  }
  if (records.empty()) console.out << kNoEvents;
  for (const auto& r : records) PrintText(r, console);
  PrintOverwrites(console);
  return 0;
}

void AddEventsCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* events = app.add_subcommand(
      "events",
      "Show the Application event log, newest first, each event with its time (local), source, "
      "type, event ID and the text from its source's message file; and, when the log's size "
      "limit (MaxSize) overwrote older events, how many");
  // Shared because CLI11 writes to the options during parsing and the stored action reads them
  // later, both after this function has returned.
  auto options = std::make_shared<EventsOptions>();
  events->add_option("--source", options->source, "Only events of this source (any case)");
  events->add_option("--id", options->id, "Only events with this event ID");
  events->add_option("--type", options->type,
                     "Only events of this type: Error, Warning, Information, Audit Success, Audit "
                     "Failure, Success (any case), or the type's number");
  events->add_option("--since", options->since,
                     "Only events written since a local date or time (2026-12-15, "
                     "2026-12-15T10:00) or within an age (30m, 1h, 2d)");
  events->add_option("--limit", options->limit, "At most this many events (the newest)");
  events->add_flag("--json", options->json, "Print the events as one JSON array");
  events->callback([&chosen, options] {
    chosen = ReadingOnly([options] {
      Console console = StandardConsole();
      return ShowEvents(*options, console);
    });
  });
}

}  // namespace orva::admin
