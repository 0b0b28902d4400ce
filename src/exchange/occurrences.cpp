#include "exchange/occurrences.h"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "common/ascii_case.h"
#include "exchange/ical_shared.h"

namespace orva::exchange {
namespace {

// OLE day 0 (1899-12-30) is 25569 days before 1970-01-01.
constexpr double kUnixEpochOleDay = 25569.0;
constexpr std::int64_t kDay = 86400;
// The work one event's rule may cost per expansion, in candidate times libical tests (each
// costs it a few microseconds): a rule that matches rarely or never, or that has more instances
// in the range than a phone could page through, is left out with its reason instead of holding
// up every request behind it.
constexpr std::int64_t kMaxRuleWork = 250'000;
// Two days cover the distance between any two zones' wall clocks.
constexpr std::int64_t kZoneMargin = 2 * kDay;
// 9999-12-31 23:59:59, the last second an iCalendar date can name.
constexpr std::int64_t kLastWallSecond = 253'402'300'799;

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// A point in time as an event gives it: an instant (zoned or UTC), or a wall-clock time or date
// that means the same clock reading in every zone (floating, all-day).
enum class Kind { kInstant, kFloating, kDate };
struct When {
  Kind kind = Kind::kFloating;
  std::int64_t seconds = 0;  // instant: since 1970 UTC; otherwise the wall clock read as UTC
};

std::int64_t WallSeconds(const icaltimetype& t) {
  return DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
             kDay +
         (t.is_date ? 0 : t.hour * 3600 + t.minute * 60 + t.second);
}

When ToWhen(const icaltimetype& t) {
  if (t.is_date) return {Kind::kDate, WallSeconds(t)};
  if (icaltime_is_utc(t)) return {Kind::kInstant, WallSeconds(t)};
  if (t.zone == nullptr) return {Kind::kFloating, WallSeconds(t)};
  return {Kind::kInstant, static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, t.zone))};
}

common::TDateTime LocalOle(const When& w) {
  std::int64_t local = w.seconds;
  if (w.kind == Kind::kInstant) {
    std::time_t t = static_cast<std::time_t>(w.seconds);
    std::tm parts{};
    localtime_r(&t, &parts);
    local += parts.tm_gmtoff;
  }
  // Whole days plus the day's fraction, as EncodeDate + EncodeTime give it, so equal times compare
  // equal.
  std::int64_t days = local >= 0 ? local / kDay : (local - kDay + 1) / kDay;
  return static_cast<double>(days) + kUnixEpochOleDay +
         static_cast<double>((local - days * kDay) * 1000) / (kDay * 1000.0);
}

// The instance's name as a RECURRENCE-ID would give it, so instances, EXDATEs and overrides meet.
std::string Key(const When& w) {
  std::int64_t days = w.seconds >= 0 ? w.seconds / kDay : (w.seconds - kDay + 1) / kDay;
  std::int64_t rest = w.seconds - days * kDay;
  int y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char text[32];
  if (w.kind == Kind::kDate) {
    std::snprintf(text, sizeof text, "%04d%02d%02d", y, m, d);
  } else {
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%s", y, m, d,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60), w.kind == Kind::kInstant ? "Z" : "");
  }
  return text;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// t's wall clock moved by seconds (a date by whole days), its zone kept.
icaltimetype MovedWall(icaltimetype t, std::int64_t seconds) {
  std::int64_t wall = WallSeconds(t) + seconds;
  std::int64_t days = FloorDiv(wall, kDay);
  CivilFromDays(days, t.year, t.month, t.day);
  if (!t.is_date) {
    std::int64_t rest = wall - days * kDay;
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
  }
  return t;
}

int Entries(const short* parts, int size) {
  int n = 0;
  while (n < size && parts[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
  return n;
}

// How libical walks a rule: its fixed period in seconds (0 for months and years), the candidate
// times it tests per period at most, and whether a walk may start at a later DTSTART whole
// periods on and see the same instances from there. libical snaps to a BYHOUR, BYMINUTE or
// BYSECOND of a rule below a day from wherever it starts, so those rules are walked from their
// own DTSTART.
struct RuleShape {
  std::int64_t period = 0;
  std::int64_t candidates_per_period = 1;
  bool shiftable = true;
};

RuleShape ShapeOfRule(const icalrecurrencetype& r) {
  RuleShape shape;
  const std::int64_t interval = std::max<short>(r.interval, 1);
  const int seconds = Entries(r.by_second, ICAL_BY_SECOND_SIZE);
  const int minutes = Entries(r.by_minute, ICAL_BY_MINUTE_SIZE);
  const int hours = Entries(r.by_hour, ICAL_BY_HOUR_SIZE);
  const int week_days = Entries(r.by_day, ICAL_BY_DAY_SIZE);
  const bool day_parts = week_days > 0 || Entries(r.by_month_day, ICAL_BY_MONTHDAY_SIZE) > 0 ||
                         Entries(r.by_year_day, ICAL_BY_YEARDAY_SIZE) > 0 ||
                         Entries(r.by_week_no, ICAL_BY_WEEKNO_SIZE) > 0 ||
                         Entries(r.by_month, ICAL_BY_MONTH_SIZE) > 0;
  auto at_least_one = [](int n) { return std::max<std::int64_t>(n, 1); };
  std::int64_t times = 1;
  if (r.freq > ICAL_SECONDLY_RECURRENCE) times *= at_least_one(seconds);
  if (r.freq > ICAL_MINUTELY_RECURRENCE) times *= at_least_one(minutes);
  if (r.freq > ICAL_HOURLY_RECURRENCE) times *= at_least_one(hours);
  switch (r.freq) {
    case ICAL_SECONDLY_RECURRENCE:
      shape.period = interval;
      shape.shiftable = seconds == 0 && minutes == 0 && hours == 0;
      break;
    case ICAL_MINUTELY_RECURRENCE:
      shape.period = 60 * interval;
      shape.shiftable = minutes == 0 && hours == 0;
      break;
    case ICAL_HOURLY_RECURRENCE:
      shape.period = 3600 * interval;
      shape.shiftable = hours == 0;
      break;
    case ICAL_DAILY_RECURRENCE:
      shape.period = kDay * interval;
      break;
    case ICAL_WEEKLY_RECURRENCE:
      shape.period = 7 * kDay * interval;
      times *= at_least_one(week_days);
      break;
    case ICAL_MONTHLY_RECURRENCE:
      times *= day_parts ? 31 * at_least_one(week_days) : 1;
      break;
    default:
      times *= day_parts ? 366 * at_least_one(week_days) : 1;
      break;
  }
  shape.candidates_per_period = times;
  return shape;
}

// 400 Gregorian years are 146,097 days, whole weeks: dates, weekdays and leap days repeat.
constexpr int kGregorianCycleYears = 400;
constexpr std::int64_t kGregorianCycleSeconds = 146'097 * kDay;

// The periods of rule a walk from start through until (wall-clock seconds) passes.
std::int64_t PeriodsBetween(const icalrecurrencetype& rule, const RuleShape& shape,
                            const icaltimetype& start, std::int64_t start_wall,
                            std::int64_t until_wall) {
  if (until_wall < start_wall) return 1;
  const std::int64_t interval = std::max<short>(rule.interval, 1);
  if (shape.period > 0) return (until_wall - start_wall) / shape.period + 2;
  int y = 0, m = 0, d = 0;
  CivilFromDays(FloorDiv(until_wall, kDay), y, m, d);
  std::int64_t months = (std::int64_t{y} - start.year) * 12 + (m - start.month);
  if (rule.freq == ICAL_MONTHLY_RECURRENCE) return months / interval + 2;
  return months / 12 / interval + 2;
}

// A wall-clock time as an UNTIL of the same kind as start: a date for a date, else in start's zone.
icaltimetype UntilAt(const icaltimetype& start, std::int64_t wall) {
  icaltimetype until = start;
  if (until.is_date) wall = FloorDiv(wall, kDay) * kDay;
  return MovedWall(until, wall - WallSeconds(start));
}

// UNTIL in the wall clock of start: a date UNTIL takes its whole day.
std::int64_t UntilWall(const icaltimetype& until, const icaltimetype& start) {
  icaltimetype u = until;
  if (!u.is_date && !start.is_date && start.zone && u.zone && u.zone != start.zone)
    u = icaltime_convert_to_zone(u, const_cast<icaltimezone*>(start.zone));
  return WallSeconds(u) + (u.is_date && !start.is_date ? kDay - 1 : 0);
}

using Clock = std::chrono::steady_clock;
// When a window's expansion must stop; none where the steps alone bound the work (an import's).
using Deadline = std::optional<Clock::time_point>;
bool Passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }
// Instances handed out between two looks at the clock.
constexpr std::int64_t kInstancesPerClockLook = 1024;

enum class Walked { kAll, kOverBound, kOutOfTime };

// Walks rule's instances from start (DTSTART, with its zone) as far as last_wanted (wall-clock
// seconds of start's zone), keeping the work within kMaxRuleWork. Instances before first_wanted
// may be skipped: a rule without COUNT starts whole periods on when it safely can. each(t) gets
// the instances in order, with start's zone, and returns false to end the walk. kOverBound
// when the rule needs more work than the bound, having seen only part of its instances;
// kOutOfTime when deadline passed before the walk was done (looked at before each libical call
// and every kInstancesPerClockLook instances).
template <typename Each>
Walked WalkRule(icalrecurrencetype rule, const icaltimetype& start, std::int64_t first_wanted,
                std::int64_t last_wanted, const Deadline& deadline, Each&& each) {
  const RuleShape shape = ShapeOfRule(rule);
  const std::int64_t start_wall = WallSeconds(start);
  std::int64_t end = last_wanted;
  if (!icaltime_is_null_time(rule.until)) end = std::min(end, UntilWall(rule.until, start));
  if (end < start_wall) return Walked::kAll;

  icaltimetype from = start;
  if (rule.count == 0 && shape.shiftable && first_wanted > start_wall) {
    const std::int64_t interval = std::max<short>(rule.interval, 1);
    if (shape.period > 0 && (!start.is_date || shape.period % kDay == 0)) {
      from = MovedWall(start, (first_wanted - start_wall) / shape.period * shape.period);
    } else if (shape.period == 0) {
      std::int64_t cycles = (first_wanted - start_wall) / (kGregorianCycleSeconds * interval);
      from.year += static_cast<int>(cycles * kGregorianCycleYears * interval);
    }
  }
  const std::int64_t from_wall = WallSeconds(from);

  // A rule with COUNT is walked from its DTSTART over ever longer stretches, each walked anew
  // from there; the stretch's UNTIL is what bounds the work of one libical call, which tests
  // candidates without end for a rule that never matches.
  std::int64_t work = 0;
  std::int64_t seen = 0;
  // The first stretch holds COUNT instances when each period brings one or more.
  const std::int64_t first_stretch =
      rule.count > 0 ? std::max<std::int64_t>(64, rule.count / shape.candidates_per_period + 1) : 0;
  for (std::int64_t stretch = first_stretch;; stretch *= 2) {
    std::int64_t until_wall = end;
    if (stretch > 0) {
      std::int64_t reach = shape.period > 0
                               ? stretch * shape.period
                               : stretch * 31 * kDay * std::max<short>(rule.interval, 1);
      if (reach < end - from_wall) until_wall = from_wall + reach;
    }
    work += PeriodsBetween(rule, shape, from, from_wall, until_wall) * shape.candidates_per_period;
    if (work > kMaxRuleWork) return Walked::kOverBound;

    if (Passed(deadline)) return Walked::kOutOfTime;
    icalrecurrencetype stretch_rule = rule;
    icaltimetype until = UntilAt(from, until_wall);
    if (icaltime_is_null_time(rule.until) || icaltime_compare(until, rule.until) < 0)
      stretch_rule.until = until;
    icalrecur_iterator* it = icalrecur_iterator_new(stretch_rule, from);
    if (!it) return Walked::kAll;
    std::int64_t index = 0;
    bool more = true;
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t);
         t = icalrecur_iterator_next(it)) {
      if (index++ < seen) continue;  // handed out by the stretch before
      ++seen;
      if (++work > kMaxRuleWork) {
        icalrecur_iterator_free(it);
        return Walked::kOverBound;
      }
      if (seen % kInstancesPerClockLook == 0 && Passed(deadline)) {
        icalrecur_iterator_free(it);
        return Walked::kOutOfTime;
      }
      t.zone = start.zone;
      if (!each(t)) {
        more = false;
        break;
      }
    }
    icalrecur_iterator_free(it);
    if (!more || until_wall >= end || (rule.count > 0 && seen >= rule.count)) return Walked::kAll;
  }
}

// Why an event is left out, for whoever shows the window.
std::string OverBoundReason(icalproperty* rrule) {
  const char* text = icalproperty_get_value_as_string(rrule);
  return "its RRULE \"" + std::string(text ? text : "") + "\" needs more than " +
         std::to_string(kMaxRuleWork) +
         " steps to expand over the window (it matches too rarely, or too often to list); left out";
}

std::string OutOfTimeReason(Clock::duration time_allowed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time_allowed).count();
  std::string allowed =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "its RRULE was not expanded within the " + allowed +
         " that expanding the window's events may take in all; left out";
}

// Whether the event's master has a rule, read from its text: once the window's time is spent,
// such an event is left out without the cost of parsing it.
bool HasRule(const EventTexts& event) {
  auto named = [](std::string_view line, std::string_view name) {
    if (line.size() <= name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (common::AsciiUpper(line[i]) != name[i]) return false;
    return line[name.size()] == ':' || line[name.size()] == ';';
  };
  for (std::string_view text : event.components) {
    bool rule = false, instance = false;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      rule = rule || named(line, "RRULE");
      instance = instance || named(line, "RECURRENCE-ID");
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (rule && !instance) return true;
  }
  return false;
}

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

class TimeZones {
 public:
  explicit TimeZones(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      icalcomponent* c = icalcomponent_new_from_string(text.c_str());
      if (!c) continue;
      if (icalcomponent_isa(c) != ICAL_VTIMEZONE_COMPONENT) {
        icalcomponent_free(c);
        continue;
      }
      icaltimezone* zone = icaltimezone_new();
      if (!icaltimezone_set_component(zone, c)) {
        icaltimezone_free(zone, 1);
        icalcomponent_free(c);
        continue;
      }
      const char* tzid = icaltimezone_get_tzid(zone);
      if (tzid && !own_.count(tzid))
        own_[tzid] = zone;
      else
        icaltimezone_free(zone, 1);
    }
  }
  ~TimeZones() {
    for (auto& [tzid, zone] : own_) icaltimezone_free(zone, 1);
  }
  TimeZones(const TimeZones&) = delete;
  TimeZones& operator=(const TimeZones&) = delete;

  icaltimezone* Find(const char* tzid) {
    if (auto it = own_.find(tzid); it != own_.end()) return it->second;
    if (auto it = builtin_.find(tzid); it != builtin_.end()) return it->second;
    icaltimezone* zone = ical::BuiltinZone(tzid);
    builtin_[tzid] = zone;
    return zone;
  }

 private:
  std::map<std::string, icaltimezone*, std::less<>> own_;
  std::map<std::string, icaltimezone*, std::less<>> builtin_;
};

// The property's time with the zone its TZID names.
icaltimetype Resolve(icaltimetype t, icalproperty* p, TimeZones& zones) {
  if (t.is_date || icaltime_is_utc(t)) return t;
  t.zone = nullptr;
  if (icalparameter* tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
    if (const char* tzid = icalparameter_get_tzid(tz)) t.zone = zones.Find(tzid);
  return t;
}

icaltimetype PropertyTime(icalcomponent* c, icalproperty_kind kind, TimeZones& zones) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  if (!p) return icaltime_null_time();
  return Resolve(icalvalue_get_datetime(icalproperty_get_value(p)), p, zones);
}

struct Shape {
  icaltimetype start;
  When first;
  std::int64_t duration = 0;  // seconds (wall-clock seconds for dates and floating times)
};

Shape ShapeOf(icalcomponent* c, TimeZones& zones) {
  Shape s;
  s.start = PropertyTime(c, ICAL_DTSTART_PROPERTY, zones);
  s.first = ToWhen(s.start);
  icaltimetype end = PropertyTime(c, ICAL_DTEND_PROPERTY, zones);
  if (!icaltime_is_null_time(end)) {
    s.duration = ToWhen(end).seconds - s.first.seconds;
  } else if (icalproperty* d = icalcomponent_get_first_property(c, ICAL_DURATION_PROPERTY)) {
    s.duration = icaldurationtype_as_int(icalproperty_get_duration(d));
  } else if (s.start.is_date) {
    s.duration = kDay;
  }
  if (s.duration < 0) s.duration = 0;
  return s;
}

// A component's properties of one kind, collected first: the component has one property iterator,
// which every get_first_property call (e.g. icalcomponent_get_summary) resets.
std::vector<icalproperty*> All(icalcomponent* c, icalproperty_kind kind) {
  std::vector<icalproperty*> all;
  for (icalproperty* p = icalcomponent_get_first_property(c, kind); p;
       p = icalcomponent_get_next_property(c, kind))
    all.push_back(p);
  return all;
}

std::string TextOf(const char* text) { return text ? text : ""; }

class Expander {
 public:
  Expander(TimeZones& zones, common::TDateTime from, common::TDateTime to,
           std::vector<Occurrence>& out, std::vector<LeftOutEvent>* left_out,
           Clock::duration time_allowed)
      : zones_(zones),
        from_(from),
        to_(to),
        out_(out),
        left_out_(left_out),
        time_allowed_(time_allowed),
        deadline_(Clock::now() + time_allowed) {}

  void Event(const EventTexts& event) {
    std::string reason;
    if (Passed(deadline_) && HasRule(event)) {
      reason = OutOfTimeReason(time_allowed_);
    } else {
      // The event's occurrences join the window only once its whole expansion is done.
      std::size_t kept = out_.size();
      Components(event, reason);
      if (!reason.empty()) out_.resize(kept);
    }
    if (!reason.empty() && left_out_) left_out_->push_back({event.uid, reason});
  }

 private:
  void Components(const EventTexts& event, std::string& reason) {
    std::vector<ComponentPtr> parsed;
    icalcomponent* master = nullptr;
    std::set<std::string> replaced;
    for (const auto& text : event.components) {
      ComponentPtr c(icalcomponent_new_from_string(text.c_str()));
      if (!c || icalcomponent_isa(c.get()) != ICAL_VEVENT_COMPONENT) continue;
      icalproperty* rid = icalcomponent_get_first_property(c.get(), ICAL_RECURRENCEID_PROPERTY);
      if (rid) {
        When original = ToWhen(Resolve(icalproperty_get_recurrenceid(rid), rid, zones_));
        std::string key = Key(original);
        replaced.insert(key);
        Shape s = ShapeOf(c.get(), zones_);
        Add(c.get(), event.uid, key, s.first, s.duration);
      } else if (!master) {
        master = c.get();
      }
      parsed.push_back(std::move(c));
    }
    if (master) Master(master, event.uid, replaced, reason);
  }

  void Master(icalcomponent* c, const std::string& uid, std::set<std::string>& skip,
              std::string& reason) {
    Shape s = ShapeOf(c, zones_);
    for (icalproperty* p : All(c, ICAL_EXDATE_PROPERTY))
      skip.insert(Key(ToWhen(Resolve(icalproperty_get_exdate(p), p, zones_))));
    // Only instances in the window are remembered: a rule may have millions before it.
    auto instance = [&](const When& w, std::int64_t duration) {
      if (!Overlaps(w, duration)) return;
      std::string key = Key(w);
      if (skip.insert(key).second) Add(c, uid, key, w, duration);
    };

    // The window in the event's wall clock, widened by the day or so between any two zones, and
    // by the event's length before it: an instance that starts earlier ends before the window.
    const std::int64_t first_wanted = WindowSeconds(from_) - kZoneMargin - s.duration;
    const std::int64_t last_wanted = WindowSeconds(to_) + kZoneMargin;
    for (icalproperty* p : All(c, ICAL_RRULE_PROPERTY)) {
      Walked walked = WalkRule(icalproperty_get_rrule(p), s.start, first_wanted, last_wanted,
                               deadline_, [&](const icaltimetype& t) {
                                 When w = ToWhen(t);
                                 if (LocalOle(w) >= to_) return false;
                                 instance(w, s.duration);
                                 return true;
                               });
      if (walked == Walked::kOverBound) {
        reason = OverBoundReason(p);
        return;
      }
      if (walked == Walked::kOutOfTime) {
        reason = OutOfTimeReason(time_allowed_);
        return;
      }
    }
    // DTSTART is always an instance, whether the rule matches it or not.
    instance(s.first, s.duration);

    for (icalproperty* p : All(c, ICAL_RDATE_PROPERTY)) {
      icaldatetimeperiodtype r = icalproperty_get_rdate(p);
      if (!icaltime_is_null_time(r.time)) {
        instance(ToWhen(Resolve(r.time, p, zones_)), s.duration);
        continue;
      }
      When start = ToWhen(Resolve(r.period.start, p, zones_));
      std::int64_t duration = s.duration;
      if (!icaltime_is_null_time(r.period.end))
        duration = ToWhen(Resolve(r.period.end, p, zones_)).seconds - start.seconds;
      else if (!icaldurationtype_is_null_duration(r.period.duration))
        duration = icaldurationtype_as_int(r.period.duration);
      instance(start, std::max<std::int64_t>(duration, 0));
    }
  }

  // An instant event overlaps when it ends after the window starts; one of no length, when it
  // starts inside the window.
  bool Overlaps(const When& start, std::int64_t duration) const {
    double s = LocalOle(start), e = LocalOle(When{start.kind, start.seconds + duration});
    return s < to_ && (e > from_ || (e == s && s >= from_));
  }

  void Add(icalcomponent* c, const std::string& uid, const std::string& key, const When& start,
           std::int64_t duration) {
    if (!Overlaps(start, duration)) return;
    When end{start.kind, start.seconds + duration};
    double s = LocalOle(start), e = LocalOle(end);
    Occurrence o;
    o.start = s;
    o.end = e;
    o.all_day = start.kind == Kind::kDate;
    o.subject = TextOf(icalcomponent_get_summary(c));
    o.location = TextOf(icalcomponent_get_location(c));
    o.text = TextOf(icalcomponent_get_description(c));
    o.id = uid + "/" + key;
    out_.push_back(std::move(o));
  }

  TimeZones& zones_;
  common::TDateTime from_, to_;
  std::vector<Occurrence>& out_;
  std::vector<LeftOutEvent>* left_out_;
  Clock::duration time_allowed_;
  Deadline deadline_;
};

constexpr std::int64_t kSpanMargin = 2 * kDay;

Span SpanOf(icalcomponent* c, TimeZones& zones) {
  Shape s = ShapeOf(c, zones);
  std::int64_t first = s.first.seconds;
  std::int64_t last = s.first.seconds + s.duration;
  bool endless = false;
  for (icalproperty* p : All(c, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    if (!icaltime_is_null_time(rule.until)) {
      last = std::max(last, ToWhen(rule.until).seconds + s.duration);
    } else if (rule.count > 0) {
      icaltimetype end = s.start;
      Walked walked = WalkRule(rule, s.start, WallSeconds(s.start), kLastWallSecond, {},
                               [&](const icaltimetype& t) {
                                 end = t;
                                 return true;
                               });
      // Instances the bound does not reach could lie anywhere after it.
      if (walked != Walked::kAll)
        endless = true;
      else
        last = std::max(last, ToWhen(end).seconds + s.duration);
    } else {
      endless = true;
    }
  }
  for (icalproperty* p : All(c, ICAL_RDATE_PROPERTY)) {
    icaldatetimeperiodtype r = icalproperty_get_rdate(p);
    icaltimetype start = icaltime_is_null_time(r.time) ? r.period.start : r.time;
    std::int64_t at = ToWhen(Resolve(start, p, zones)).seconds;
    first = std::min(first, at);
    std::int64_t end = at + s.duration;
    if (icaltime_is_null_time(r.time)) {
      if (!icaltime_is_null_time(r.period.end))
        end = std::max(end, ToWhen(Resolve(r.period.end, p, zones)).seconds);
      else
        end = std::max(end, at + icaldurationtype_as_int(r.period.duration));
    }
    last = std::max(last, end);
  }
  Span span{first - kSpanMargin, std::nullopt};
  if (!endless) span.last = last + kSpanMargin;
  return span;
}

}  // namespace

std::int64_t WindowSeconds(common::TDateTime local) {
  return static_cast<std::int64_t>((local - kUnixEpochOleDay) * kDay);
}

std::int64_t RuleWorkBound() { return kMaxRuleWork; }

bool CountReachable(const std::string& rrule, const std::string& dtstart) {
  ical::Prepare();
  icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  icaltimetype start = icaltime_from_string(dtstart.c_str());
  if (rule.count <= 0 || rule.freq == ICAL_NO_RECURRENCE || icaltime_is_null_time(start))
    return true;
  start.zone = nullptr;  // the wall clock alone decides how far the walk goes
  return WalkRule(rule, start, WallSeconds(start), kLastWallSecond, {},
                  [](const icaltimetype&) { return true; }) == Walked::kAll;
}

std::vector<Span> ComponentSpans(const std::vector<std::string>& timezones,
                                 const std::vector<std::string>& components,
                                 const std::function<void()>& checkpoint) {
  ical::Prepare();
  TimeZones zones(timezones);
  std::vector<Span> spans;
  for (const auto& text : components) {
    if (checkpoint) checkpoint();
    ComponentPtr c(icalcomponent_new_from_string(text.c_str()));
    if (!c || icalcomponent_isa(c.get()) != ICAL_VEVENT_COMPONENT)
      spans.push_back({});
    else
      spans.push_back(SpanOf(c.get(), zones));
  }
  return spans;
}

std::vector<Occurrence> ExpandOccurrences(const std::vector<std::string>& timezones,
                                          const std::vector<EventTexts>& events,
                                          common::TDateTime from, common::TDateTime to,
                                          std::vector<LeftOutEvent>* left_out,
                                          Clock::duration time_allowed) {
  ical::Prepare();
  TimeZones zones(timezones);
  std::vector<Occurrence> out;
  Expander expander(zones, from, to, out, left_out, time_allowed);
  for (const auto& event : events) expander.Event(event);
  std::sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.id < b.id;
  });
  return out;
}

}  // namespace orva::exchange
