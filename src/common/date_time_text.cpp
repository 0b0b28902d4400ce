/*
 * Converts between calendar parts and a double counting days since 30 December 1899, and writes
 * such a value as text after a picture. Decoding splits the double into a whole day and rounded
 * milliseconds, checks the range, then derives date, weekday and clock parts. FormatDateTime
 * decodes once and lets PictureWriter walk the picture token by token, appending to one output
 * string. Formats that a picture refers to are written by the same walker one level deeper, with
 * their own position and hour state.
 */
#include "common/date_time_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common/ascii_case.h"

namespace orva::common {

namespace {

constexpr std::int64_t kMSecsPerDay = 86'400'000;
constexpr std::int64_t kFirstDay = -693'593;    // 1 January 0001
constexpr std::int64_t kLastDay = 2'958'465;    // 31 December 9999
constexpr std::int64_t kUnixEpochDay = 25'569;  // 1 January 1970

struct CivilDate {
  int year;
  int month;
  int day;
};

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12, as it indexes the table; EncodeDate tests it before calling.
int DaysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Proleptic Gregorian calendar, counted from 1 March so the leap day ends each cycle
// (H. Hinnant's days_from_civil / civil_from_days).
std::int64_t DaysFromCivil(CivilDate date) {
  // January and February count as months 10 and 11 of the year before.
  const std::int64_t year = date.year - (date.month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted by 399 first to round down.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t month_from_march = date.month > 2 ? date.month - 3 : date.month + 9;
  // Gives the days before a month counted from March: 0 for March, 31 for April, (153 * 2 + 2) / 5
  // = 61 for May.
  const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + date.day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

CivilDate CivilFromDays(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t day_of_era = days - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverse of the month formula in DaysFromCivil: day 60 gives 302 / 153 = 1, April, and day 61
  // gives 307 / 153 = 2, May.
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month =
      static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const auto year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

struct DayAndTime {
  std::int64_t day;   // days since 30 December 1899
  std::int64_t msec;  // milliseconds since the day's midnight
};

DayAndTime SplitDateTime(TDateTime value) {
  // Checked before any conversion to an integer, which would be undefined beyond its range.
  if (!std::isfinite(value) || std::abs(value) > kLastDay + 2) {
    throw std::out_of_range("date and time out of range");
  }
  // Truncation and the absolute fraction keep the time positive before day 0: -1.25 becomes day -1
  // and 21,600,000 ms, 06:00.
  const double whole = std::trunc(value);
  DayAndTime split{static_cast<std::int64_t>(whole),
                   std::llround(std::abs(value - whole) * kMSecsPerDay)};
  // A time within half a millisecond of midnight rounds to a full day; without the carry it would
  // decode as hour 24.
  if (split.msec == kMSecsPerDay) {
    ++split.day;
    split.msec = 0;
  }
  // Tested after the carry, which can push the last moment of 31 December 9999 into the next year.
  if (split.day < kFirstDay || split.day > kLastDay) {
    throw std::out_of_range("date and time out of range");
  }
  return split;
}

struct DateTimeParts {
  CivilDate date;
  int day_of_week;  // 0 is Sunday
  int hour;
  int minute;
  int second;
  int msec;
};

// The weekday takes the remainder twice because % keeps the sign: day -10 gives (-4 + 7) % 7 = 3,
// a Wednesday.
DateTimeParts DecodeDateTime(TDateTime value) {
  const DayAndTime split = SplitDateTime(value);
  const auto msec = static_cast<int>(split.msec);
  // Day 0 was a Saturday.
  const auto day_of_week = static_cast<int>(((split.day + 6) % 7 + 7) % 7);
  // For example, 45,296,789 ms is 12:34:56.789.
  return {CivilFromDays(split.day - kUnixEpochDay),
          day_of_week,
          msec / 3'600'000,
          msec / 60'000 % 60,
          msec / 1000 % 60,
          msec % 1000};
}

// --- the picture language ---

constexpr int kMaxPictureDepth = 2;

bool IsAsciiLetter(char c) { return AsciiUpper(c) >= 'A' && AsciiUpper(c) <= 'Z'; }

// Length of the am/pm marker text starts with, 0 if none.
std::size_t AmPmMarkerLength(std::string_view text) {
  for (const std::string_view marker : {"am/pm", "a/p", "ampm"}) {
    if (StartsWithNoCase(text, marker)) return marker.size();
  }
  return 0;
}

// Whether the first 'a' or 'h' outside quotes in rest starts an am/pm marker, which makes the
// hour before it a 12-hour one.
bool AmPmFollows(std::string_view rest) {
  char quote = '\0';
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = AsciiUpper(rest[i]);
    if (quote != '\0') {
      if (c == quote) quote = '\0';
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == 'H') {
      // Another hour comes first, so a marker behind that one does not count for this one.
      return false;
    } else if (c == 'A') {
      // An 'a' that starts no marker, as in "aaa", ends the search as well.
      return AmPmMarkerLength(rest.substr(i)) > 0;
    }
  }
  return false;
}

// Pads with zeros but never cuts: 5 with two digits is "05", 12 with one digit stays "12".
std::string Number(int value, int digits) {
  std::string text = std::to_string(value);
  if (const auto width = static_cast<std::size_t>(digits); text.size() < width) {
    text.insert(0, width - text.size(), '0');
  }
  return text;
}

// Writes one decoded value. The parts are copied, but the settings are held by reference and must
// outlive the writer. Nested formats append to the same out_.
class PictureWriter {
 public:
  PictureWriter(const DateTimeParts& parts, const FormatSettings& settings)
      : parts_(parts), settings_(settings) {}

  // Nested formats (ddddd, c, t...) come from the settings and may name each other; the depth
  // limit keeps a format that names itself from recursing forever.
  void Write(std::string_view picture, int depth) {
    // The caller's picture is depth 0 and a format it refers to is depth 1; a format referred to
    // from there writes nothing.
    if (depth >= kMaxPictureDepth) return;
    Level level{picture, depth};
    while (level.pos < picture.size()) WriteToken(level);
  }

  // Moves the text out, so call it once, after the last Write.
  std::string Take() { return std::move(out_); }

 private:
  // What a picture remembers while it is written; each nested format has its own.
  struct Level {
    std::string_view picture;
    int depth;
    std::size_t pos = 0;
    // Letter of the last token, kept across separators and quoted text so that the m in "h:mm" is
    // still seen to follow an h.
    char last_letter = ' ';
    // Once set, it holds for the rest of this picture, so an hour after the marker has 12 hours
    // too.
    bool twelve_hour = false;
  };

  // Counts the run of the same character that started a token and moves past it.
  static int TakeRun(Level& level, char starter) {
    // The starter is already behind pos, hence 1. Case matters here: "yyYY" is two runs of two.
    int count = 1;
    for (; level.pos < level.picture.size() && level.picture[level.pos] == starter; ++level.pos) {
      ++count;
    }
    return count;
  }

  void WriteToken(Level& level) {
    // Moves at least one character on, which guarantees that the loop in Write ends.
    const std::size_t start = level.pos++;
    const char starter = level.picture[start];
    char token = AsciiUpper(starter);
    if (IsAsciiLetter(token)) {
      // The token is remembered as 'N', so only the first m run after an hour means minutes: in
      // "h:mm m" the second is the month.
      if (token == 'M' && level.last_letter == 'H') token = 'N';
      level.last_letter = token;
    }
    switch (token) {
      case 'Y':
        WriteYear(TakeRun(level, starter));
        break;
      case 'M':
        WriteMonth(TakeRun(level, starter));
        break;
      case 'D':
        WriteDay(TakeRun(level, starter), level.depth);
        break;
      case 'H':
        // TakeRun finishes before WriteHour looks ahead; a leftover 'h' would stop the search for
        // the marker.
        WriteHour(level, TakeRun(level, starter));
        break;
      case 'N':
        out_ += Number(parts_.minute, std::min(TakeRun(level, starter), 2));
        break;
      case 'S':
        out_ += Number(parts_.second, std::min(TakeRun(level, starter), 2));
        break;
      case 'Z':
        out_ += Number(parts_.msec, std::min(TakeRun(level, starter), 3));
        break;
      case 'T':
        WriteTime(TakeRun(level, starter), level.depth);
        break;
      case 'C':
        // The run is consumed whole, so "ccc" writes date and time once.
        TakeRun(level, starter);
        WriteDateAndTime(level.depth);
        break;
      case 'A':
        WriteA(level, start);
        break;
      case '/':
        WriteSeparator(settings_.DateSeparator);
        break;
      case ':':
        WriteSeparator(settings_.TimeSeparator);
        break;
      case '\'':
      case '"':
        WriteQuoted(level, starter);
        break;
      default:
        out_ += starter;
        break;
    }
  }

  void WriteYear(int count) {
    // One or two letters give 2005 as "05"; three or more give all four digits, year 1 as "0001".
    out_ += count <= 2 ? Number(parts_.date.year % 100, 2) : Number(parts_.date.year, 4);
  }

  void WriteMonth(int count) {
    const auto index = static_cast<std::size_t>(parts_.date.month - 1);
    if (count <= 2)
      out_ += Number(parts_.date.month, count);
    else if (count == 3)
      out_ += settings_.ShortMonthNames[index];
    else
      out_ += settings_.LongMonthNames[index];
  }

  void WriteDay(int count, int depth) {
    const auto day_of_week = static_cast<std::size_t>(parts_.day_of_week);
    if (count <= 2)
      out_ += Number(parts_.date.day, count);
    else if (count == 3)
      out_ += settings_.ShortDayNames[day_of_week];
    else if (count == 4)
      out_ += settings_.LongDayNames[day_of_week];
    else if (count == 5)
      Write(settings_.ShortDateFormat, depth + 1);
    else
      Write(settings_.LongDateFormat, depth + 1);
  }

  void WriteHour(Level& level, int count) {
    if (AmPmFollows(level.picture.substr(level.pos))) level.twelve_hour = true;
    int hour = parts_.hour;
    // Hours 0 and 12 both show as 12, and 13 as 1.
    if (level.twelve_hour) hour = hour % 12 == 0 ? 12 : hour % 12;
    out_ += Number(hour, std::min(count, 2));
  }

  void WriteTime(int count, int depth) {
    Write(count == 1 ? settings_.ShortTimeFormat : settings_.LongTimeFormat, depth + 1);
  }

  void WriteDateAndTime(int depth) {
    Write(settings_.ShortDateFormat, depth + 1);
    // Milliseconds do not count: half a second past midnight still shows the date alone.
    if (parts_.hour != 0 || parts_.minute != 0 || parts_.second != 0) {
      out_ += ' ';
      Write(settings_.LongTimeFormat, depth + 1);
    }
  }

  // An 'a' starts an am/pm marker, a day name or nothing at all.
  void WriteA(Level& level, std::size_t start) {
    // pos is already one past start, so the branches that take more set it from start. "aaaa" is
    // tried before "aaa", which would match it too.
    const std::string_view at = level.picture.substr(start);
    if (const std::size_t length = AmPmMarkerLength(at); length > 0) {
      WriteAmPm(at.substr(0, length));
      level.twelve_hour = true;
      level.pos = start + length;
    } else if (StartsWithNoCase(at, "aaaa")) {
      out_ += settings_.LongDayNames[static_cast<std::size_t>(parts_.day_of_week)];
      level.pos = start + 4;
    } else if (StartsWithNoCase(at, "aaa")) {
      out_ += settings_.ShortDayNames[static_cast<std::size_t>(parts_.day_of_week)];
      level.pos = start + 3;
    } else {
      // A lone 'a' is copied in the case it was written.
      out_ += at.front();
    }
  }

  // "am/pm" and "a/p" print their own half as written; "ampm" prints the settings' strings.
  void WriteAmPm(std::string_view marker) {
    // Noon is pm, midnight am.
    const bool pm = parts_.hour >= 12;
    const std::size_t slash = marker.find('/');
    if (slash == std::string_view::npos) {
      out_ += pm ? settings_.TimePMString : settings_.TimeAMString;
    } else {
      out_ += pm ? marker.substr(slash + 1) : marker.substr(0, slash);
    }
  }

  void WriteSeparator(char separator) {
    if (separator != '\0') out_ += separator;
  }

  // An unterminated quote runs to the end of the picture.
  void WriteQuoted(Level& level, char quote) {
    // find gives npos for a missing closing quote; the minimum turns that into the picture's end.
    const std::size_t end = std::min(level.picture.find(quote, level.pos), level.picture.size());
    out_ += level.picture.substr(level.pos, end - level.pos);
    level.pos = std::min(end + 1, level.picture.size());
  }

  const DateTimeParts parts_;
  const FormatSettings& settings_;
  std::string out_;
};

}  // namespace

// DaysFromCivil counts from 1 January 1970, so that date encodes as 0 + 25,569.
TDateTime EncodeDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    throw std::out_of_range("EncodeDate: no such date");
  }
  return static_cast<TDateTime>(DaysFromCivil({year, month, day}) + kUnixEpochDay);
}

// Returns a fraction from 0 up to but not including 1; 06:00 is 0.25. For days before day 0 it
// must be subtracted from the date, not added: -1 - 0.25 is 06:00 on day -1.
TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999) {
    throw std::out_of_range("EncodeTime: no such time");
  }
  const std::int64_t total = ((hour * 60LL + minute) * 60 + second) * 1000 + msec;
  return static_cast<TDateTime>(total) / kMSecsPerDay;
}

// Decoding comes first, so the outputs are untouched when it throws.
void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  const CivilDate date = DecodeDateTime(value).date;
  year = date.year;
  month = date.month;
  day = date.day;
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  const DateTimeParts parts = DecodeDateTime(value);
  hour = parts.hour;
  minute = parts.minute;
  second = parts.second;
  msec = parts.msec;
}

int DayOfWeek(TDateTime value) { return DecodeDateTime(value).day_of_week + 1; }

// Neither rounds nor checks the range: just under half a millisecond before midnight it keeps the
// old day, where DecodeDate already reports the next.
TDateTime DateOf(TDateTime value) { return std::trunc(value) + 0.0; }  // + 0.0 turns -0 into 0

// The value is decoded before anything is written, so a bad one throws even if the picture holds
// only quoted text.
std::string FormatDateTime(std::string_view picture, TDateTime value,
                           const FormatSettings& settings) {
  PictureWriter writer(DecodeDateTime(value), settings);
  writer.Write(picture.empty() ? std::string_view("c") : picture, 0);
  return writer.Take();
}

}  // namespace orva::common
