/*
 * Checks how day numbers turn into calendar parts and back, and what text a picture string makes
 * of them. A TDateTime is used as a double here: whole days from 1899-12-30, with the time as a
 * fraction of a day. Rows of DecodeCase go through DecodeDate, DecodeTime and DayOfWeek in one
 * shared test body and rows of FormatCase through FormatDateTime, while the encoders have loops of
 * their own, up to a walk over the days of years 1 to 9999. Many pictures are written for two
 * fixed moments, kAfternoon and kMorning, whose parts differ from each other, so a mixed-up token
 * shows in the text.
 */
#include "common/date_time_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "quoted.h"

namespace orva::common {
namespace {

// A double, so that the division in At is done in floating point; with an integer type each time
// of day would come out as 0.
constexpr double kMSecsPerDay = 86'400'000;

// Values are built by hand here, so the expectations don't lean on EncodeDate/EncodeTime.
constexpr TDateTime At(int day, int hour = 0, int minute = 0, int second = 0, int msec = 0) {
  // The milliseconds are summed in int, at most 86,399,999 for a valid time, so the sum is exact
  // before the division. 14:07:09.045 becomes 50,829,045 ms, about 0.5883 of a day. The fraction
  // is added, which fits days from 0 on; before day 0 a time has to be subtracted from the day, so
  // negative days are passed without a time.
  return day + (((hour * 60 + minute) * 60 + second) * 1000 + msec) / kMSecsPerDay;
}

constexpr int kTuesday20240305 = 45356;
constexpr int kMonday20241125 = 45621;
// Hour 14 tells a 24-hour clock from a 12-hour one, and the one-digit month, day, minute and
// second show whether a token pads: d gives 5, dd gives 05.
constexpr TDateTime kAfternoon = At(kTuesday20240305, 14, 7, 9, 45);
// Here month and day have two digits, so d and dd both give 25, and the 7 ms show the padding of
// z, zz and zzz.
constexpr TDateTime kMorning = At(kMonday20241125, 9, 4, 3, 7);

// --- the date and time value ---

struct DecodeCase {
  TDateTime value;
  // day_of_week runs from 1 for Sunday to 7 for Saturday: day 0 is a Saturday and holds 7, day 1
  // holds 1.
  int year, month, day, hour, minute, second, msec, day_of_week;
};

// GoogleTest finds PrintTo through the namespace of its argument. 17 significant digits tell any
// two doubles apart, so a failing row close to midnight shows its exact value.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << std::setprecision(17) << c.value; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, SplitsTheValueIntoItsParts) {
  const DecodeCase& c = GetParam();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  // Date and time come from separate calls on the same value, so both have to round alike: a time
  // that rounds up to midnight must move the date here and give 0:00 in DecodeTime, and DayOfWeek
  // must follow.
  DecodeDate(c.value, year, month, day);
  DecodeTime(c.value, hour, minute, second, msec);
  EXPECT_EQ(year, c.year);
  EXPECT_EQ(month, c.month);
  EXPECT_EQ(day, c.day);
  EXPECT_EQ(hour, c.hour);
  EXPECT_EQ(minute, c.minute);
  EXPECT_EQ(second, c.second);
  EXPECT_EQ(msec, c.msec);
  EXPECT_EQ(DayOfWeek(c.value), c.day_of_week);
}

// Days 60 and 61 are 28 February and 1 March 1900 with nothing between them, as 1900 is no leap
// year, while 2000 is. Two rows are the limits of the calendar: -693593 is 1 January of year 1,
// and 2958465 with 23:59:59.999 is the last millisecond of 9999.
INSTANTIATE_TEST_SUITE_P(OleDays, DecodeTest,
                         testing::Values(DecodeCase{0, 1899, 12, 30, 0, 0, 0, 0, 7},
                                         DecodeCase{1, 1899, 12, 31, 0, 0, 0, 0, 1},
                                         DecodeCase{2, 1900, 1, 1, 0, 0, 0, 0, 2},
                                         DecodeCase{60, 1900, 2, 28, 0, 0, 0, 0, 4},
                                         DecodeCase{61, 1900, 3, 1, 0, 0, 0, 0, 5},
                                         DecodeCase{36585, 2000, 2, 29, 0, 0, 0, 0, 3},
                                         DecodeCase{45351, 2024, 2, 29, 0, 0, 0, 0, 5},
                                         DecodeCase{kAfternoon, 2024, 3, 5, 14, 7, 9, 45, 3},
                                         DecodeCase{kMorning, 2024, 11, 25, 9, 4, 3, 7, 2},
                                         DecodeCase{-693593, 1, 1, 1, 0, 0, 0, 0, 2},
                                         DecodeCase{At(2958465, 23, 59, 59, 999), 9999, 12, 31, 23,
                                                    59, 59, 999, 6}));

// Before day 0 the integer part is the day and the fraction counts forward from its midnight.
INSTANTIATE_TEST_SUITE_P(BeforeDayZero, DecodeTest,
                         testing::Values(DecodeCase{-1, 1899, 12, 29, 0, 0, 0, 0, 6},
                                         DecodeCase{-1.25, 1899, 12, 29, 6, 0, 0, 0, 6},
                                         DecodeCase{-0.5, 1899, 12, 30, 12, 0, 0, 0, 7},
                                         DecodeCase{-36522.75, 1800, 1, 1, 18, 0, 0, 0, 4},
                                         DecodeCase{-304324, 1066, 10, 14, 0, 0, 0, 0, 1},
                                         DecodeCase{-693593.5, 1, 1, 1, 12, 0, 0, 0, 2}));

// The time is rounded to whole milliseconds; rounding up to midnight moves to the next day.
INSTANTIATE_TEST_SUITE_P(
    MillisecondRounding, DecodeTest,
    testing::Values(DecodeCase{45291 + 0.4 / kMSecsPerDay, 2023, 12, 31, 0, 0, 0, 0, 1},
                    DecodeCase{45291 + 0.6 / kMSecsPerDay, 2023, 12, 31, 0, 0, 0, 1, 1},
                    DecodeCase{45291 + 86'399'999.4 / kMSecsPerDay, 2023, 12, 31, 23, 59, 59, 999,
                               1},
                    DecodeCase{45291 + 86'399'999.6 / kMSecsPerDay, 2024, 1, 1, 0, 0, 0, 0, 2},
                    DecodeCase{-1 - 86'399'999.6 / kMSecsPerDay, 1899, 12, 30, 0, 0, 0, 0, 7},
                    DecodeCase{-0.6 / kMSecsPerDay, 1899, 12, 30, 0, 0, 0, 1, 7}));

TEST(DecodeDate, RejectsValuesOutsideTheCalendar) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // 2958466 and -693594 are one day past either limit. The last value is still below 2958466, but
  // its time rounds up to midnight, which would be 1 January 10000. Doubles of this size lie about
  // 0.04 ms apart, so the 0.1 ms missing to midnight is not lost when the value is built.
  for (const TDateTime value : {kNaN, kInf, -kInf, 2958466.0, -693594.0, 1e300, -1e300,
                                2958465 + 86'399'999.9 / kMSecsPerDay}) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    EXPECT_THROW(DecodeDate(value, year, month, day), std::out_of_range) << value;
    EXPECT_THROW(DecodeTime(value, hour, minute, second, msec), std::out_of_range) << value;
    EXPECT_THROW(DayOfWeek(value), std::out_of_range) << value;
    // The picture asks for the time alone, and a date outside the calendar still has to throw.
    EXPECT_THROW(FormatDateTime("hh:nn", value, FormatSettings{}), std::out_of_range) << value;
  }
}

TEST(EncodeDate, CountsDaysFromTheOleEpoch) {
  struct Case {
    int year, month, day;
    TDateTime expected;
  };
  // Years are taken as they stand: 7 is the year 7, not 2007. Days before the epoch count down, so
  // 29 December 1899 is -1.
  for (const auto& [year, month, day, expected] :
       {Case{1899, 12, 30, 0}, Case{1899, 12, 29, -1}, Case{1900, 1, 1, 2}, Case{1900, 2, 28, 60},
        Case{1900, 3, 1, 61}, Case{2000, 2, 29, 36585}, Case{2024, 3, 5, kTuesday20240305},
        Case{1, 1, 1, -693593}, Case{7, 1, 1, -691402}, Case{9999, 12, 31, 2958465}}) {
    // Whole numbers of this size are exact in a double, so plain equality is enough.
    EXPECT_EQ(EncodeDate(year, month, day), expected) << year << "-" << month << "-" << day;
  }
}

TEST(EncodeDate, RejectsPartsThatNameNoDay) {
  struct Case {
    int year, month, day;
  };
  // A day that its month doesn't have is refused, not carried over: 31 April does not become 1
  // May. 1900 and 2100 have no 29 February, as they divide by 100 but not by 400.
  for (const auto& [year, month, day] :
       {Case{0, 1, 1}, Case{10000, 1, 1}, Case{-1, 1, 1}, Case{2024, 0, 1}, Case{2024, 13, 1},
        Case{2024, 1, 0}, Case{2024, 1, 32}, Case{2024, 4, 31}, Case{2023, 2, 29},
        Case{1900, 2, 29}, Case{2100, 2, 29}, Case{2024, 2, 30}}) {
    EXPECT_THROW(EncodeDate(year, month, day), std::out_of_range)
        << year << "-" << month << "-" << day;
  }
}

// Every day of the calendar, walked in order: decoding gives the day after the previous one,
// and encoding that gives the value back.
TEST(EncodeDate, RoundTripsWithDecodeDateOverAllYears) {
  // Stands for the day before 1 January of year 1, so that the first decoded day passes as
  // next_year.
  int last_year = 0, last_month = 12, last_day = 31;
  for (int value = -693593; value <= 2958465; ++value) {
    int year = 0, month = 0, day = 0;
    DecodeDate(value, year, month, day);
    // A right step fits just one of the three: 28 to 29 February 2024 is next_day, 29 February to
    // 1 March is next_month, and 31 December to 1 January is next_year.
    const bool next_day = year == last_year && month == last_month && day == last_day + 1;
    const bool next_month = year == last_year && month == last_month + 1 && day == 1;
    const bool next_year =
        year == last_year + 1 && month == 1 && day == 1 && last_month == 12 && last_day == 31;
    // ASSERT ends the walk at the first bad day. The loop has 3,652,059 steps, and a single shift
    // could otherwise report a failure for each day after it.
    ASSERT_TRUE(next_day || next_month || next_year)
        << value << ": " << year << "-" << month << "-" << day;
    ASSERT_EQ(EncodeDate(year, month, day), value) << year << "-" << month << "-" << day;
    last_year = year;
    last_month = month;
    last_day = day;
  }
  // The steps above show that the days follow one another; this ties the end of the walk to the
  // last year of the calendar.
  EXPECT_EQ(last_year, 9999);
}

TEST(EncodeTime, IsTheFractionOfTheDay) {
  EXPECT_EQ(EncodeTime(0, 0, 0, 0), 0.0);
  // Quarters of a day are exact in binary, so they can be compared with plain equality. The last
  // check is the largest time there is, 86,399,999 ms, which stays below 1.
  EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
  EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_EQ(EncodeTime(18, 0, 0, 0), 0.75);
  EXPECT_EQ(EncodeTime(23, 59, 59, 999), 86'399'999 / kMSecsPerDay);
}

TEST(EncodeTime, RejectsPartsThatNameNoTime) {
  struct Case {
    int hour, minute, second, msec;
  };
  // Each row moves one part just past an end of its range. 24:00 and second 60 are refused, not
  // carried into the next day or minute.
  for (const auto& [hour, minute, second, msec] :
       {Case{24, 0, 0, 0}, Case{-1, 0, 0, 0}, Case{0, 60, 0, 0}, Case{0, -1, 0, 0},
        Case{0, 0, 60, 0}, Case{0, 0, -1, 0}, Case{0, 0, 0, 1000}, Case{0, 0, 0, -1}}) {
    EXPECT_THROW(EncodeTime(hour, minute, second, msec), std::out_of_range)
        << hour << ":" << minute << ":" << second << "." << msec;
  }
}

// Every second of a day, on days near both ends of the calendar and before day 0, where the
// time is subtracted.
TEST(EncodeTime, RoundTripsWithDecodeTime) {
  for (const int base : {-693593, -1, 0, kTuesday20240305, 2958465}) {
    for (int of_day = 0; of_day < 86'400; ++of_day) {
      // The milliseconds are derived from the second so that they vary along the day: second 3661
      // is 1:01:01 with 3661 * 7 % 1000 = 627 ms. The product is at most 604,793, well within int.
      const int h = of_day / 3600, m = of_day / 60 % 60, s = of_day % 60, ms = of_day * 7 % 1000;
      const TDateTime time = EncodeTime(h, m, s, ms);
      // Before day 0 the fraction counts away from zero: 6:00 on day -1 is -1.25, while adding
      // would give -0.75, which is 18:00 on day 0. The result may be off by a small part of a
      // millisecond, about 0.02 ms on day 2958465, and the rounding in DecodeTime has to take that
      // out.
      const TDateTime value = base < 0 ? base - time : base + time;
      int hour = 0, minute = 0, second = 0, msec = 0;
      DecodeTime(value, hour, minute, second, msec);
      ASSERT_TRUE(hour == h && minute == m && second == s && msec == ms)
          << base << " " << h << ":" << m << ":" << s << "." << ms << " came back as " << hour
          << ":" << minute << ":" << second << "." << msec;
    }
  }
}

TEST(DateOf, DropsTheTime) {
  struct Case {
    TDateTime value;
    TDateTime expected;
  };
  // The time is cut off toward zero, not rounded down: -1.25 gives -1, where rounding down would
  // give -2, and 0.999 gives 0.
  for (const auto& [value, expected] : {Case{kAfternoon, kTuesday20240305}, Case{45356.0, 45356.0},
                                        Case{-1.25, -1.0}, Case{-0.5, 0.0}, Case{0.999, 0.0}}) {
    EXPECT_EQ(DateOf(value), expected) << value;
    // Cutting -0.5 toward zero gives -0.0 in floating point, which EXPECT_EQ takes as equal to
    // 0.0. The sign bit is what tells the two apart.
    EXPECT_FALSE(std::signbit(DateOf(value)) && expected == 0) << value;
  }
}

// --- the picture language ---

// Plain texts and a maker of the settings, not the settings themselves: the tables below stay
// aggregates without destructors, which keeps this file from taking a minute to compile.
struct FormatCase {
  const char* picture;
  TDateTime value;
  const char* expected;
  // A lambda without captures converts to this pointer, so a row can write its settings in place,
  // as the NestedFormats rows do.
  FormatSettings (*settings)() = nullptr;  // nullptr: the default settings
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << Quoted(c.picture) << " at " << std::setprecision(17) << c.value;
}

class FormatDateTimeTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatDateTimeTest, WritesThePicture) {
  const FormatCase& c = GetParam();
  // The maker runs here, inside the test, so each row gets settings of its own.
  const FormatSettings settings = c.settings ? c.settings() : FormatSettings{};
  EXPECT_EQ(FormatDateTime(c.picture, c.value, settings), c.expected) << c.picture;
}

// A run longer than the longest token of its letter counts as that token: dddddddd reads as
// dddddd, zzzz as zzz. The letter a differs: aaaa is taken first and the fifth a is copied, giving
// Tuesdaya. In "am" the a is copied and m is the month, giving a3. am/pm and a/p write the letters
// in the picture's own case, so Am/pM gives Am or pM, while ampm takes its text from the settings
// in either case. An empty picture counts as c, which leaves out the time at midnight.
INSTANTIATE_TEST_SUITE_P(
    Tokens, FormatDateTimeTest,
    testing::Values(
        FormatCase{"d", kAfternoon, "5"}, FormatCase{"dd", kAfternoon, "05"},
        FormatCase{"d", kMorning, "25"}, FormatCase{"dd", kMorning, "25"},
        FormatCase{"ddd", kAfternoon, "Tue"}, FormatCase{"dddd", kAfternoon, "Tuesday"},
        FormatCase{"ddddd", kAfternoon, "3/5/24"},
        FormatCase{"dddddd", kAfternoon, "March 5, 2024"},
        FormatCase{"dddddddd", kAfternoon, "March 5, 2024"}, FormatCase{"m", kAfternoon, "3"},
        FormatCase{"mm", kAfternoon, "03"}, FormatCase{"m", kMorning, "11"},
        FormatCase{"mmm", kAfternoon, "Mar"}, FormatCase{"mmmm", kAfternoon, "March"},
        FormatCase{"mmmmmm", kMorning, "November"}, FormatCase{"y", kAfternoon, "24"},
        FormatCase{"yy", kAfternoon, "24"}, FormatCase{"yyy", kAfternoon, "2024"},
        FormatCase{"yyyy", kAfternoon, "2024"}, FormatCase{"yyyyy", kAfternoon, "2024"},
        FormatCase{"yy", At(38518), "05"}, FormatCase{"yy", At(-691402), "07"},
        FormatCase{"yyyy", At(-691402), "0007"}, FormatCase{"h", kAfternoon, "14"},
        FormatCase{"h", kMorning, "9"}, FormatCase{"hh", kMorning, "09"},
        FormatCase{"hhh", kMorning, "09"}, FormatCase{"n", kMorning, "4"},
        FormatCase{"nn", kMorning, "04"}, FormatCase{"nnn", kMorning, "04"},
        FormatCase{"s", kMorning, "3"}, FormatCase{"ss", kMorning, "03"},
        FormatCase{"sss", kMorning, "03"}, FormatCase{"z", kMorning, "7"},
        FormatCase{"zz", kMorning, "07"}, FormatCase{"zzz", kMorning, "007"},
        FormatCase{"zzzz", kMorning, "007"}, FormatCase{"z", kAfternoon, "45"},
        FormatCase{"zzz", kAfternoon, "045"}, FormatCase{"t", kAfternoon, "2:07 PM"},
        FormatCase{"tt", kAfternoon, "2:07:09 PM"}, FormatCase{"ttt", kMorning, "9:04:03 AM"},
        FormatCase{"c", kAfternoon, "3/5/24 2:07:09 PM"},
        FormatCase{"ccc", kMorning, "11/25/24 9:04:03 AM"},
        FormatCase{"", kAfternoon, "3/5/24 2:07:09 PM"},
        FormatCase{"c", At(kTuesday20240305), "3/5/24"}, FormatCase{"am/pm", kAfternoon, "pm"},
        FormatCase{"am/pm", kMorning, "am"}, FormatCase{"AM/PM", kAfternoon, "PM"},
        FormatCase{"Am/pM", kAfternoon, "pM"}, FormatCase{"Am/pM", kMorning, "Am"},
        FormatCase{"a/p", kAfternoon, "p"}, FormatCase{"A/P", kMorning, "A"},
        FormatCase{"ampm", kAfternoon, "PM"}, FormatCase{"AmPm", kMorning, "AM"},
        FormatCase{"aaa", kAfternoon, "Tue"}, FormatCase{"aaaa", kMorning, "Monday"},
        FormatCase{"aaaaa", kAfternoon, "Tuesdaya"}, FormatCase{"a", kAfternoon, "a"},
        FormatCase{"aa", kAfternoon, "aa"}, FormatCase{"am", kAfternoon, "a3"},
        FormatCase{"/", kAfternoon, "/"}, FormatCase{":", kAfternoon, ":"}));

// The case of a letter doesn't change its token, but it does end a run: dD is d twice and gives
// 55, where a single run dd would give 05. In the same way Yy gives 24 twice.
INSTANTIATE_TEST_SUITE_P(
    EitherCase, FormatDateTimeTest,
    testing::Values(FormatCase{"DD", kAfternoon, "05"}, FormatCase{"DDDD", kAfternoon, "Tuesday"},
                    FormatCase{"MMM", kAfternoon, "Mar"}, FormatCase{"YYYY", kAfternoon, "2024"},
                    FormatCase{"HH:NN:SS.ZZZ", kMorning, "09:04:03.007"},
                    FormatCase{"T", kAfternoon, "2:07 PM"},
                    FormatCase{"C", kAfternoon, "3/5/24 2:07:09 PM"},
                    FormatCase{"AAA", kAfternoon, "Tue"},
                    // A run is one character repeated, so a change of case starts a new token.
                    FormatCase{"dD", kAfternoon, "55"}, FormatCase{"Yy", kAfternoon, "2424"}));

// Characters that are no token pass through, letters included.
INSTANTIATE_TEST_SUITE_P(
    CopiedCharacters, FormatDateTimeTest,
    testing::Values(FormatCase{"|-&#62; ", kAfternoon, "|-&#62; "},
                    FormatCase{"bef gij klo pqr uvw x", kAfternoon, "bef gij klo pqr uvw x"},
                    FormatCase{"BEFGIJKLOPQRUVWX", kAfternoon, "BEFGIJKLOPQRUVWX"},
                    FormatCase{"0123456789.,;%", kAfternoon, "0123456789.,;%"},
                    FormatCase{"\xE4\xF6\xFC\xDF", kAfternoon, "\xE4\xF6\xFC\xDF"},
                    FormatCase{"dd.mm. yy", kAfternoon, "05.03. 24"}));

// An m right after an h is minutes; letters in between, also ones that are no token, make it
// a month again; anything else in between does not.
INSTANTIATE_TEST_SUITE_P(
    MonthOrMinute, FormatDateTimeTest,
    testing::Values(
        FormatCase{"h:m", kAfternoon, "14:7"}, FormatCase{"h:mm", kAfternoon, "14:07"},
        FormatCase{"hh:nn", kAfternoon, "14:07"}, FormatCase{"hh 'h' mm", kAfternoon, "14 h 07"},
        FormatCase{"hh\"h\"mm", kAfternoon, "14h07"}, FormatCase{"hhmm", kAfternoon, "1407"},
        FormatCase{"h/m", kAfternoon, "14/7"}, FormatCase{"hh:mmmm", kAfternoon, "14:07"},
        FormatCase{"HH:MM", kAfternoon, "14:07"}, FormatCase{"hh:mm:ss", kAfternoon, "14:07:09"},
        FormatCase{"hh:mm mm", kAfternoon, "14:07 03"},
        FormatCase{"hh nn mm", kAfternoon, "14 07 03"}, FormatCase{"mm hh", kAfternoon, "03 14"},
        FormatCase{"mm dd hh mm", kAfternoon, "03 05 14 07"},
        FormatCase{"hh x mm", kAfternoon, "14 x 03"},
        FormatCase{"hh am/pm mm", kAfternoon, "02 pm 03"},
        FormatCase{"yyyy-mm-dd hh:mm", kAfternoon, "2024-03-05 14:07"}));

// Hours 0 and 12 are the two that a 12-hour clock writes as 12: midnight is 12 am, noon is 12 pm.
constexpr TDateTime kMidnight = At(kTuesday20240305, 0, 0);
constexpr TDateTime kNoon = At(kTuesday20240305, 12, 0);
// Hour 13 reads 13 or 1 depending on the clock, and the minutes, 05, differ from the month, 03, so
// an m taken the wrong way shows.
constexpr TDateTime kFiveAfterOne = At(kTuesday20240305, 13, 5);
constexpr TDateTime kMinuteToMidnight = At(kTuesday20240305, 23, 59);

// An h is written before the marker behind it is reached, so its clock depends on a look-ahead. In
// "h hh am/pm" at 13:05 the search from h ends at hh, so h writes 13, while hh finds the marker
// and writes 01. A marker already passed counts as well: the hh that ends "h:nn a/p hh" writes 01.
INSTANTIATE_TEST_SUITE_P(
    TwelveHourClock, FormatDateTimeTest,
    testing::Values(
        FormatCase{"h:mm am/pm", kMidnight, "12:00 am"},
        FormatCase{"h:mm am/pm", kNoon, "12:00 pm"},
        FormatCase{"h:mm am/pm", kFiveAfterOne, "1:05 pm"},
        FormatCase{"h:mm am/pm", kMinuteToMidnight, "11:59 pm"},
        FormatCase{"h:mm am/pm", At(kTuesday20240305, 11, 59), "11:59 am"},
        FormatCase{"hh:mm AMPM", kMidnight, "12:00 AM"},
        FormatCase{"hh:mm AMPM", kNoon, "12:00 PM"},
        FormatCase{"hh:mm AMPM", kFiveAfterOne, "01:05 PM"},
        FormatCase{"hh:mm AMPM", kMinuteToMidnight, "11:59 PM"},
        // The marker comes first: the clock stays 12-hour for the rest of the picture.
        FormatCase{"AMPM h:mm", kMidnight, "AM 12:00"}, FormatCase{"AMPM h:mm", kNoon, "PM 12:00"},
        FormatCase{"AMPM h:mm", kFiveAfterOne, "PM 1:05"},
        FormatCase{"AMPM h:mm", kMinuteToMidnight, "PM 11:59"},
        FormatCase{"am/pm h h", kFiveAfterOne, "pm 1 1"}, FormatCase{"h a/p", kMidnight, "12 a"},
        FormatCase{"h a/p", kNoon, "12 p"}, FormatCase{"h a/p", kFiveAfterOne, "1 p"},
        FormatCase{"h a/p", kMinuteToMidnight, "11 p"},
        FormatCase{"h:nn a/p hh", kFiveAfterOne, "1:05 p 01"},
        FormatCase{"hh:mm", kMidnight, "00:00"}, FormatCase{"hh:mm", kMinuteToMidnight, "23:59"},
        // The look-ahead stops at the next h or a, and skips quoted text.
        FormatCase{"h hh am/pm", kFiveAfterOne, "13 01 pm"},
        FormatCase{"h aaa am/pm", kFiveAfterOne, "13 Tue pm"},
        FormatCase{"h 'am/pm'", kFiveAfterOne, "13 am/pm"},
        FormatCase{"h \"a\" am/pm", kFiveAfterOne, "1 a pm"},
        FormatCase{"h 'it''s' am/pm", kFiveAfterOne, "1 its pm"},
        FormatCase{"h:nn bq ampm", kFiveAfterOne, "1:05 bq PM"}));

FormatSettings DottedSettings() {
  FormatSettings settings;
  // The / and : of a picture stand for these two characters, also inside ShortDateFormat: ddddd
  // opens dd/mm/yy and writes 05.03.24. A slash in quotes stays a slash, so d'/'m gives 5/3.
  settings.DateSeparator = '.';
  settings.TimeSeparator = '-';
  settings.ShortDateFormat = "dd/mm/yy";
  return settings;
}

FormatSettings NoSeparatorSettings() {
  FormatSettings settings;
  // A '\0' separator writes nothing: dd/mm gives 0503 and hh:nn gives 1407.
  settings.DateSeparator = '\0';
  settings.TimeSeparator = '\0';
  return settings;
}

// A quoted piece ends at the next quote of the same kind; the other kind is plain text within it.
// Two quotes in a row are no escape: 'it''s' is the piece "it" followed by the piece "s", written
// as its. Without a closing quote the rest of the picture is copied, so the mm after
// "unterminated" stays mm.
INSTANTIATE_TEST_SUITE_P(
    QuotesAndSeparators, FormatDateTimeTest,
    testing::Values(FormatCase{"'hh'", kAfternoon, "hh"}, FormatCase{"\"dd\"", kAfternoon, "dd"},
                    FormatCase{"'it''s'", kAfternoon, "its"}, FormatCase{"''", kAfternoon, ""},
                    FormatCase{"'a\"b'", kAfternoon, "a\"b"},
                    FormatCase{"\"a'b\"", kAfternoon, "a'b"},
                    FormatCase{"hh'h'nn", kAfternoon, "14h07"},
                    FormatCase{"dd 'unterminated mm", kAfternoon, "05 unterminated mm"},
                    FormatCase{"dd/mm/yyyy hh:nn", kAfternoon, "05.03.2024 14-07", DottedSettings},
                    FormatCase{"ddddd", kAfternoon, "05.03.24", DottedSettings},
                    FormatCase{"d'/'m", kAfternoon, "5/3", DottedSettings},
                    FormatCase{"dd/mm", kAfternoon, "0503", NoSeparatorSettings},
                    FormatCase{"hh:nn", kAfternoon, "1407", NoSeparatorSettings}));

// Regional settings of a German machine, names in the ANSI code page.
FormatSettings GermanSettings() {
  FormatSettings settings;
  settings.DateSeparator = '.';
  // The slashes are replaced by DateSeparator, which gives 05.03.2024. The dot and the comma in
  // LongDateFormat are no tokens and are copied.
  settings.ShortDateFormat = "dd/mm/yyyy";
  settings.LongDateFormat = "dddd, d. mmmm yyyy";
  // Read by t. Both tt and the time part of c use LongTimeFormat instead, hence the seconds in
  // "05.03.2024 14:07:09".
  settings.ShortTimeFormat = "hh:nn";
  settings.LongTimeFormat = "hh:nn:ss";
  settings.TimeAMString = "vorm.";
  settings.TimePMString = "nachm.";
  // Month names start with January, so month 3 takes the third one, Mrz.
  settings.ShortMonthNames = {"Jan", "Feb", "Mrz", "Apr", "Mai", "Jun",
                              "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
  // \xE4 is one byte; the escape ends before the r, which is no hex digit.
  settings.LongMonthNames = {"Januar", "Februar", "M\xE4rz",   "April",   "Mai",      "Juni",
                             "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  // Day names start with Sunday, in step with DayOfWeek: a Tuesday is 3 and takes the third one,
  // Di.
  settings.ShortDayNames = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
  settings.LongDayNames = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                           "Donnerstag", "Freitag", "Samstag"};
  return settings;
}

INSTANTIATE_TEST_SUITE_P(
    RegionalFormats, FormatDateTimeTest,
    testing::Values(
        FormatCase{"ddddd", kAfternoon, "05.03.2024", GermanSettings},
        FormatCase{"dddddd", kAfternoon, "Dienstag, 5. M\xE4rz 2024", GermanSettings},
        FormatCase{"c", kAfternoon, "05.03.2024 14:07:09", GermanSettings},
        FormatCase{"", kAfternoon, "05.03.2024 14:07:09", GermanSettings},
        FormatCase{"t", kAfternoon, "14:07", GermanSettings},
        FormatCase{"tt", kAfternoon, "14:07:09", GermanSettings},
        FormatCase{"ddd mmm", kAfternoon, "Di Mrz", GermanSettings},
        FormatCase{"aaaa", kMorning, "Montag", GermanSettings},
        FormatCase{"ampm", kAfternoon, "nachm.", GermanSettings},
        FormatCase{"ampm", kMorning, "vorm.", GermanSettings},
        // "c" leaves the time out at midnight; milliseconds alone don't count as a time.
        FormatCase{"c", kMidnight, "05.03.2024", GermanSettings},
        FormatCase{"c", At(kTuesday20240305, 0, 0, 0, 5), "05.03.2024", GermanSettings},
        FormatCase{"c", At(kTuesday20240305, 0, 0, 1), "05.03.2024 00:00:01", GermanSettings},
        FormatCase{"c", At(kTuesday20240305, 0, 1), "05.03.2024 00:01:00", GermanSettings}));

// LongTimeFormat and the names keep their defaults. In the rows below, a short date "dd ddddd" is
// opened by the picture's ddddd; its dd writes 05, and the ddddd within it writes nothing. With c
// as the short date, the outer c opens the inner one, of which just the blank between date and
// time is left; then come the outer blank and the long time, hence two blanks before 2:07:09 PM.
FormatSettings WithFormats(std::string short_date, std::string long_date,
                           std::string short_time = "h:mm AMPM") {
  FormatSettings settings;
  settings.ShortDateFormat = std::move(short_date);
  settings.LongDateFormat = std::move(long_date);
  settings.ShortTimeFormat = std::move(short_time);
  return settings;
}

// Each nested format keeps its own state, and formats nest two levels at most.
INSTANTIATE_TEST_SUITE_P(
    NestedFormats, FormatDateTimeTest,
    testing::Values(
        FormatCase{"am/pm t", kFiveAfterOne, "pm 13:05",
                   [] { return WithFormats("m/d/yy", "", "h:nn"); }},
        FormatCase{"t h", kFiveAfterOne, "1 PM 13",
                   [] { return WithFormats("m/d/yy", "", "h AMPM"); }},
        FormatCase{"hh t mm", kFiveAfterOne, "13 1 PM 03",
                   [] { return WithFormats("m/d/yy", "", "h AMPM"); }},
        FormatCase{"'<'ddddd'>'", kAfternoon, "<05 >", [] { return WithFormats("dd ddddd", ""); }},
        FormatCase{"", kMidnight, "", [] { return WithFormats("ddddd", ""); }},
        FormatCase{"c", kAfternoon, "  2:07:09 PM", [] { return WithFormats("c", ""); }},
        FormatCase{"dddddd", kAfternoon, "!", [] { return WithFormats("m/d", "ddddd!"); }}));

// Takes day numbers as the decode tables have them through whole pictures. In the last row
// 23:59:59.9996 rounds up to midnight. The year stands first in the picture, so the carry has to
// be settled before the first token is written: 2024-01-01, not 2023-12-31.
INSTANTIATE_TEST_SUITE_P(
    Calendar, FormatDateTimeTest,
    testing::Values(FormatCase{"yyyy-mm-dd hh:nn:ss.zzz dddd", 0,
                               "1899-12-30 00:00:00.000 Saturday"},
                    FormatCase{"yyyy-mm-dd dddd", 61, "1900-03-01 Thursday"},
                    FormatCase{"yyyy-mm-dd dddd", 60, "1900-02-28 Wednesday"},
                    FormatCase{"yyyy-mm-dd dddd", 36585, "2000-02-29 Tuesday"},
                    FormatCase{"yyyy-mm-dd hh:nn dddd", -1.25, "1899-12-29 06:00 Friday"},
                    FormatCase{"yyyy-mm-dd hh:nn", -36522.75, "1800-01-01 18:00"},
                    FormatCase{"dddd d mmmm yyyy", -304324, "Sunday 14 October 1066"},
                    FormatCase{"yyyy-mm-dd hh:nn:ss.zzz dddd", 45291 + 86'399'999.6 / kMSecsPerDay,
                               "2024-01-01 00:00:00.000 Monday"}));

}  // namespace
}  // namespace orva::common
