/*
 * Answers Windows regional-setting queries on a POSIX system. A known setting is looked for first
 * in the current user's registry values and, when none is there, in the POSIX locale, whose
 * strftime formats are rewritten as Windows pictures; the separators and the clock, leading-zero
 * and marker-position answers are derived from those pictures. The registry is read again for each
 * request, while the POSIX locale is built at its first use and then shared unchanged. The
 * caller's buffer is written only once the complete text is known to fit.
 */
#include "win32/locale.h"

#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "win32/registry.h"

namespace orva::win32 {
namespace {

constexpr const char* kInternationalKey = "Control Panel\\International";

// The registry value that overrides each setting.
struct RegistryName {
  LCTYPE type;
  const char* value;
};
// A row here also makes IsKnown accept the setting, so it needs a case in FromPosix too; without
// one, a value absent from the registry would come back as an empty string.
constexpr RegistryName kRegistryNames[] = {
    {LOCALE_SDECIMAL, "sDecimal"},
    {LOCALE_STHOUSAND, "sThousand"},
    {LOCALE_SDATE, "sDate"},
    {LOCALE_STIME, "sTime"},
    {LOCALE_SSHORTDATE, "sShortDate"},
    {LOCALE_SLONGDATE, "sLongDate"},
    {LOCALE_ITIME, "iTime"},
    {LOCALE_ITLZERO, "iTLZero"},
    {LOCALE_S1159, "s1159"},
    {LOCALE_S2359, "s2359"},
    {LOCALE_STIMEFORMAT, "sTimeFormat"},
    {LOCALE_ITIMEMARKPOSN, "iTimePrefix"},
};

// Returns nothing, which sends the caller to the POSIX locale, when the type has no row in the
// table (day and month names), the key or value is absent, or the value is not a string. A string
// that is present but empty still counts as an answer.
std::optional<std::string> FromRegistry(LCTYPE type) {
  const char* name = nullptr;
  for (const auto& entry : kRegistryNames) {
    if (entry.type == type) name = entry.value;
  }
  if (!name) return std::nullopt;
  HKEY key;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kInternationalKey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  DWORD type_found = 0;
  DWORD size = 0;
  if (RegQueryValueEx(key, name, nullptr, &type_found, nullptr, &size) == ERROR_SUCCESS &&
      (type_found == REG_SZ || type_found == REG_EXPAND_SZ)) {
    std::string data(size, '\0');
    if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(data.data()),
                        &size) == ERROR_SUCCESS) {
      // The stored size normally counts the terminating NUL, which must not become part of the
      // text: "/" stored as two bytes becomes a string of one.
      data.resize(std::strlen(data.c_str()));
      result = data;
    }
  }
  RegCloseKey(key);
  return result;
}

// The process's POSIX locale, made once from the environment; the C locale when the named one is
// not installed.
class PosixLocale {
 public:
  static const PosixLocale& Instance() {
    static PosixLocale locale;
    return locale;
  }
  ~PosixLocale() {
    if (handle_) freelocale(handle_);
  }

  std::string Item(nl_item item) const { return ToLatin1(nl_langinfo_l(item, handle_)); }

 private:
  PosixLocale() {
    // The handle is separate from the global locale, which setlocale callers elsewhere can change
    // without affecting the answers here.
    handle_ = newlocale(LC_ALL_MASK, "", nullptr);
    if (!handle_) handle_ = newlocale(LC_ALL_MASK, "C", nullptr);
    utf8_ = std::strcmp(nl_langinfo_l(CODESET, handle_), "UTF-8") == 0;
  }

  // Texts are 8-bit ISO-8859-1 here; a UTF-8 locale's names are converted, and what has no
  // ISO-8859-1 form becomes "?".
  std::string ToLatin1(const char* text) const {
    std::string in = text ? text : "";
    if (!utf8_) return in;
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
      auto c = static_cast<unsigned char>(in[i]);
      unsigned code;
      std::size_t length;
      if (c < 0x80) {
        code = c, length = 1;
      } else if ((c & 0xE0) == 0xC0 && i + 1 < in.size()) {
        // The two bytes carry 5 and 6 bits: C3 A9 gives E9 hex, an ISO-8859-1 character, while C5
        // 82 gives 142 hex and becomes "?".
        code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu), length = 2;
      } else {
        // 0x100 marks a character without an ISO-8859-1 form. A three- or four-byte sequence is
        // skipped whole and gives one "?"; a stray or cut-off byte counts as length one.
        code = 0x100, length = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      }
      out.push_back(code < 0x100 ? static_cast<char>(code) : '?');
      i += length;
    }
    return out;
  }

  locale_t handle_ = nullptr;
  bool utf8_ = false;
};

// strftime directives and their Windows picture equivalents.
struct Directive {
  char letter;
  const char* windows;
};
constexpr Directive kDirectives[] = {
    {'d', "dd"},       {'e', "d"},          {'m', "MM"},          {'y', "yy"},  {'Y', "yyyy"},
    {'b', "MMM"},      {'h', "MMM"},        {'B', "MMMM"},        {'a', "ddd"}, {'A', "dddd"},
    {'D', "MM/dd/yy"}, {'F', "yyyy-MM-dd"}, {'H', "HH"},          {'k', "H"},   {'I', "hh"},
    {'l', "h"},        {'M', "mm"},         {'S', "ss"},          {'p', "tt"},  {'P', "tt"},
    {'T', "HH:mm:ss"}, {'R', "HH:mm"},      {'r', "hh:mm:ss tt"},
};

// A strftime format in the Windows notation; letters outside directives are quoted.
std::string ToWindowsPicture(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char letter = format[++i];
      if (letter == 'E' || letter == 'O') {  // alternative-representation modifiers
        if (i + 1 >= format.size()) break;
        letter = format[++i];
      }
      // A directive missing from the table adds nothing. "%d.%m.%Y" becomes "dd.MM.yyyy".
      for (const auto& d : kDirectives) {
        if (d.letter == letter) out += d.windows;
      }
      continue;
    }
    // Unquoted, a literal letter would be read as a field. "%H h" becomes "HH 'h'", which
    // TimeFields can tell from a 12-hour picture.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += '\'';
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  return out;
}

// The first character between two fields of a picture: the separator it uses.
std::string FirstSeparator(std::string_view picture, std::string_view fallback) {
  for (char c : picture) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'')) return std::string(1, c);
  }
  return std::string(fallback);
}

// Where the time format contains %r, the whole of it is replaced by the locale's own 12-hour
// format, so that the field order and separators are the locale's and not the fixed ones in the
// directive table.
std::string TimeFormat12or24() {
  const auto& posix = PosixLocale::Instance();
  std::string format = posix.Item(T_FMT);
  if (format.find("%r") != std::string::npos) format = posix.Item(T_FMT_AMPM);
  return format;
}

// The time picture without its quoted texts, for telling which fields it has.
std::string TimeFields() {
  std::string picture = ToWindowsPicture(TimeFormat12or24());
  std::string fields;
  bool quoted = false;
  for (char c : picture) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted) {
      fields += c;
    }
  }
  return fields;
}

std::string FromPosix(LCTYPE type) {
  const auto& posix = PosixLocale::Instance();
  if (type >= LOCALE_SDAYNAME1 && type < LOCALE_SDAYNAME1 + 7) {
    // The Windows list starts on Monday, the POSIX one on Sunday. Monday has offset 0 and (0 + 1)
    // % 7 = 1, the item after DAY_1; Sunday has offset 6 and wraps to 0, DAY_1 itself.
    return posix.Item(DAY_1 + static_cast<int>((type - LOCALE_SDAYNAME1 + 1) % 7));
  }
  if (type >= LOCALE_SABBREVDAYNAME1 && type < LOCALE_SABBREVDAYNAME1 + 7) {
    return posix.Item(ABDAY_1 + static_cast<int>((type - LOCALE_SABBREVDAYNAME1 + 1) % 7));
  }
  if (type >= LOCALE_SMONTHNAME1 && type < LOCALE_SMONTHNAME1 + 12) {
    return posix.Item(MON_1 + static_cast<int>(type - LOCALE_SMONTHNAME1));
  }
  if (type >= LOCALE_SABBREVMONTHNAME1 && type < LOCALE_SABBREVMONTHNAME1 + 12) {
    return posix.Item(ABMON_1 + static_cast<int>(type - LOCALE_SABBREVMONTHNAME1));
  }
  switch (type) {
    case LOCALE_SDECIMAL: {
      std::string radix = posix.Item(RADIXCHAR);
      return radix.empty() ? "." : radix;
    }
    case LOCALE_STHOUSAND: {
      std::string sep = posix.Item(THOUSEP);
      return sep.empty() ? "," : sep;
    }
    case LOCALE_SSHORTDATE:
      return ToWindowsPicture(posix.Item(D_FMT));
    case LOCALE_SLONGDATE: {
      // POSIX has no long date; build one in the order of the short date's fields.
      std::string shortdate = ToWindowsPicture(posix.Item(D_FMT));
      // A missing field gives npos, the largest value, and so counts as last. "MM/dd/yy" has month
      // 0, day 3 and year 6 and takes the last form below.
      auto day = shortdate.find('d'), month = shortdate.find('M'), year = shortdate.find('y');
      if (year < day && year < month) return "yyyy MMMM d, dddd";
      if (day < month) return "dddd, d MMMM yyyy";
      return "dddd, MMMM d, yyyy";
    }
    case LOCALE_SDATE:
      return FirstSeparator(ToWindowsPicture(posix.Item(D_FMT)), "/");
    case LOCALE_STIME:
      return FirstSeparator(ToWindowsPicture(TimeFormat12or24()), ":");
    case LOCALE_STIMEFORMAT:
      return ToWindowsPicture(TimeFormat12or24());
    case LOCALE_ITIME:
      // "0" is the 12-hour clock. The search is case-sensitive, and among the directives only the
      // 12-hour ones produce a lower-case h.
      return TimeFields().find('h') != std::string::npos ? "0" : "1";
    case LOCALE_ITLZERO: {
      std::string fields = TimeFields();
      return fields.find("hh") != std::string::npos || fields.find("HH") != std::string::npos ? "1"
                                                                                              : "0";
    }
    case LOCALE_ITIMEMARKPOSN: {
      std::string fields = TimeFields();
      auto marker = fields.find("tt");
      // "hh:mm:ss tt" has its marker at 9 and its hour at 0, giving "0"; "tt hh:mm" has them at 0
      // and 3, giving "1".
      return marker != std::string::npos && marker < fields.find_first_of("hH") ? "1" : "0";
    }
    case LOCALE_S1159:
      return posix.Item(AM_STR);
    case LOCALE_S2359:
      return posix.Item(PM_STR);
    default:
      break;
  }
  return {};
}

bool IsKnown(LCTYPE type) {
  for (const auto& entry : kRegistryNames) {
    if (entry.type == type) return true;
  }
  // The four name ranges follow one another without a gap, from 0x2A to 0x4F, so one comparison
  // covers them all.
  return (type >= LOCALE_SDAYNAME1 && type < LOCALE_SABBREVMONTHNAME1 + 12);
}

}  // namespace

LCID GetUserDefaultLCID() { return LOCALE_USER_DEFAULT; }

LCID GetThreadLocale() { return LOCALE_USER_DEFAULT; }

int GetLocaleInfo(LCID, LCTYPE LCType, LPSTR lpLCData, int cchData) {
  if (!IsKnown(LCType) || cchData < 0) {
    SetLastError(cchData < 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FLAGS);
    return 0;
  }
  std::string value;
  if (auto registry = FromRegistry(LCType)) {
    value = *registry;
  } else {
    value = FromPosix(LCType);
  }
  int needed = static_cast<int>(value.size()) + 1;
  // A size query does not look at the buffer, which may be null. A one-character separator needs
  // 2.
  if (cchData == 0) return needed;
  if (!lpLCData || cchData < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpLCData, value.c_str(), value.size() + 1);
  return needed;
}

}  // namespace orva::win32
