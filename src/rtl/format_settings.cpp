/*
 * Collects the thread locale's date, time and number settings, with a fallback for each item that
 * cannot be read. The process-wide copy is taken on first use and again when the machine
 * generation changes; older copies are kept beside it.
 */
#include "rtl/format_settings.h"

#include <deque>
#include <mutex>
#include <string>

#include "common/number_text.h"
#include "win32/locale.h"
#include "win32/machine.h"

namespace orva::rtl {
namespace {

using namespace win32;

std::string LocaleString(LCTYPE type, const std::string& fallback) {
  char buffer[256];
  int length = GetLocaleInfo(GetThreadLocale(), type, buffer, sizeof buffer);
  // The returned length counts the closing NUL, and 0 means failure. A setting that is present but
  // empty has length 1 and comes back empty, not as the fallback.
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length - 1)) : fallback;
}

// Keeps the first byte of a longer separator; an empty one gives the fallback.
char LocaleChar(LCTYPE type, char fallback) {
  std::string text = LocaleString(type, std::string(1, fallback));
  return text.empty() ? fallback : text[0];
}

int LocaleNumber(LCTYPE type) { return common::StrToIntDef(LocaleString(type, "0"), 0); }

}  // namespace

common::FormatSettings GetLocaleFormatSettings() {
  common::FormatSettings settings;
  settings.ShortDateFormat = LocaleString(LOCALE_SSHORTDATE, "m/d/yy");
  settings.LongDateFormat = LocaleString(LOCALE_SLONGDATE, "mmmm d, yyyy");
  settings.DateSeparator = LocaleChar(LOCALE_SDATE, '/');
  settings.TimeSeparator = LocaleChar(LOCALE_STIME, ':');
  settings.DecimalSeparator = LocaleChar(LOCALE_SDECIMAL, '.');
  settings.ThousandSeparator = LocaleChar(LOCALE_STHOUSAND, ',');
  settings.TimeAMString = LocaleString(LOCALE_S1159, "am");
  settings.TimePMString = LocaleString(LOCALE_S2359, "pm");

  // Unreadable numbers count as 0, so a locale that yields nothing gets "h:mm AMPM" and "h:mm:ss
  // AMPM".
  std::string hour = LocaleNumber(LOCALE_ITLZERO) == 0 ? "h" : "hh";
  std::string prefix, postfix;
  if (LocaleNumber(LOCALE_ITIME) == 0) {
    if (LocaleNumber(LOCALE_ITIMEMARKPOSN) == 0) {
      postfix = " AMPM";
    } else {
      prefix = "AMPM ";
    }
  }
  settings.ShortTimeFormat = prefix + hour + ":mm" + postfix;
  settings.LongTimeFormat = prefix + hour + ":mm:ss" + postfix;

  // The locale constants of the twelve months are consecutive, so the index is simply added. The
  // names already in settings serve as fallbacks.
  for (int i = 0; i < 12; ++i) {
    auto month = static_cast<LCTYPE>(i);
    settings.ShortMonthNames[i] =
        LocaleString(LOCALE_SABBREVMONTHNAME1 + month, settings.ShortMonthNames[i]);
    settings.LongMonthNames[i] =
        LocaleString(LOCALE_SMONTHNAME1 + month, settings.LongMonthNames[i]);
  }
  // Windows numbers its day names from Monday, the settings from Sunday.
  for (int i = 0; i < 7; ++i) {
    // Sunday, i = 0, gives 6, the last of Windows' day names; Monday, i = 1, gives 0.
    auto day = static_cast<LCTYPE>((i + 6) % 7);
    settings.ShortDayNames[i] =
        LocaleString(LOCALE_SABBREVDAYNAME1 + day, settings.ShortDayNames[i]);
    settings.LongDayNames[i] = LocaleString(LOCALE_SDAYNAME1 + day, settings.LongDayNames[i]);
  }
  return settings;
}

const common::FormatSettings& DefaultFormatSettings() {
  static std::mutex mutex;
  // Earlier snapshots stay alive: callers may still hold references to them.
  static std::deque<common::FormatSettings> snapshots;  // guarded by mutex
  static std::uint64_t generation = 0;                  // guarded by mutex
  // Held during the read as well, so threads that arrive together share one snapshot.
  std::lock_guard lock(mutex);
  if (snapshots.empty() || generation != MachineGeneration()) {
    // Noted before the settings are read: if the machine changes meanwhile, the next call sees a
    // different number and reads again.
    generation = MachineGeneration();
    // push_back on a deque leaves references to its elements valid; a growing vector would not.
    snapshots.push_back(GetLocaleFormatSettings());
  }
  return snapshots.back();
}

}  // namespace orva::rtl
