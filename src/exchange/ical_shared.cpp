/*
 * Prepares libical once per process and finds its built-in zones, with one mutex held wherever the
 * zone list is filled or searched.
 */
#include "exchange/ical_shared.h"

#include <mutex>

namespace orva::exchange::ical {
namespace {

std::mutex& BuiltinZonesMutex() {
  static std::mutex mutex;  // guards libical's list of built-in zones while a look-up reads it
  return mutex;
}

}  // namespace

void Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    icalerror_set_errors_are_fatal(0);
    std::lock_guard lock(BuiltinZonesMutex());
    icaltimezone_get_builtin_timezones();
    icaltimezone_get_utc_timezone();
  });
}

icaltimezone* BuiltinZone(const std::string& tzid) {
  Prepare();
  std::lock_guard lock(BuiltinZonesMutex());
  icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid.c_str());
  // Only a plain name that misses goes on to the search by prefixed TZID.
  return zone ? zone : icaltimezone_get_builtin_timezone_from_tzid(tzid.c_str());
}

}  // namespace orva::exchange::ical
