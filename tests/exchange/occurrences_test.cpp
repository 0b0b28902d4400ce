// The occurrences of a window, in the machine's local time, as the service sees them.
#include "exchange/occurrences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "exchange/information_store.h"
#include "exchange_test_support.h"
#include "rtl/sysutils.h"

namespace orva::testing {
namespace {

using exchange::InformationStore;
using exchange::Occurrence;

// Cuts to the minute: seconds are decoded but not shown, so the expected lists cannot tell apart
// two times within one minute.
std::string Text(common::TDateTime t) {
  int y, m, d, h, n, s, ms;
  common::DecodeDate(t, y, m, d);
  common::DecodeTime(t, h, n, s, ms);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", y, m, d, h, n);
  return text;
}

// The all-day mark is needed because a timed event from midnight to midnight would otherwise read
// the same.
std::string Text(const Occurrence& o) {
  return Text(o.start) + " / " + Text(o.end) + " " + o.subject + (o.all_day ? " (all day)" : "");
}

// The text in lines must end with a newline, or END:VEVENT would be glued to its last property. A
// second call with the same uid and a RECURRENCE-ID makes an override of the first event.
std::string Event(const std::string& uid, const std::string& lines) {
  return "BEGIN:VEVENT\nUID:" + uid + "\n" + lines + "END:VEVENT\n";
}

// One query and the whole answer it must give: events is the inside of one calendar, tz the
// machine's zone while the window is made.
struct Window {
  const char* name;
  const char* tz;
  std::string events;
  // Midnights in the machine's zone, from included and to excluded. For the window of 10 March, an
  // event ending at 00:00 that day is out, one without length at 00:00 is in, and one starting at
  // 00:00 on 11 March is out.
  common::TDateTime from, to;
  // In the order of the answer: by start, then end, then id. Of three events at 09:00, c comes
  // first because it ends at 10:00, then a before b, which both end at 11:00.
  std::vector<std::string> expected;
};

// A date carries no zone, so the table below can be filled at start-up, before a test sets TZ.
common::TDateTime Day(int y, int m, int d) { return common::EncodeDate(y, m, d); }

// Some of the lists worked out: Berlin goes to summer time on 30 March 2025, so 09:00 there is
// 08:00 UTC on the 29th and 07:00 from the 30th. UNTIL is inclusive, so Gym still takes place on
// 19 March at 08:00. Monthly counts 15 from January 2024 and ends in March 2025, inside the
// window. An RDATE equal to DTSTART adds nothing, and one given as a period brings its own length,
// two hours instead of one. An override counts by its new time: the instance of 24 March, moved to
// the 11th, shows in the window of the 11th.
const Window kWindows[] = {
    {"Single",
     "UTC",
     Event("a", "DTSTART:20250310T120000Z\nDTEND:20250310T133000Z\nSUMMARY:Lunch\n"),
     Day(2025, 3, 1),
     Day(2025, 4, 1),
     {"2025-03-10 12:00 / 2025-03-10 13:30 Lunch"}},
    {"AllDayIsLocalMidnightToTheDayAfter",
     "Europe/Berlin",
     Event("a", "DTSTART;VALUE=DATE:20250310\nDTEND;VALUE=DATE:20250312\nSUMMARY:Fair\n") +
         Event("b", "DTSTART;VALUE=DATE:20250314\nSUMMARY:Holiday\n"),
     Day(2025, 3, 1),
     Day(2025, 4, 1),
     {"2025-03-10 00:00 / 2025-03-12 00:00 Fair (all day)",
      "2025-03-14 00:00 / 2025-03-15 00:00 Holiday (all day)"}},
    // New York is already on summer time, Berlin not yet: five hours apart, not six.
    {"ZonedEventInTheMachinesZone",
     "Europe/Berlin",
     Event("a",
           "DTSTART;TZID=America/New_York:20250310T090000\n"
           "DTEND;TZID=America/New_York:20250310T100000\nSUMMARY:Call\n") +
         Event("b", "DTSTART:20250701T100000Z\nDURATION:PT30M\nSUMMARY:Summer\n") +
         Event("c", "DTSTART:20250311T090000\nDTEND:20250311T100000\nSUMMARY:Floating\n"),
     Day(2025, 3, 1),
     Day(2025, 8, 1),
     {"2025-03-10 14:00 / 2025-03-10 15:00 Call", "2025-03-11 09:00 / 2025-03-11 10:00 Floating",
      "2025-07-01 12:00 / 2025-07-01 12:30 Summer"}},
    {"DailyWithCountAcrossTheEventZonesClockChange",
     "UTC",
     Event("a",
           "DTSTART;TZID=Europe/Berlin:20250329T090000\nDURATION:PT1H\n"
           "RRULE:FREQ=DAILY;COUNT=3\nSUMMARY:Standup\n"),
     Day(2025, 3, 1),
     Day(2025, 5, 1),
     {"2025-03-29 08:00 / 2025-03-29 09:00 Standup", "2025-03-30 07:00 / 2025-03-30 08:00 Standup",
      "2025-03-31 07:00 / 2025-03-31 08:00 Standup"}},
    {"WeeklyUntil",
     "UTC",
     Event("a",
           "DTSTART:20250310T080000Z\nDTEND:20250310T090000Z\n"
           "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20250319T080000Z\nSUMMARY:Gym\n"),
     Day(2025, 3, 1),
     Day(2025, 5, 1),
     {"2025-03-10 08:00 / 2025-03-10 09:00 Gym", "2025-03-12 08:00 / 2025-03-12 09:00 Gym",
      "2025-03-17 08:00 / 2025-03-17 09:00 Gym", "2025-03-19 08:00 / 2025-03-19 09:00 Gym"}},
    {"UnboundedRuleFromYearsAgo",
     "UTC",
     Event("a", "DTSTART;VALUE=DATE:20200101\nRRULE:FREQ=DAILY\nSUMMARY:Diary\n"),
     Day(2025, 3, 10),
     Day(2025, 3, 12),
     {"2025-03-10 00:00 / 2025-03-11 00:00 Diary (all day)",
      "2025-03-11 00:00 / 2025-03-12 00:00 Diary (all day)"}},
    // Events whose first instance lies long before the window, ended or not.
    {"RulesAndDatesReachingFromLongAgo",
     "UTC",
     Event("count",
           "DTSTART:20240110T100000Z\nDURATION:PT1H\nRRULE:FREQ=MONTHLY;COUNT=15\n"
           "SUMMARY:Monthly\n") +
         Event("until",
               "DTSTART:20240110T110000Z\nDURATION:PT1H\n"
               "RRULE:FREQ=MONTHLY;UNTIL=20250210T110000Z\nSUMMARY:Ended\n") +
         Event("rdate",
               "DTSTART:20200101T080000Z\nDURATION:PT1H\nRDATE:20250315T080000Z\n"
               "SUMMARY:Again\n") +
         Event("moved", "DTSTART:20200101T090000Z\nDURATION:PT1H\nSUMMARY:Old\n") +
         Event("moved",
               "RECURRENCE-ID:20200101T090000Z\nDTSTART:20250320T090000Z\n"
               "DURATION:PT1H\nSUMMARY:Moved\n"),
     Day(2025, 3, 1),
     Day(2025, 4, 1),
     {"2025-03-10 10:00 / 2025-03-10 11:00 Monthly", "2025-03-15 08:00 / 2025-03-15 09:00 Again",
      "2025-03-20 09:00 / 2025-03-20 10:00 Moved"}},
    {"ExdateInAnotherZoneRemovesTheSameInstant",
     "UTC",
     Event("a",
           "DTSTART;TZID=Europe/Berlin:20250310T090000\nDURATION:PT1H\n"
           "RRULE:FREQ=DAILY;COUNT=3\nEXDATE:20250311T080000Z\nSUMMARY:Daily\n"),
     Day(2025, 3, 1),
     Day(2025, 4, 1),
     {"2025-03-10 08:00 / 2025-03-10 09:00 Daily", "2025-03-12 08:00 / 2025-03-12 09:00 Daily"}},
    {"ExdateOfAllDayInstances",
     "UTC",
     Event("a",
           "DTSTART;VALUE=DATE:20250310\nRRULE:FREQ=DAILY;COUNT=3\n"
           "EXDATE;VALUE=DATE:20250310,20250312\nSUMMARY:Off\n"),
     Day(2025, 3, 1),
     Day(2025, 4, 1),
     {"2025-03-11 00:00 / 2025-03-12 00:00 Off (all day)"}},
    {"RdatesAdded",
     "UTC",
     Event("a",
           "DTSTART:20250310T120000Z\nDTEND:20250310T130000Z\n"
           "RDATE:20250315T120000Z,20250310T120000Z\n"
           "RDATE;VALUE=PERIOD:20250320T060000Z/PT2H\nSUMMARY:Extra\n"),
     Day(2025, 3, 1),
     Day(2025, 4, 1),
     {"2025-03-10 12:00 / 2025-03-10 13:00 Extra", "2025-03-15 12:00 / 2025-03-15 13:00 Extra",
      "2025-03-20 06:00 / 2025-03-20 08:00 Extra"}},
    {"OverriddenInstancesReplaceTheirOriginals",
     "UTC",
     Event("a",
           "DTSTART:20250310T080000Z\nDTEND:20250310T090000Z\n"
           "RRULE:FREQ=WEEKLY;COUNT=3\nSUMMARY:Weekly\n") +
         Event("a",
               "RECURRENCE-ID:20250317T080000Z\nDTSTART:20250318T100000Z\n"
               "DTEND:20250318T110000Z\nSUMMARY:Weekly\n") +
         Event("a",
               "RECURRENCE-ID:20250324T080000Z\nDTSTART:20250324T080000Z\n"
               "DTEND:20250324T090000Z\nSUMMARY:Changed\n"),
     Day(2025, 3, 1),
     Day(2025, 4, 1),
     {"2025-03-10 08:00 / 2025-03-10 09:00 Weekly", "2025-03-18 10:00 / 2025-03-18 11:00 Weekly",
      "2025-03-24 08:00 / 2025-03-24 09:00 Changed"}},
    {"OverrideMovedIntoTheWindow",
     "UTC",
     Event("a",
           "DTSTART:20250310T080000Z\nDTEND:20250310T090000Z\n"
           "RRULE:FREQ=WEEKLY;COUNT=3\nSUMMARY:Weekly\n") +
         Event("a",
               "RECURRENCE-ID:20250324T080000Z\nDTSTART:20250311T100000Z\n"
               "DTEND:20250311T110000Z\nSUMMARY:Early\n"),
     Day(2025, 3, 11),
     Day(2025, 3, 12),
     {"2025-03-11 10:00 / 2025-03-11 11:00 Early"}},
    {"EventsOverlappingTheEdges",
     "UTC",
     Event("in-at-start", "DTSTART:20250309T230000Z\nDTEND:20250310T010000Z\nSUMMARY:Night\n") +
         Event("in-at-end", "DTSTART:20250310T230000Z\nDTEND:20250311T010000Z\nSUMMARY:Late\n") +
         Event("ends-at-start", "DTSTART:20250309T220000Z\nDTEND:20250310T000000Z\nSUMMARY:x\n") +
         Event("starts-at-end", "DTSTART:20250311T000000Z\nDTEND:20250311T010000Z\nSUMMARY:y\n") +
         Event("day-before", "DTSTART;VALUE=DATE:20250309\nSUMMARY:z\n") +
         Event("instant-at-start", "DTSTART:20250310T000000Z\nSUMMARY:Reminder\n"),
     Day(2025, 3, 10),
     Day(2025, 3, 11),
     {"2025-03-09 23:00 / 2025-03-10 01:00 Night", "2025-03-10 00:00 / 2025-03-10 00:00 Reminder",
      "2025-03-10 23:00 / 2025-03-11 01:00 Late"}},
    {"EqualStartsByEndThenId",
     "UTC",
     Event("c", "DTSTART:20250310T090000Z\nDTEND:20250310T100000Z\nSUMMARY:c\n") +
         Event("b", "DTSTART:20250310T090000Z\nDTEND:20250310T110000Z\nSUMMARY:b\n") +
         Event("a", "DTSTART:20250310T090000Z\nDTEND:20250310T110000Z\nSUMMARY:a\n"),
     Day(2025, 3, 1),
     Day(2025, 4, 1),
     {"2025-03-10 09:00 / 2025-03-10 10:00 c", "2025-03-10 09:00 / 2025-03-10 11:00 a",
      "2025-03-10 09:00 / 2025-03-10 11:00 b"}},
};

class OccurrencesTest : public MailboxTest, public ::testing::WithParamInterface<Window> {};

TEST_P(OccurrencesTest, ShowsTheWindowInLocalTime) {
  const Window& w = GetParam();
  // Replaces the UTC that SetUp chose, and does so before the query, since the zone in force then
  // decides the local times. TearDown puts the old TZ back.
  UseTimeZone(w.tz);
  InformationStore::ImportCalendar("alice", Calendar(w.events), "w.ics");
  std::vector<std::string> seen;
  for (const auto& o : InformationStore::Occurrences("alice", w.from, w.to))
    seen.push_back(Text(o));
  EXPECT_EQ(seen, w.expected);
}

INSTANTIATE_TEST_SUITE_P(Windows, OccurrencesTest, ::testing::ValuesIn(kWindows),
                         [](const auto& info) { return std::string(info.param.name); });

// An id is the UID, a slash and the instance's start: a plain date for an all-day event, a UTC
// time for these timed ones. It does not depend on the place in the answer: the instance of 11
// March is third in the first window and first in the second, and has the same id in both although
// the file was imported again in between.
TEST_F(MailboxTest, OccurrenceIdsStayTheSameAcrossQueriesAndImports) {
  std::string text = Calendar(Event("w@x",
                                    "DTSTART:20250310T080000Z\nDURATION:PT1H\n"
                                    "RRULE:FREQ=DAILY;COUNT=2\nSUMMARY:s\n") +
                              Event("d@x", "DTSTART;VALUE=DATE:20250310\nSUMMARY:t\n"));
  InformationStore::ImportCalendar("alice", text, "a.ics");
  auto first = InformationStore::Occurrences("alice", Day(2025, 3, 1), Day(2025, 4, 1));
  InformationStore::ImportCalendar("alice", text, "a.ics");
  auto second = InformationStore::Occurrences("alice", Day(2025, 3, 11), Day(2025, 4, 1));
  ASSERT_EQ(first.size(), 3u);
  // The window from 11 March leaves out the all-day event, which ends at that midnight, and the
  // daily instance of the 10th.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].id, "d@x/20250310");
  EXPECT_EQ(first[1].id, "w@x/20250310T080000Z");
  EXPECT_EQ(second[0].id, "w@x/20250311T080000Z");
  EXPECT_EQ(first[2].id, second[0].id);
}

}  // namespace
}  // namespace orva::testing

namespace orva::testing {
namespace {

// The same dates are asked for three times, so a window kept from an earlier call could answer
// wrongly if the zone or the calendar's changes were not part of what it is found by.
TEST_F(MailboxTest, AKeptWindowFollowsTheTimeZoneAndChanges) {
  exchange::InformationStore::ImportCalendar(
      "alice", Calendar(Event("a", "DTSTART:20250310T120000Z\nDURATION:PT1H\nSUMMARY:s\n")),
      "a.ics");
  auto first = exchange::InformationStore::Window("alice", Day(2025, 3, 1), Day(2025, 4, 1));
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(Text(first->at(0)), "2025-03-10 12:00 / 2025-03-10 13:00 s");
  // Nothing in the store changes here; the zone alone must make the kept window unfit. Berlin is
  // still on winter time on 10 March, so 12:00 UTC becomes 13:00.
  UseTimeZone("Europe/Berlin");
  auto berlin = exchange::InformationStore::Window("alice", Day(2025, 3, 1), Day(2025, 4, 1));
  EXPECT_EQ(Text(berlin->at(0)), "2025-03-10 13:00 / 2025-03-10 14:00 s");
  // The same UID one day later replaces the event, so index 0 is now the new one. Berlin's zone
  // still holds, hence 13:00 again.
  exchange::InformationStore::ImportCalendar(
      "alice", Calendar(Event("a", "DTSTART:20250311T120000Z\nDURATION:PT1H\nSUMMARY:s\n")),
      "a.ics");
  auto changed = exchange::InformationStore::Window("alice", Day(2025, 3, 1), Day(2025, 4, 1));
  EXPECT_EQ(Text(changed->at(0)), "2025-03-11 13:00 / 2025-03-11 14:00 s");
  EXPECT_EQ(Text(first->at(0)), "2025-03-10 12:00 / 2025-03-10 13:00 s");  // kept as it was
}

}  // namespace
}  // namespace orva::testing

// The work of one event's expansion is bounded, whatever its rule.
namespace orva::testing {
namespace {

using exchange::EventTexts;
using exchange::ExpandOccurrences;
using exchange::LeftOutEvent;

// Gives an event in the form ExpandOccurrences takes, a UID with the texts of its VEVENTs, so
// these rules reach the expansion without going through an import. A dtstart of eight digits is a
// date, and its ids then carry no time.
EventTexts Ruled(const std::string& dtstart, const std::string& rule) {
  return {"r@x",
          {"BEGIN:VEVENT\r\nUID:r@x\r\nDTSTART:" + dtstart + "\r\nDURATION:PT1M\r\nRRULE:" + rule +
           "\r\nSUMMARY:s\r\nEND:VEVENT\r\n"}};
}

struct Bounded {
  const char* name;
  std::string dtstart;
  std::string rule;
  int days;  // the window from 2026-01-01 00:00 UTC
  std::size_t occurrences;
  std::string first;  // the first occurrence's id, when there is one
  // True when the event must be left out. Its occurrences are then 0: no part of the list is
  // given.
  bool dropped;
};

// The counts worked out: hourly over two days is 48. Every 7 minutes from minute 0 to 1435 of a
// day is 206. The first Mondays within 40 days are 5 January and 2 February. In 1200 days from
// 2026 there is one 29 February, that of 2028. COUNT=370 from 1 January 2025 uses up 365 days of
// that year, so the last 5 fall on 1 to 5 January 2026.
const Bounded kBounded[] = {
    // Far from their start, frequent rules reach the window without walking every instance.
    {"HourlySinceTheYear1", "00010101T000000Z", "FREQ=HOURLY", 2, 48, "r@x/20260101T000000Z",
     false},
    {"MinutelySince522", "05220101T000030Z", "FREQ=MINUTELY;INTERVAL=7", 1, 206,
     "r@x/20260101T000030Z", false},
    {"MondaysSinceTheYear1", "00010101T090000Z", "FREQ=MONTHLY;BYDAY=1MO", 40, 2,
     "r@x/20260105T090000Z", false},
    {"YearlyOnALeapDay", "04000229", "FREQ=YEARLY", 1200, 1, "r@x/20280229", false},
    // February has no 30th: the rule is tested on the window's minutes and matches none.
    {"NeverMatchingOverAWeek", "20250101T000000Z", "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30", 7, 0,
     "", false},
    // Over a year it would test half a million minutes: left out, and said why.
    {"NeverMatchingOverAYear", "20250101T000000Z", "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30", 365, 0,
     "", true},
    {"CountThatIsNeverReached", "20250101T000000Z", "FREQ=SECONDLY;COUNT=2;BYMONTH=2;BYMONTHDAY=30",
     7, 0, "", true},
    // Every minute of a year is more than a phone could page through.
    {"EveryMinuteOfAYear", "20251231T000000Z", "FREQ=MINUTELY", 365, 0, "", true},
    {"CountWalkedFromItsStart", "20250101T090000Z", "FREQ=DAILY;COUNT=370", 30, 5,
     "r@x/20260101T090000Z", false},
};

// MailboxTest is needed here for its UTC zone, which makes the window start at 00:00 UTC; its
// mailbox is not used.
class BoundedExpansionTest : public MailboxTest, public ::testing::WithParamInterface<Bounded> {};

TEST_P(BoundedExpansionTest, ReachesTheWindowOrLeavesTheEventOutSayingWhy) {
  const Bounded& b = GetParam();
  std::vector<LeftOutEvent> dropped;
  common::TDateTime from = Day(2026, 1, 1);
  // Adding b.days works because a TDateTime counts days. An event that cannot be expanded is
  // reported through the list passed here and not by an exception.
  auto found = ExpandOccurrences({}, {Ruled(b.dtstart, b.rule)}, from, from + b.days, &dropped);
  EXPECT_EQ(found.size(), b.occurrences);
  if (!found.empty()) {
    EXPECT_EQ(found.front().id, b.first);
  }
  // Checked with ASSERT because the lines below index the list; a row that expects no drop must
  // leave it empty.
  ASSERT_EQ(dropped.size(), b.dropped ? 1u : 0u);
  if (b.dropped) {
    EXPECT_EQ(dropped[0].uid, "r@x");
    // The reason quotes the rule itself, so a reader of the report can find it in the calendar.
    EXPECT_THAT(dropped[0].reason, ::testing::HasSubstr("RRULE \"FREQ="));
    EXPECT_THAT(dropped[0].reason, ::testing::HasSubstr("left out"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, BoundedExpansionTest, ::testing::ValuesIn(kBounded),
                         [](const auto& info) { return std::string(info.param.name); });

// Once a window's time is spent, the events with a rule not yet expanded are left out, saying
// why; an event without a rule costs next to nothing and is always expanded.
TEST_F(MailboxTest, AWindowWhoseTimeIsSpentLeavesOutTheRulesButNoSingleEvent) {
  // Lies in the window and has no rule, so it must come through although no time is left.
  EventTexts single{"s@x",
                    {"BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART:20260105T090000Z\r\nDURATION:PT1H\r\n"
                     "SUMMARY:s\r\nEND:VEVENT\r\n"}};
  // Its RECURRENCE-ID makes it an override, yet it carries an RRULE as well. Were that rule
  // followed, the event would be left out for want of time. Its id names the instance it replaces,
  // 1 December 2025, and not its new start on 6 January.
  EventTexts moved{"m@x",
                   {"BEGIN:VEVENT\r\nUID:m@x\r\nRECURRENCE-ID:20251201T090000Z\r\n"
                    "DTSTART:20260106T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\n"
                    "SUMMARY:m\r\nEND:VEVENT\r\n"}};
  std::vector<LeftOutEvent> left_out;
  // A limit of zero is spent before the first event, so the outcome does not depend on how fast
  // the machine is.
  auto found =
      ExpandOccurrences({}, {Ruled("20260101T090000Z", "FREQ=DAILY"), single, moved},
                        Day(2026, 1, 1), Day(2026, 1, 8), &left_out, std::chrono::seconds(0));
  std::vector<std::string> ids;
  for (const auto& o : found) ids.push_back(o.id);
  // An overridden instance is no rule of its own, whatever lines it carries.
  EXPECT_EQ(ids, (std::vector<std::string>{"s@x/20260105T090000Z", "m@x/20251201T090000Z"}));
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].uid, "r@x");
  // Compared whole, as the text quotes the limit: its 0 s is the time passed in above.
  EXPECT_EQ(left_out[0].reason,
            "its RRULE was not expanded within the 0 s that expanding the window's events may "
            "take in all; left out");

  // The counterpart: under the default limit the same daily event gives its seven days, 1 to 7
  // January, so above it was the time and not the rule that left it out. Clearing the list first
  // keeps the old entry from being taken for a new one.
  left_out.clear();
  found = ExpandOccurrences({}, {Ruled("20260101T090000Z", "FREQ=DAILY")}, Day(2026, 1, 1),
                            Day(2026, 1, 8), &left_out);
  EXPECT_EQ(found.size(), 7u);
  EXPECT_TRUE(left_out.empty());
}

// The events a window leaves out stay with it, to be reported once by whoever shows it first;
// an import counts those of its file.
TEST_F(MailboxTest, AWindowKeepsTheEventsItLeftOutAndAnImportCountsThem) {
  // The windows below start today, so the event must be dated from the day of the run; two days
  // ahead it lies inside them. The date is read once, so both calls ask for the same range even
  // when midnight passes between them.
  common::TDateTime today = rtl::Date();
  int y, m, d;
  common::DecodeDate(today + 2, y, m, d);
  char start[32];
  std::snprintf(start, sizeof start, "%04d%02d%02dT090000Z", y, m, d);
  // tick has run every minute since the year 1, more than a window may hold. It is still imported
  // and counted among the 2 events; being left out concerns its expansion, and the result lists it
  // for that.
  auto result = InformationStore::ImportCalendar(
      "alice",
      Calendar(Event("tick", "DTSTART:00010101T000000Z\nDURATION:PT1M\nRRULE:FREQ=MINUTELY\n") +
               Event("one", std::string("DTSTART:") + start + "\nDURATION:PT1H\nSUMMARY:One\n")),
      "t.ics");
  EXPECT_EQ(result.events, 2u);
  ASSERT_EQ(result.left_out.size(), 1u);
  EXPECT_EQ(result.left_out[0].uid, "tick");
  EXPECT_THAT(result.left_out[0].reason, ::testing::HasSubstr("RRULE \"FREQ=MINUTELY\""));

  auto window = InformationStore::Window("alice", today, today + exchange::kServiceWindowDays);
  ASSERT_EQ(window->size(), 1u);
  EXPECT_EQ(window->subject(0), "One");
  ASSERT_EQ(window->left_out().size(), 1u);
  // The import and the window must give the same reason, so a user reads one explanation in both
  // places.
  EXPECT_EQ(window->left_out()[0].reason, result.left_out[0].reason);
  // Claiming leaves its mark on the window: the first caller gets true and does the reporting, the
  // next gets false.
  EXPECT_TRUE(window->ClaimLeftOutReport());
  EXPECT_FALSE(window->ClaimLeftOutReport());
  // The same range gives the same object and not just an equal one, and with it the claim already
  // made. A window made anew would have tick reported a second time.
  auto again = InformationStore::Window("alice", today, today + exchange::kServiceWindowDays);
  EXPECT_EQ(again, window);
  EXPECT_FALSE(again->ClaimLeftOutReport());
}

// A walk that starts near the window must see what a walk from a far DTSTART sees: the same rule
// from a DTSTART whole periods later gives the same occurrences there.
TEST_F(MailboxTest, AWalkStartedNearTheWindowSeesTheInstancesOfTheWholeWalk) {
  // The window from March to the end of October 2026 takes in both of Berlin's clock changes, 29
  // March and 25 October, where a walk begun with the wrong offset would show.
  UseTimeZone("Europe/Berlin");
  // near must lie a whole number of the rule's periods after far, or the two walks would be out of
  // step. For the rule of 7 minutes, 1 January 00:00:05 to 31 December 23:20:05 is 525560 minutes,
  // exactly 75080 steps. The two rules from 1600 move by 400 years, after which the Gregorian
  // calendar repeats.
  struct Pair {
    const char* rule;
    const char* far;
    const char* near;
  };
  // The last rule meets a time that does not exist: on the last Sunday of March the clock in
  // Berlin jumps from 02:00 to 03:00, and 02:30 on 29 March 2026 is its one instance in the
  // window.
  const Pair pairs[] = {
      {"FREQ=DAILY;INTERVAL=3;BYMONTH=3,10", "20010101T013000", "20250302T013000"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH;BYHOUR=2,9", "20010104T020000", "20251218T020000"},
      {"FREQ=HOURLY;INTERVAL=5;BYDAY=SU", "20250101T000000", "20251227T050000"},
      {"FREQ=MINUTELY;INTERVAL=7;BYSECOND=5,35", "20250101T000005", "20251231T232005"},
      {"FREQ=MONTHLY;BYMONTHDAY=-1;BYHOUR=23", "16000131T230000", "20000131T230000"},
      {"FREQ=YEARLY;INTERVAL=2;BYMONTH=3;BYDAY=-1SU", "16000326T023000", "20000326T023000"},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.rule);
    // Both walks use the same UID, so their ids are equal just when the instances are.
    auto ids = [&](const char* dtstart) {
      EventTexts event{
          "z@x",
          {"BEGIN:VEVENT\r\nUID:z@x\r\nDTSTART;TZID=Europe/Berlin:" + std::string(dtstart) +
           "\r\nDURATION:PT1H\r\nRRULE:" + p.rule + "\r\nEND:VEVENT\r\n"}};
      // The walks are compared, not timed: the window's time is no bound here.
      std::vector<std::string> seen;
      // No list is passed for events left out; such an event would show as an empty result.
      for (const auto& o : ExpandOccurrences({}, {event}, Day(2026, 3, 1), Day(2026, 11, 1),
                                             nullptr, std::chrono::hours(1)))
        seen.push_back(o.id);
      return seen;
    };
    std::vector<std::string> far = ids(p.far);
    // Two empty lists are equal as well, so without this check a rule that found nothing, or was
    // left out in both walks, would pass.
    EXPECT_FALSE(far.empty());
    EXPECT_EQ(far, ids(p.near));
  }
}

}  // namespace
}  // namespace orva::testing
