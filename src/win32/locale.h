// Regional settings (GetLocaleInfo), as the class library reads them for its number and date
// texts.
//
// The settings come from HKEY_CURRENT_USER\Control Panel\International with the Windows value
// names (sShortDate, sLongDate, sTimeFormat, sDate, sTime, s1159, s2359, sDecimal, sThousand,
// iTime, iTLZero, iTimePrefix); a value that is absent there comes from the process's POSIX
// locale (LC_ALL, LC_TIME, LANG...), converted to the Windows notation. Names of days and months
// always come from the POSIX locale: Windows keeps them in its locale tables, not in the
// registry. Texts are 8-bit ISO-8859-1; a character outside it becomes "?".
// Only the user's default locale exists; every LCID gives the same answers. Thread-safe.
#pragma once

#include "win32/types.h"

namespace orva::win32 {

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

inline constexpr LCTYPE LOCALE_SDECIMAL = 0x000E;
inline constexpr LCTYPE LOCALE_STHOUSAND = 0x000F;
inline constexpr LCTYPE LOCALE_SDATE = 0x001D;
inline constexpr LCTYPE LOCALE_STIME = 0x001E;
inline constexpr LCTYPE LOCALE_SSHORTDATE = 0x001F;
inline constexpr LCTYPE LOCALE_SLONGDATE = 0x0020;
inline constexpr LCTYPE LOCALE_ITIME = 0x0023;
inline constexpr LCTYPE LOCALE_ITLZERO = 0x0025;
inline constexpr LCTYPE LOCALE_S1159 = 0x0028;
inline constexpr LCTYPE LOCALE_S2359 = 0x0029;
inline constexpr LCTYPE LOCALE_SDAYNAME1 = 0x002A;        // Monday; ...7 is Sunday
inline constexpr LCTYPE LOCALE_SABBREVDAYNAME1 = 0x0031;  // Monday; ...7 is Sunday
inline constexpr LCTYPE LOCALE_SMONTHNAME1 = 0x0038;      // January; ...12 is December
inline constexpr LCTYPE LOCALE_SABBREVMONTHNAME1 = 0x0044;
inline constexpr LCTYPE LOCALE_STIMEFORMAT = 0x1003;
inline constexpr LCTYPE LOCALE_ITIMEMARKPOSN = 0x1005;

LCID GetUserDefaultLCID();
LCID GetThreadLocale();

// Copies the setting and its NUL into lpLCData and returns the characters copied, NUL included;
// with cchData 0 returns the size needed. 0 on failure, with the last error
// ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_FLAGS (a setting this layer does not know).
int GetLocaleInfo(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData);

}  // namespace orva::win32
