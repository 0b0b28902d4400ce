#include "exchange/occurrences.h"

#include <libical/ical.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

namespace orva::exchange {
namespace {

// OLE day 0 (1899-12-30) is 25569 days before 1970-01-01.
constexpr double kUnixEpochOleDay = 25569.0;
constexpr std::int64_t kDay = 86400;
// A runaway rule (e.g. one matching nothing) must not hang a query.
constexpr int kMaxIterations = 1'000'000;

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
  return DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * kDay +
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
      if (tzid && !own_.count(tzid)) own_[tzid] = zone;
      else icaltimezone_free(zone, 1);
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
    icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid);
    if (!zone) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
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
           std::vector<Occurrence>& out)
      : zones_(zones), from_(from), to_(to), out_(out) {}

  void Event(const EventTexts& event) {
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
    if (master) Master(master, event.uid, replaced);
  }

 private:
  void Master(icalcomponent* c, const std::string& uid, std::set<std::string>& skip) {
    Shape s = ShapeOf(c, zones_);
    for (icalproperty* p : All(c, ICAL_EXDATE_PROPERTY))
      skip.insert(Key(ToWhen(Resolve(icalproperty_get_exdate(p), p, zones_))));
    auto instance = [&](const When& w, std::int64_t duration) {
      std::string key = Key(w);
      if (skip.insert(key).second) Add(c, uid, key, w, duration);
    };

    for (icalproperty* p : All(c, ICAL_RRULE_PROPERTY)) {
      icalrecur_iterator* it = icalrecur_iterator_new(icalproperty_get_rrule(p), s.start);
      if (!it) continue;
      int steps = 0;
      for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && ++steps < kMaxIterations;
           t = icalrecur_iterator_next(it)) {
        t.zone = s.start.zone;
        When w = ToWhen(t);
        if (LocalOle(w) >= to_) break;
        instance(w, s.duration);
      }
      icalrecur_iterator_free(it);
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

  void Add(icalcomponent* c, const std::string& uid, const std::string& key, const When& start,
           std::int64_t duration) {
    When end{start.kind, start.seconds + duration};
    double s = LocalOle(start), e = LocalOle(end);
    // An instant event overlaps when it ends after the window starts; one of no length, when it
    // starts inside the window.
    bool overlaps = s < to_ && (e > from_ || (e == s && s >= from_));
    if (!overlaps) return;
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
};

constexpr std::int64_t kSpanMargin = 2 * kDay;
// Instances counted to find where a COUNT rule ends; beyond this the rule is taken as endless.
constexpr int kMaxCountedInstances = 100'000;

Span SpanOf(icalcomponent* c, TimeZones& zones) {
  Shape s = ShapeOf(c, zones);
  std::int64_t first = s.first.seconds;
  std::int64_t last = s.first.seconds + s.duration;
  bool endless = false;
  for (icalproperty* p : All(c, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    if (!icaltime_is_null_time(rule.until)) {
      last = std::max(last, ToWhen(rule.until).seconds + s.duration);
    } else if (rule.count > 0 && rule.count <= kMaxCountedInstances) {
      icalrecur_iterator* it = icalrecur_iterator_new(rule, s.start);
      icaltimetype end = s.start;
      for (icaltimetype t = it ? icalrecur_iterator_next(it) : icaltime_null_time();
           !icaltime_is_null_time(t); t = icalrecur_iterator_next(it))
        end = t;
      if (it) icalrecur_iterator_free(it);
      end.zone = s.start.zone;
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

std::vector<Span> ComponentSpans(const std::vector<std::string>& timezones,
                                 const std::vector<std::string>& components) {
  icalerror_set_errors_are_fatal(0);
  TimeZones zones(timezones);
  std::vector<Span> spans;
  for (const auto& text : components) {
    ComponentPtr c(icalcomponent_new_from_string(text.c_str()));
    if (!c || icalcomponent_isa(c.get()) != ICAL_VEVENT_COMPONENT) spans.push_back({});
    else spans.push_back(SpanOf(c.get(), zones));
  }
  return spans;
}

std::vector<Occurrence> ExpandOccurrences(const std::vector<std::string>& timezones,
                                          const std::vector<EventTexts>& events,
                                          common::TDateTime from, common::TDateTime to) {
  icalerror_set_errors_are_fatal(0);
  TimeZones zones(timezones);
  std::vector<Occurrence> out;
  Expander expander(zones, from, to, out);
  for (const auto& event : events) expander.Event(event);
  std::sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.id < b.id;
  });
  return out;
}

}  // namespace orva::exchange
