// FormatMessage: message tables (MESSAGE_RESOURCE_DATA), the system's texts, inserts and line
// widths; LocalAlloc and LocalFree for the buffers it allocates.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/win32_error_text.h"
#include "win32/resource.h"
#include "win32/resource_tree.h"
#include "win32/utf16_text.h"

namespace orva::win32 {
namespace {

using resource_detail::Le16;
using resource_detail::Le32;

constexpr UINT LMEM_MOVEABLE = 0x0002;
constexpr std::size_t kBlockSize = 12;   // MESSAGE_RESOURCE_BLOCK
constexpr std::size_t kEntryHeader = 4;  // MESSAGE_RESOURCE_ENTRY's Length and Flags
constexpr int kMaxInsert = 99;

// The text of an entry, as 8-bit text up to its NUL.
std::string EntryText(const std::uint8_t* text, std::size_t bytes, WORD flags) {
  if (flags == MESSAGE_RESOURCE_UNICODE) {
    std::u16string wide;
    for (std::size_t i = 0; i + 2 <= bytes; i += 2) {
      char16_t c = Le16(text + i);
      if (c == 0) break;
      wide += c;
    }
    return AnsiFromUtf16(wide);
  }
  std::string_view narrow(reinterpret_cast<const char*>(text),
                          strnlen(reinterpret_cast<const char*>(text), bytes));
  return flags == MESSAGE_RESOURCE_UTF8 ? AnsiFromUtf8(narrow) : std::string(narrow);
}

// The message id's text in a message table resource; none when the table lacks it.
std::optional<std::string> TableMessage(std::span<const std::uint8_t> table, DWORD id) {
  if (table.size() < 4) return std::nullopt;
  std::uint64_t blocks = Le32(table.data());
  if (4 + blocks * kBlockSize > table.size()) return std::nullopt;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    const std::uint8_t* block = table.data() + 4 + i * kBlockSize;
    DWORD low = Le32(block), high = Le32(block + 4);
    if (id < low || id > high) continue;
    std::uint64_t at = Le32(block + 8);
    for (DWORD skip = id - low;; --skip) {
      if (at + kEntryHeader > table.size()) return std::nullopt;
      std::size_t length = Le16(table.data() + at);
      if (length < kEntryHeader || at + length > table.size()) return std::nullopt;
      if (skip == 0)
        return EntryText(table.data() + at + kEntryHeader, length - kEntryHeader,
                         Le16(table.data() + at + 2));
      at += length;
    }
  }
  return std::nullopt;
}

// The message from a module's table, or the error FormatMessage reports.
DWORD ModuleMessage(const void* module, DWORD id, DWORD language, std::string& text) {
  DWORD error = ERROR_SUCCESS;
  const resource_detail::ResourceTree* tree = resource_detail::ModuleTree(module, error);
  if (!tree) return error == ERROR_RESOURCE_DATA_NOT_FOUND ? ERROR_RESOURCE_TYPE_NOT_FOUND : error;
  std::optional<WORD> wanted;
  if (language != 0) wanted = static_cast<WORD>(language);
  std::uint32_t entry = 0;
  error = resource_detail::FindEntry(*tree, RT_MESSAGETABLE, MAKEINTRESOURCE(1), wanted, entry);
  if (error == ERROR_RESOURCE_NAME_NOT_FOUND) error = ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (error != ERROR_SUCCESS) return error;
  auto data = resource_detail::EntryData(*tree, entry);
  auto message = data ? TableMessage(*data, id) : std::nullopt;
  if (!message) return ERROR_MR_MID_NOT_FOUND;
  text = std::move(*message);
  return ERROR_SUCCESS;
}

// The system's texts are US English only.
DWORD SystemMessage(DWORD id, DWORD language, std::string& text) {
  if (language != 0 && language != MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) &&
      PRIMARYLANGID(static_cast<WORD>(language)) != LANG_NEUTRAL)
    return ERROR_RESOURCE_LANG_NOT_FOUND;
  const char* found = common::SystemMessageText(id);
  if (!found) return ERROR_MR_MID_NOT_FOUND;
  text = std::string(found) + "\r\n";
  return ERROR_SUCCESS;
}

// "%1!-10s!": a printf format for an "s" conversion; any other conversion gets the text as it is.
std::string FormattedInsert(const char* argument, std::string_view format) {
  std::string spec = "%";
  for (char c : format) {
    if (c == 'h' || c == 'l' || c == 'w' || c == 'L' || c == 'I') continue;  // size modifiers
    if (c == '*') return argument;  // widths from further arguments: not with text arguments
    spec += c;
  }
  if (spec.size() < 2 || (spec.back() != 's' && spec.back() != 'S') ||
      spec.find_first_not_of("%-+ #0123456789.", 0) != spec.size() - 1)
    return argument;
  spec.back() = 's';
  int length = std::snprintf(nullptr, 0, spec.c_str(), argument);
  if (length < 0) return argument;
  std::string out(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), argument);
  out.pop_back();
  return out;
}

// A piece of output: text, or a line break that %n asked for (kept whatever the width).
struct Expanded {
  std::string text;
  std::vector<std::size_t> hard_breaks;  // positions in text where a %n break starts
};

DWORD Expand(std::string_view message, DWORD flags, const char* const* arguments, Expanded& out) {
  const bool inserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0;
  const bool reflow = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (reflow && (c == '\r' || c == '\n')) {
      // A line break of the text itself is a blank when the caller sets the width.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out.text += ' ';
      continue;
    }
    if (c != '%' || !inserts) {
      out.text += c;
      continue;
    }
    if (++i >= message.size()) break;
    c = message[i];
    if (c >= '1' && c <= '9') {
      int number = c - '0';
      if (i + 1 < message.size() && message[i + 1] >= '0' && message[i + 1] <= '9')
        number = number * 10 + (message[++i] - '0');
      std::string_view format;
      if (i + 1 < message.size() && message[i + 1] == '!') {
        std::size_t close = message.find('!', i + 2);
        if (close == std::string_view::npos) return ERROR_INVALID_PARAMETER;
        format = message.substr(i + 2, close - i - 2);
        i = close;
      }
      if (!arguments || number > kMaxInsert || !arguments[number - 1])
        return ERROR_INVALID_PARAMETER;
      out.text += format.empty() ? std::string(arguments[number - 1])
                                 : FormattedInsert(arguments[number - 1], format);
    } else if (c == '0') {
      break;  // the end, without the message's final line break
    } else if (c == 'n') {
      out.hard_breaks.push_back(out.text.size());
      out.text += "\r\n";
    } else if (c == 'r') {
      out.text += '\r';
    } else if (c == 't') {
      out.text += '\t';
    } else {
      out.text += c;  // %% %. %! "% " and any other character stand for themselves
    }
  }
  return ERROR_SUCCESS;
}

// Lines longer than width break at their last blank within it (or at width when there is none).
std::string Wrap(const Expanded& expanded, std::size_t width) {
  std::string out;
  std::size_t start = 0;
  auto wrap_line = [&](std::string_view line) {
    while (line.size() > width) {
      std::size_t blank = line.rfind(' ', width);
      std::size_t cut = blank == std::string_view::npos || blank == 0 ? width : blank;
      out.append(line.substr(0, cut));
      out += "\r\n";
      line.remove_prefix(cut == blank ? cut + 1 : cut);
    }
    out.append(line);
  };
  for (std::size_t at : expanded.hard_breaks) {
    wrap_line(std::string_view(expanded.text).substr(start, at - start));
    out += "\r\n";
    start = at + 2;
  }
  wrap_line(std::string_view(expanded.text).substr(start));
  return out;
}

}  // namespace

DWORD FormatMessage(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                    LPSTR lpBuffer, DWORD nSize, const char* const* Arguments) {
  const bool from_string = dwFlags & FORMAT_MESSAGE_FROM_STRING;
  const bool from_module = dwFlags & FORMAT_MESSAGE_FROM_HMODULE;
  const bool from_system = dwFlags & FORMAT_MESSAGE_FROM_SYSTEM;
  if (!lpBuffer || (from_string && (from_module || from_system)) ||
      !(from_string || from_module || from_system) || (from_string && !lpSource)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  std::string message;
  DWORD error = ERROR_SUCCESS;
  if (from_string) {
    message = static_cast<const char*>(lpSource);
  } else {
    error = from_module ? ModuleMessage(lpSource, dwMessageId, dwLanguageId, message)
                        : ERROR_MR_MID_NOT_FOUND;
    // The system's texts answer what the module does not have.
    if (error != ERROR_SUCCESS && error != ERROR_INVALID_HANDLE && from_system) {
      error = SystemMessage(dwMessageId, dwLanguageId, message);
    }
  }
  Expanded expanded;
  if (error == ERROR_SUCCESS) error = Expand(message, dwFlags, Arguments, expanded);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  DWORD width = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  std::string text =
      width == 0 || width == FORMAT_MESSAGE_MAX_WIDTH_MASK ? expanded.text : Wrap(expanded, width);

  char* target = lpBuffer;
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    target =
        static_cast<char*>(LocalAlloc(LMEM_FIXED, std::max<std::size_t>(nSize, text.size() + 1)));
    if (!target) return 0;
    *reinterpret_cast<char**>(lpBuffer) = target;
  } else if (text.size() + 1 > nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

HLOCAL LocalAlloc(UINT uFlags, std::size_t uBytes) {
  if (uFlags & LMEM_MOVEABLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // malloc(0) may give null; Windows gives a valid block.
  void* memory = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, std::max<std::size_t>(uBytes, 1))
                                          : std::malloc(std::max<std::size_t>(uBytes, 1));
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

}  // namespace orva::win32
