// Dates and times as the class library keeps them (an OLE date in a double) and the picture
// language that turns them into text for the calendar pages and the log.
#pragma once

#include <string>
#include <string_view>

#include "common/format_settings.h"

namespace orva::common {

// Whole days since 30 December 1899 plus the fraction of the day. Before that day the integer
// part still names the day and the fraction's absolute value is the time: -1.25 is
// 29 December 1899, 06:00.
using TDateTime = double;

// Both throw std::out_of_range for parts that name no date (years 1..9999) or no time of day.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);

// The time is rounded to whole milliseconds; a time that rounds up to midnight belongs to the
// next day. Throw std::out_of_range for values outside years 1..9999 or not finite.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// 1 is Sunday, 7 is Saturday.
int DayOfWeek(TDateTime value);

// The day without its time (truncated toward zero).
TDateTime DateOf(TDateTime value);

// value written after picture, e.g. "dd/mm/yyyy hh:nn" or "dddd d mmmm yyyy h:mm am/pm":
//   c                      ShortDateFormat, then a blank and LongTimeFormat unless midnight
//   d dd ddd dddd          day, day with zero, ShortDayNames, LongDayNames
//   ddddd dddddd           ShortDateFormat, LongDateFormat
//   m mm mmm mmmm          month likewise; right after an h they are minutes
//   yy yyyy                two- or four-digit year
//   h hh n nn s ss         hour, minute, second; the hour has 12 hours when am/pm follows it
//   z zzz                  milliseconds
//   t tt                   ShortTimeFormat, LongTimeFormat
//   am/pm a/p              the picture's own letters for the half of the day
//   ampm                   TimeAMString or TimePMString
//   aaa aaaa               ShortDayNames, LongDayNames
//   / :                    DateSeparator, TimeSeparator
//   'text' "text"          text as is
// Letters may be in either case; any other character is copied. An empty picture means "c".
// Throws std::out_of_range when value is outside years 1..9999 or not finite.
std::string FormatDateTime(std::string_view picture, TDateTime value,
                           const FormatSettings& settings);

}  // namespace orva::common
