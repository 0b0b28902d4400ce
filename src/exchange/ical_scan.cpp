/*
 * Takes an iCalendar text apart into logical lines, checks their nesting and the values that
 * matter for import, and hands back each VEVENT and VTIMEZONE as text ready to store. Control
 * characters are replaced first, so that offsets, messages and kept text refer to the same cleaned
 * copy. The scanner then walks the lines once with a stack of open components: properties of an
 * event are checked as they come, and what needs the whole component waits for its END. Time zone
 * names are settled last, after the final line. The first fault throws ImportError, so a caller
 * gets either the complete result or nothing.
 */
#include "exchange/ical_scan.h"

#include <libical/ical.h>

#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "common/ascii_case.h"
#include "exchange/ical_shared.h"
#include "exchange/information_store.h"
#include "exchange/occurrences.h"

namespace orva::exchange {
namespace {

// The offsets run from the first byte of the first physical line to just past the last line end,
// so folding can be copied back from the text. The unfolded form has neither folds nor line ends.
struct ContentLine {
  int line = 0;           // physical line where it starts
  std::size_t begin = 0;  // offsets of its physical lines in the text
  std::size_t end = 0;
  std::string unfolded;
};

// Values stand in the order written, without their surrounding quotes; "NAME=" gives one empty
// value, not an empty list.
struct Parameter {
  std::string name;
  std::vector<std::string> values;
};

// The value stays as written after the colon: no backslash escape is resolved and its case is
// kept.
struct Property {
  std::string name;  // upper case
  std::vector<Parameter> parameters;
  std::string value;

  // Names are stored in upper case, so the wanted name must be given in upper case too. The first
  // of repeated parameters wins, and the pointer lives no longer than the property.
  const Parameter* Find(std::string_view wanted) const {
    for (const auto& p : parameters)
      if (p.name == wanted) return &p;
    return nullptr;
  }
};

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Logical lines: a line starting with a blank or tab continues the one before.
std::vector<ContentLine> Unfold(std::string_view text) {
  std::vector<ContentLine> lines;
  std::size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view physical =
        text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    // Blank lines are counted although they yield no logical line, so that reported numbers match
    // what an editor shows.
    ++number;
    // A continuation must touch the line before it. After a blank line the offsets no longer meet,
    // so an indented line starts a logical line of its own, which ParseProperty then refuses
    // because it has no name.
    if (!physical.empty() && (physical[0] == ' ' || physical[0] == '\t') && !lines.empty() &&
        lines.back().end == pos) {
      // Just one blank or tab belongs to the fold; further ones are part of the value.
      lines.back().unfolded.append(physical.substr(1));
      lines.back().end = next;
    } else if (!physical.empty()) {
      lines.push_back({number, pos, next, std::string(physical)});
    }
    pos = next;
  }
  return lines;
}

// name *(";" param) ":" value, with param = name "=" value *("," value) and quoted values.
bool ParseProperty(const std::string& line, Property& out) {
  std::size_t i = 0;
  while (i < line.size() && IsNameChar(line[i])) ++i;
  if (i == 0) return false;
  out.name = common::AsciiUppercase(line.substr(0, i));
  while (i < line.size() && line[i] == ';') {
    std::size_t start = ++i;
    while (i < line.size() && IsNameChar(line[i])) ++i;
    if (i == start || i >= line.size() || line[i] != '=') return false;
    Parameter parameter{common::AsciiUppercase(line.substr(start, i - start)), {}};
    do {
      ++i;
      std::string value;
      // Inside quotes ":", ";" and "," are plain text: TZID="A:B":20240101 gives the value "A:B"
      // and the property value "20240101". An unclosed quote refuses the line.
      if (i < line.size() && line[i] == '"') {
        std::size_t close = line.find('"', i + 1);
        if (close == std::string::npos) return false;
        value = line.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        std::size_t begin = i;
        // Stopping at a quote makes one in the middle of an unquoted value an error, since neither
        // the loop nor the colon check below accepts it.
        while (i < line.size() && line[i] != ';' && line[i] != ':' && line[i] != ',' &&
               line[i] != '"')
          ++i;
        value = line.substr(begin, i - begin);
      }
      parameter.values.push_back(std::move(value));
    } while (i < line.size() && line[i] == ',');
    out.parameters.push_back(std::move(parameter));
  }
  if (i >= line.size() || line[i] != ':') return false;
  out.value = line.substr(i + 1);
  return true;
}

// True for an empty text as well, so callers check the length themselves.
bool Digits(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Expects digits only and few of them: there is no check for other characters or for overflow. The
// callers here pass at most four digits, already tested.
int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool ValidDate(std::string_view s) {
  if (s.size() != 8 || !Digits(s)) return false;
  int year = Number(s.substr(0, 4)), month = Number(s.substr(4, 2)), day = Number(s.substr(6, 2));
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table holds 29 for February and common years are lowered to 28: 20240229 passes, while
  // 20230229 and 19000229 do not (1900 divides by 100 but not by 400).
  return day <= (month == 2 && !leap ? 28 : kDays[month - 1]);
}

// A DATE, or a DATE-TIME when date_only is false.
bool ValidDateTime(std::string_view s, bool date_only) {
  // Eight characters are taken as a date in both modes, so a bare date also passes where a
  // date-time is allowed.
  if (s.size() == 8) return ValidDate(s);
  if (date_only) return false;
  if (s.size() == 16 && s[15] == 'Z') s.remove_suffix(1);
  if (s.size() != 15 || s[8] != 'T' || !ValidDate(s.substr(0, 8)) || !Digits(s.substr(9)))
    return false;
  // Second 60 is let through for leap seconds: 20161231T235960Z is valid, 20161231T240000Z is not.
  return Number(s.substr(9, 2)) < 24 && Number(s.substr(11, 2)) < 60 &&
         Number(s.substr(13, 2)) <= 60;
}

bool ValidDuration(const std::string& s) {
  return !icaldurationtype_is_bad_duration(icaldurationtype_from_string(s.c_str()));
}

// Empty parts are kept: "a,,b" gives three and an empty text gives one. A stray comma in a date
// list therefore reaches the date check as an empty item and is refused there.
std::vector<std::string> Split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Drops every CR and writes one before each LF, so LF and CRLF input come out alike. A last line
// without a line end gets one, so that the next line can be appended directly; an empty text stays
// empty.
std::string CrLf(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 40);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') continue;
    if (raw[i] == '\n') out += '\r';
    out += raw[i];
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

// The text with each control character that no calendar text may hold shown as "?": a NUL would
// end the text for libical, and any of them breaks a deck's XML or drives a terminal.
std::string WithoutControls(std::string_view text) {
  // Replacing byte for byte keeps length and line numbers unchanged. Bytes from 0x80 up are left
  // alone, so UTF-8 sequences survive.
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F) c = '?';
  }
  return out;
}

// A logical line as it is kept: as written, or cut with a note when it is over the bound (at a
// UTF-8 character's start, as one unfolded line).
std::string KeptLine(std::string_view text, const ContentLine& line) {
  // The bound is measured on the unfolded line, without folds and line ends; a line within it
  // keeps its original folding.
  if (line.unfolded.size() <= kMaxPropertyBytes)
    return CrLf(text.substr(line.begin, line.end - line.begin));
  // A byte of the form 10xxxxxx continues a character, so the cut moves back until it stands
  // before a first byte. The line is longer than the bound here, which makes the index valid.
  std::size_t cut = kMaxPropertyBytes;
  while (cut > 0 && (static_cast<unsigned char>(line.unfolded[cut]) & 0xC0) == 0x80) --cut;
  return line.unfolded.substr(0, cut) + std::string(kCutNote) + "\r\n";
}

// Good for one Scan: the state is not reset and the result is moved out. It keeps a view and
// references, so text, file name and both callbacks must outlive it.
class Scanner {
 public:
  Scanner(std::string_view text, const std::string& file, const KnownTimeZone& known,
          const std::function<void()>& checkpoint)
      : text_(text), file_(file), known_(known), checkpoint_(checkpoint) {}

  ScannedCalendar Scan() {
    lines_ = Unfold(text_);
    if (lines_.empty()) Fail(1, "the file holds no VCALENDAR");
    for (index_ = 0; index_ < lines_.size(); ++index_) Take(lines_[index_]);
    // The innermost open component is named, with the line of its BEGIN, since the end of the file
    // would not show where the fault lies.
    if (!stack_.empty()) Fail(stack_.back().line, "BEGIN:" + stack_.back().name + " has no END");
    if (!seen_calendar_) Fail(1, "the file holds no VCALENDAR");
    // Checked only now because a VTIMEZONE may stand after the events that use it. Zones of the
    // text are tried before the caller's function, which may be empty.
    for (const auto& [tzid, line] : tz_uses_) {
      bool defined = false;
      for (const auto& tz : result_.timezones) defined = defined || tz.tzid == tzid;
      if (!defined && !(known_ && known_(tzid)))
        Fail(line, "unknown time zone \"" + tzid + "\" (no VTIMEZONE defines it)");
    }
    return std::move(result_);
  }

 private:
  // One entry for each BEGIN not yet closed, the outermost being a VCALENDAR. Facts whose check
  // needs the whole component are gathered here until Close.
  struct Open {
    std::string name;
    int line;
    std::size_t begin;  // the index of its BEGIN in lines_
    bool has_dtstart = false;
    std::string dtstart;                             // its value
    std::vector<std::pair<std::string, int>> rules;  // RRULE values and their lines
    ScannedComponent component;
  };

  [[noreturn]] void Fail(int line, const std::string& reason) {
    throw ImportError(file_, line, reason);
  }

  void Take(const ContentLine& line) {
    Property p;
    if (!ParseProperty(line.unfolded, p))
      Fail(line.line, "not a property line (NAME[;PARAM=VALUE]:VALUE expected)");
    if (p.name == "BEGIN") {
      std::string name = common::AsciiUppercase(p.value);
      if (name.empty()) Fail(line.line, "BEGIN without a component name");
      if (stack_.empty() && name != "VCALENDAR")
        Fail(line.line, "BEGIN:" + name + " outside a VCALENDAR");
      // Only these two must stand directly in the calendar; other components may nest freely, such
      // as a VALARM in a VEVENT. Several VCALENDARs may follow one another, as the stack is empty
      // again after each.
      if ((name == "VEVENT" || name == "VTIMEZONE") &&
          (stack_.size() != 1 || stack_.back().name != "VCALENDAR"))
        Fail(line.line, "BEGIN:" + name + " not directly inside a VCALENDAR");
      if (name == "VCALENDAR" && !stack_.empty()) Fail(line.line, "VCALENDAR inside a component");
      stack_.push_back({name, line.line, index_, false, {}, {}, {}});
      stack_.back().component.line = line.line;
      seen_calendar_ = true;
      return;
    }
    if (stack_.empty()) Fail(line.line, p.name + " outside a VCALENDAR");
    // This reference dies when Close pops the stack, which is why the END branch returns at once.
    Open& open = stack_.back();
    if (p.name == "END") {
      std::string name = common::AsciiUppercase(p.value);
      if (name != open.name)
        Fail(line.line, "END:" + name + " does not close BEGIN:" + open.name + " of line " +
                            std::to_string(open.line));
      Close(line);
      return;
    }
    // The innermost component decides: the DURATION of a VALARM inside an event is not checked as
    // the event's own, yet its lines are part of the event's kept text.
    if (open.name == "VEVENT") EventProperty(open, p, line.line);
    if (open.name == "VTIMEZONE" && p.name == "TZID") open.component.tzid = p.value;
  }

  // The component's lines from its BEGIN to the line at hand, as they are kept.
  std::string KeptText(const Open& open) const {
    std::string text;
    // While Close runs, the current index is that of the END line, so END is included. Blank lines
    // belong to no logical line and drop out.
    for (std::size_t i = open.begin; i <= index_; ++i) text += KeptLine(text_, lines_[i]);
    text.shrink_to_fit();  // kept for long: a sync holds thousands of these
    return text;
  }

  void Close(const ContentLine&) {
    // Moved out before the pop, so the component outlives its stack entry and can be passed on to
    // the result without copying its text.
    Open open = std::move(stack_.back());
    stack_.pop_back();
    if ((open.name == "VEVENT" || open.name == "VTIMEZONE") && checkpoint_) checkpoint_();
    if (open.name == "VEVENT") {
      if (open.component.uid.empty()) Fail(open.line, "VEVENT without UID");
      if (!open.has_dtstart) Fail(open.line, "VEVENT without DTSTART");
      // Its span is stored with it: a COUNT rule's last instance must be found at import.
      for (const auto& [rule, rule_line] : open.rules) {
        // Rules wait until END because DTSTART may be written after RRULE, and the search for the
        // last instance starts from it.
        if (!CountReachable(rule, open.dtstart))
          Fail(rule_line, "RRULE \"" + rule + "\" needs more than " +
                              std::to_string(RuleWorkBound()) +
                              " steps to find its COUNT instances (they come too rarely, or are "
                              "too many to list)");
      }
      // The key is copied before the component is moved away. An event and its changed instances
      // share a UID and differ in RECURRENCE-ID, so only an equal pair is a duplicate, across all
      // calendars of the text.
      auto key = std::make_pair(open.component.uid, open.component.recurrence_id);
      if (!keys_.insert(key).second)
        Fail(open.line,
             "a second VEVENT with UID \"" + open.component.uid + "\"" +
                 (open.component.recurrence_id.empty() ? "" : " and this RECURRENCE-ID"));
      open.component.text = KeptText(open);
      result_.events.push_back(std::move(open.component));
    } else if (open.name == "VTIMEZONE") {
      if (open.component.tzid.empty()) Fail(open.line, "VTIMEZONE without TZID");
      open.component.text = KeptText(open);
      result_.timezones.push_back(std::move(open.component));
    }
  }

  void EventProperty(Open& open, const Property& p, int line) {
    static const std::set<std::string> kDateProperties = {"DTSTART", "DTEND", "RECURRENCE-ID",
                                                          "EXDATE", "RDATE"};
    if (p.name == "UID") open.component.uid = p.value;
    if (p.name == "DTSTART") {
      open.has_dtstart = true;
      open.dtstart = p.value;
    }
    if (p.name == "RECURRENCE-ID") {
      open.component.recurrence_id = p.value;
      // The zone becomes part of the identity: TZID=Europe/Paris with 20240101T090000 gives
      // "Europe/Paris:20240101T090000", distinct from the same clock time in another zone. The
      // comparison is by text, not by instant.
      if (const Parameter* tz = p.Find("TZID"); tz && !tz->values.empty())
        open.component.recurrence_id = tz->values[0] + ":" + p.value;
    }
    if (p.name == "DURATION" && !ValidDuration(p.value))
      Fail(line, "DURATION \"" + p.value + "\" is no duration");
    if (p.name == "RRULE") {
      // libical's error number stays set until cleared, so an earlier failure would otherwise be
      // blamed on this rule.
      icalerror_clear_errno();
      icalrecurrencetype rule = icalrecurrencetype_from_string(p.value.c_str());
      if (rule.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR)
        Fail(line, "RRULE \"" + p.value + "\" is no recurrence rule");
      icalerror_clear_errno();
      open.rules.emplace_back(p.value, line);
    }
    // From here on only date properties matter, so a TZID parameter on any other property is
    // neither checked nor recorded.
    if (!kDateProperties.count(p.name)) return;
    const Parameter* value_type = p.Find("VALUE");
    std::string type = value_type && !value_type->values.empty()
                           ? common::AsciiUppercase(value_type->values[0])
                           : "";
    bool period = type == "PERIOD";
    if (p.value.empty()) Fail(line, p.name + " without a value");
    // EXDATE and RDATE may list several values; each is checked alone, so the message names the
    // one at fault.
    for (const std::string& item : Split(p.value, ',')) {
      std::string when = item;
      if (period) {
        // A period is a start and either an end or a duration: "20240101T090000Z/PT1H" splits into
        // the start, checked below with the plain dates, and "PT1H", which passes as a duration.
        auto slash = item.find('/');
        if (slash == std::string::npos) Fail(line, p.name + " \"" + item + "\" is no period");
        when = item.substr(0, slash);
        std::string second = item.substr(slash + 1);
        if (!ValidDateTime(second, false) && !ValidDuration(second))
          Fail(line, p.name + " \"" + item + "\" is no period");
      }
      // VALUE=DATE narrows the check to eight digits: with it 20240101T090000 is refused, without
      // it both forms pass.
      if (!ValidDateTime(when, type == "DATE"))
        Fail(line,
             p.name + " \"" + item + "\" is no " + (type == "DATE" ? "date" : "date or time"));
    }
    if (const Parameter* tz = p.Find("TZID")) {
      if (tz->values.size() != 1 || tz->values[0].empty()) Fail(line, "TZID without a name");
      // Only noted with its line, as the zone may be defined further down; Scan looks it up at the
      // end.
      tz_uses_.emplace_back(tz->values[0], line);
    }
  }

  std::string_view text_;
  const std::string& file_;
  // Either function may be empty and is tested before each call.
  const KnownTimeZone& known_;
  const std::function<void()>& checkpoint_;
  std::vector<ContentLine> lines_;
  std::size_t index_ = 0;  // of the line at hand
  std::vector<Open> stack_;
  bool seen_calendar_ = false;
  // UID and RECURRENCE-ID of each event accepted so far; the second is empty for an event without
  // one.
  std::set<std::pair<std::string, std::string>> keys_;
  std::vector<std::pair<std::string, int>> tz_uses_;
  ScannedCalendar result_;
};

}  // namespace

bool IsBuiltinTimeZone(const std::string& tzid) { return ical::BuiltinZone(tzid) != nullptr; }

ScannedCalendar ScanCalendar(std::string_view text, const std::string& file,
                             const KnownTimeZone& known_time_zone,
                             const std::function<void()>& checkpoint) {
  ical::Prepare();
  // The scanner only views this copy, so it must live until Scan returns; the components own their
  // text and do not depend on it.
  const std::string kept = WithoutControls(text);
  return Scanner(kept, file, known_time_zone, checkpoint).Scan();
}

}  // namespace orva::exchange
