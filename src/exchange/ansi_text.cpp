/*
 * Turns UTF-8 text into single-byte text in Windows-1252 or ISO-8859-1. ToAnsiCodePage decodes one
 * code point at a time with NextCodePoint, copies it when both code pages agree on it, looks it up
 * in the Windows-1252 table when that page is wanted, and otherwise writes BestFit's ASCII form.
 * Without a code page from the caller it asks MachineAnsiCodePage, which reads the registry anew
 * on each call.
 */
#include "exchange/ansi_text.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "win32/registry.h"

namespace orva::exchange {
namespace {

constexpr const char* kCodePageKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";

// Windows-1252's characters in 0x80..0x9F; 0 where the byte has none.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Best-fit forms for characters neither code page has (or ISO-8859-1 lacks).
const char* BestFit(char32_t c) {
  switch (c) {
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x201B:
    case 0x2032:
    case 0x2035:
      return "'";
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x201F:
    case 0x2033:
    case 0x2036:
      return "\"";
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2015:
    case 0x2212:
      return "-";
    case 0x2026:
      return "...";
    case 0x2039:
      return "<";
    case 0x203A:
      return ">";
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
      return " ";
    case 0x02C6:
      return "^";
    case 0x02DC:
      return "~";
    default:
      return "?";
  }
}

// The next code point of text at pos, advancing pos; U+FFFD for a malformed sequence.
char32_t NextCodePoint(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(pos++);
  if (first < 0x80) return first;
  int more = first >= 0xF0 && first < 0xF5 ? 3 : first >= 0xE0 ? 2 : first >= 0xC2 ? 1 : -1;
  if (first >= 0xF5 || more < 0) return 0xFFFD;
  // The mask keeps the lead byte's own bits: 0x1F, 0x0F or 0x07 for one, two or three more bytes.
  // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
  char32_t c = first & (0x3F >> more);
  for (int i = 0; i < more; ++i) {
    // The byte that breaks a sequence is not consumed, so it is decoded on its own next: E2 82 41
    // gives U+FFFD and then "A".
    if (pos >= text.size() || (byte(pos) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(pos++) & 0x3F);
  }
  // The smallest value each length may carry, by the number of further bytes. E0 80 80 decodes to
  // 0, below the 0x800 that three bytes need, and is malformed.
  constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  return c;
}

}  // namespace

AnsiCodePage MachineAnsiCodePage() {
  using namespace win32;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCodePageKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return AnsiCodePage::kIso8859_1;
  char data[32] = {};
  DWORD type = 0;
  // One byte less than the buffer, so a zero always follows the data: a registry string may be
  // stored without its terminator. A longer value fails the query and gives ISO-8859-1.
  DWORD size = sizeof data - 1;
  LONG rc = RegQueryValueEx(key, "ACP", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
    return AnsiCodePage::kIso8859_1;
  return std::string(data, strnlen(data, size)) == "1252" ? AnsiCodePage::kWindows1252
                                                          : AnsiCodePage::kIso8859_1;
}

std::string ToAnsiCodePage(std::string_view utf8, AnsiCodePage code_page) {
  std::string out;
  out.reserve(utf8.size());
  bool windows = code_page == AnsiCodePage::kWindows1252;
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t c = NextCodePoint(utf8, pos);
    // The two code pages share these characters, and their byte is the code point itself.
    // U+0080..U+009F is not among them and ends as "?".
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    if (windows) {
      int found = -1;
      // The index is the offset from 0x80: U+2026 is found at 5 and becomes byte 0x85, where
      // ISO-8859-1 gets "...". The table's zeros match nothing, as c is at least 0x80 here.
      for (int i = 0; i < 32; ++i)
        if (kWindows1252High[i] == c) found = i;
      if (found >= 0) {
        out += static_cast<char>(0x80 + found);
        continue;
      }
    }
    out += BestFit(c);
  }
  return out;
}

std::string ToAnsiCodePage(std::string_view utf8) {
  return ToAnsiCodePage(utf8, MachineAnsiCodePage());
}

}  // namespace orva::exchange
