/*
 * Turns the bytes of a .reg file into a RegFile and back. Reading goes through Decode, which
 * brings the text to one byte per character, and then through Parser, which splits it into lines
 * and walks them with one shared index; the first mistake ends the read with a RegFileSyntaxError
 * that carries its line. Writing goes from FormatRegFile to AppendValue, which chooses quoted
 * text, dword or hex by a value's type and bytes, so that reading the result gives the same type
 * and data.
 */
#include "admin/reg_file.h"

#include <fmt/format.h>

#include <optional>

#include "admin/reg_key_name.h"
#include "admin/reg_value_text.h"
#include "common/ascii_case.h"

namespace orva::admin {
namespace {

using win32::BYTE;
using win32::DWORD;

// Only kUtf16 matters after decoding, when Value converts the hex bytes of string types; the
// parser treats the other two alike.
enum class Encoding { kEightBit, kUtf8, kUtf16 };

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16Bom = "\xFF\xFE";
constexpr std::size_t kDwordDigits = 8;
constexpr std::size_t kWrapColumn = 77;  // a wrapped line with its "\" stays under 80 columns

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// Part of a line for a message: long or binary junk would only hide the reason.
std::string Excerpt(std::string_view s) {
  constexpr std::size_t kMax = 40;
  std::string text;
  // The cut comes before the escaping, so 40 bytes can grow to 160 characters. A tab comes out as
  // \x09, while bytes from 0x80 up stay as they are.
  for (char c : s.substr(0, kMax)) {
    auto u = static_cast<unsigned char>(c);
    text += u < 0x20 || u == 0x7f ? fmt::format("\\x{:02x}", u) : std::string(1, c);
  }
  if (s.size() > kMax) text += "...";
  return text;
}

std::string NotLatin1(std::uint32_t code_point) {
  return fmt::format(
      "character U+{:04X} is not in ISO-8859-1, the 8-bit text the registry stores (U+0000 to "
      "U+00FF)",
      code_point);
}

// The 8-bit text of UTF-16LE units; first_line is the line they begin on, for messages.
std::string Utf16ToLatin1(std::string_view bytes, int first_line) {
  std::string text;
  int line = first_line;
  std::size_t i = 0;
  // Stops before an odd last byte, which the check after the loop reports; bytes[i + 1] would lie
  // past the end there.
  for (; i + 1 < bytes.size(); i += 2) {
    std::uint32_t unit = static_cast<BYTE>(bytes[i]) |
                         static_cast<std::uint32_t>(static_cast<BYTE>(bytes[i + 1])) << 8;
    if (unit > 0xFF) {
      std::uint32_t code_point = unit;
      // A surrogate pair is combined only for the message: D83D DE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = U+1F600. A lone surrogate is reported under its own number.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
        std::uint32_t low = static_cast<BYTE>(bytes[i + 2]) |
                            static_cast<std::uint32_t>(static_cast<BYTE>(bytes[i + 3])) << 8;
        if (low >= 0xDC00 && low < 0xE000)
          code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      throw RegFileSyntaxError(line, NotLatin1(code_point));
    }
    text += static_cast<char>(unit);
    if (unit == '\n') ++line;
  }
  if (i < bytes.size())
    throw RegFileSyntaxError(line, "the UTF-16 text ends in the middle of a character");
  return text;
}

// Each character must fit into one byte of the result: C3 A9 gives 3 << 6 | 0x29 = 0xE9 and is
// kept, while E2 82 AC gives U+20AC and is refused.
std::string Utf8ToLatin1(std::string_view bytes) {
  std::string text;
  int line = 1;
  for (std::size_t i = 0; i < bytes.size();) {
    auto lead = static_cast<BYTE>(bytes[i]);
    // Length 0 marks a byte that cannot start a character, such as a stray continuation byte;
    // valid is then false and code_point goes unused.
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    std::uint32_t code_point = length == 1   ? lead
                               : length == 2 ? lead & 0x1F
                               : length == 3 ? lead & 0x0F
                                             : lead & 0x07;
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<BYTE>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code_point = code_point << 6 | (next & 0x3F);
    }
    if (!valid)
      throw RegFileSyntaxError(line,
                               "the text is not valid UTF-8, as its byte order mark says it is");
    if (code_point > 0xFF) throw RegFileSyntaxError(line, NotLatin1(code_point));
    text += static_cast<char>(code_point);
    if (code_point == '\n') ++line;
    i += length;
  }
  return text;
}

struct DecodedText {
  std::string text;
  Encoding encoding;
};

// Without a byte order mark the bytes pass through unchanged. UTF-16 text that lacks its mark
// therefore fails later, at the header check in Parse.
DecodedText Decode(std::string_view bytes) {
  if (bytes.starts_with(kUtf16Bom))
    return {Utf16ToLatin1(bytes.substr(kUtf16Bom.size()), 1), Encoding::kUtf16};
  if (bytes.starts_with(kUtf8Bom))
    return {Utf8ToLatin1(bytes.substr(kUtf8Bom.size())), Encoding::kUtf8};
  return {std::string(bytes), Encoding::kEightBit};
}

bool IsStringType(DWORD type) {
  return type == win32::REG_SZ || type == win32::REG_EXPAND_SZ || type == win32::REG_MULTI_SZ;
}

// Keeps views into the text it is given, so that text must outlive the parser; ParseRegFile holds
// it in a local. index_ is shared by the methods: HexBytes moves it over continuation lines, and
// Parse then goes on behind the last of them.
class Parser {
 public:
  Parser(std::string_view text, Encoding encoding) : encoding_(encoding) {
    // An empty file still gives one empty line, so Parse can read lines_[0]. "a\r\nb\n" gives "a"
    // and "b": the CR before an LF is dropped, and a final line end adds no further line.
    while (!text.empty() || lines_.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }

  RegFile Parse() {
    std::string_view header = TrimRight(lines_[0]);
    // Both headers lead to the same parsing; whether hex strings are UTF-16 depends on the byte
    // order mark alone.
    if (header != kRegFileHeader && header != kRegFileHeader4) {
      Fail(fmt::format("the first line must be \"{}\" or \"{}\", not \"{}\"", kRegFileHeader,
                       kRegFileHeader4, Excerpt(header)));
    }
    RegFile file;
    for (index_ = 1; index_ < lines_.size(); ++index_) {
      std::string_view line = TrimLeft(lines_[index_]);
      if (line.empty() || line.front() == ';') continue;
      if (line.front() == '[') {
        file.sections.push_back(Section(TrimRight(line)));
      } else if (line.front() == '@' || line.front() == '"') {
        // A value belongs to the last section read, so one must exist before back() is used.
        if (file.sections.empty()) Fail("a value stands before the first [key] section");
        if (file.sections.back().remove) {
          Fail(fmt::format("a value stands in section [-{}], which deletes its key",
                           file.sections.back().key));
        }
        file.sections.back().values.push_back(Value(line));
      } else {
        Fail(fmt::format("\"{}\" is not a [key] section, a value or a ; comment", Excerpt(line)));
      }
    }
    return file;
  }

 private:
  // index_ counts from 0, the reported line from 1. For bad hex data this is the continuation line
  // at fault, not the line where the value began.
  [[noreturn]] void Fail(const std::string& reason) const {
    throw RegFileSyntaxError(static_cast<int>(index_ + 1), reason);
  }

  // Expects a line that starts with [ and has no blanks at its end. Only the last character is
  // tested for ], so a ] further in is passed on as part of the name.
  RegFileSection Section(std::string_view line) {
    if (line.back() != ']') Fail(fmt::format("section \"{}\" has no closing ]", Excerpt(line)));
    std::string_view name = line.substr(1, line.size() - 2);
    RegFileSection section;
    section.line = static_cast<int>(index_ + 1);
    if (!name.empty() && name.front() == '-') {
      section.remove = true;
      name.remove_prefix(1);
    }
    if (name.empty()) Fail("a section names no key");
    // The handler takes the std::invalid_argument of ParseKeyName. Fail throws a
    // RegFileSyntaxError, which is a runtime_error, so the root key message raised inside the try
    // passes it untouched.
    try {
      KeyName key = ParseKeyName(name, RootSpelling::kLongOnly);
      if (section.remove && key.path.empty())
        Fail(fmt::format("[-{}] would delete a root key", name));
      section.key = key.FullName();
    } catch (const std::invalid_argument& e) {
      Fail(fmt::format("key {}", e.what()));
    }
    return section;
  }

  // A quoted string at the front of s, with \\ and \" unescaped; s is left after its closing quote.
  std::string Quoted(std::string_view& s, std::string_view what) {
    std::string text;
    // Starts behind the opening quote, which the caller has already seen. From "a\"b"=- the text
    // is a"b and s is left as =-. A backslash at the very end leaves the loop and is reported as a
    // missing closing quote.
    for (std::size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        s.remove_prefix(i + 1);
        return text;
      }
      if (c == '\\') {
        if (i + 1 == s.size()) break;
        char escaped = s[++i];
        if (escaped != '\\' && escaped != '"') {
          Fail(fmt::format("{} has the escape \\{}; only \\\\ and \\\" are known", what,
                           Excerpt(std::string_view(&escaped, 1))));
        }
        c = escaped;
      }
      text += c;
    }
    Fail(fmt::format("{} has no closing quote", what));
  }

  RegFileValue Value(std::string_view s) {
    RegFileValue entry;
    // Taken before the data is read, because HexBytes may move index_ to a later line.
    entry.line = static_cast<int>(index_ + 1);
    // @ leaves the name empty, and so does a quoted empty name: both mean the key's default value,
    // which AppendValue writes as @.
    if (s.front() == '@') {
      s.remove_prefix(1);
    } else {
      entry.value.name = Quoted(s, "the value name");
      // The hive's calls take a value name up to its NUL: the rest would be lost.
      if (entry.value.name.find('\0') != std::string::npos)
        Fail("the value name has a NUL character, which the registry cannot hold");
    }
    std::string label = "value " + ValueLabel(entry.value.name);
    s = TrimLeft(s);
    if (s.empty() || s.front() != '=') Fail(fmt::format("{}: = must follow the name", label));
    s = Trim(s.substr(1));

    RegValue& value = entry.value;
    if (!s.empty() && s.front() == '"') {
      std::string text = Quoted(s, label);
      if (!Trim(s).empty())
        Fail(fmt::format("{}: \"{}\" follows the closing quote", label, Excerpt(Trim(s))));
      value.type = win32::REG_SZ;
      value.data.assign(text.begin(), text.end());
      // The stored data includes the NUL: "ab" becomes 61 62 00. IsPlainString looks for this same
      // ending when a value is written.
      value.data.push_back(0);
    } else if (s == "-") {
      entry.remove = true;
    } else if (common::StartsWithNoCase(s, "dword:")) {
      value.type = win32::REG_DWORD;
      value.data = Dword(label, s.substr(6));
    } else if (common::StartsWithNoCase(s, "hex")) {
      s.remove_prefix(3);
      value.type = win32::REG_BINARY;
      // Plain hex: keeps REG_BINARY. HexType cuts s down to what follows the ), so the check for
      // the colon serves both forms.
      if (!s.empty() && s.front() == '(') value.type = HexType(label, s);
      if (s.empty() || s.front() != ':')
        Fail(fmt::format("{}: hex data needs a : after hex or hex(TYPE)", label));
      value.data = HexBytes(label, s.substr(1));
      if (encoding_ == Encoding::kUtf16 && IsStringType(value.type)) {
        // regedit's UTF-16 files hold string data in UTF-16 too.
        std::string_view units(reinterpret_cast<const char*>(value.data.data()), value.data.size());
        // The NUL is converted with the rest: 41 00 00 00 becomes 41 00. An odd number of bytes is
        // an error here.
        std::string text = Utf16ToLatin1(units, entry.line);
        value.data.assign(text.begin(), text.end());
      }
    } else {
      Fail(fmt::format("{}: \"{}\" is no data; expected \"text\", dword:, hex:, hex(TYPE): or -",
                       label, Excerpt(s)));
    }
    return entry;
  }

  // Fewer than eight digits count as a number with zeros on the left. The bytes are stored lowest
  // first: 12345678 gives 78 56 34 12, and a gives 0a 00 00 00.
  std::vector<BYTE> Dword(const std::string& label, std::string_view digits) {
    if (digits.empty()) Fail(fmt::format("{}: dword: has no hex digits", label));
    if (digits.size() > kDwordDigits) {
      Fail(fmt::format("{}: dword:{} has more than {} hex digits", label, Excerpt(digits),
                       kDwordDigits));
    }
    std::uint32_t number = 0;
    for (char c : digits) {
      int d = HexDigitValue(c);
      if (d < 0) Fail(fmt::format("{}: dword:{} is not hexadecimal", label, Excerpt(digits)));
      number = number << 4 | static_cast<std::uint32_t>(d);
    }
    return {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
            static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
  }

  // The TYPE of hex(TYPE): at the front of s; s is left after the ")".
  DWORD HexType(const std::string& label, std::string_view& s) {
    std::size_t close = s.find(')');
    // For "(7):" close is 2, so one digit is taken and ":" remains in s. Without a ) the rest of s
    // is taken, but valid is false by then.
    std::string_view digits = s.substr(1, close == std::string_view::npos ? close : close - 1);
    bool valid =
        close != std::string_view::npos && !digits.empty() && digits.size() <= kDwordDigits;
    DWORD type = 0;
    for (char c : digits) {
      int d = HexDigitValue(c);
      valid = valid && d >= 0;
      // A wrong digit counts as 0 just to keep the loop going; type is returned only if valid
      // still holds.
      type = type << 4 | static_cast<DWORD>(d < 0 ? 0 : d);
    }
    if (!valid)
      Fail(fmt::format("{}: hex({} is not a type of 1 to 8 hex digits in parentheses", label,
                       Excerpt(s.substr(1))));
    s.remove_prefix(close + 1);
    return type;
  }

  // Comma-separated bytes, continued on the next line after a trailing "\".
  std::vector<BYTE> HexBytes(const std::string& label, std::string_view s) {
    std::vector<BYTE> bytes;
    while (true) {
      s = Trim(s);
      // The backslash is taken off before the split at commas, so "01,02,\" followed by "03" gives
      // 01 02 03. Empty data gives no bytes, which is allowed.
      bool continued = !s.empty() && s.back() == '\\';
      if (continued) s = TrimRight(s.substr(0, s.size() - 1));
      std::size_t start = 0;
      while (start < s.size()) {
        std::size_t comma = s.find(',', start);
        std::string_view token =
            Trim(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
        // One digit is enough: "a" gives 0a, with low set to 0 so that the test passes. An empty
        // token gets -1, so "01,,02" is refused.
        const int high = token.empty() ? -1 : HexDigitValue(token[0]);
        const int low = token.size() == 2 ? HexDigitValue(token[1]) : 0;
        if (token.size() > 2 || high < 0 || low < 0) {
          Fail(fmt::format("{}: \"{}\" is not a byte of two hex digits", label, Excerpt(token)));
        }
        bytes.push_back(static_cast<BYTE>(token.size() == 1 ? high : high << 4 | low));
        if (comma == std::string_view::npos) break;
        start = comma + 1;  // a comma at the end of a line is followed by nothing: that is fine
      }
      if (!continued) return bytes;
      // Stepping back lets Fail name the last line that exists. The line after a backslash is read
      // as bytes whatever it holds, so a ; comment there is an error.
      if (++index_ == lines_.size()) {
        --index_;
        Fail(fmt::format("{}: the last line ends with \\ but no line follows", label));
      }
      s = lines_[index_];
    }
  }

  std::vector<std::string_view> lines_;
  std::size_t index_ = 0;  // the line being read
  Encoding encoding_;
};

// True if quotes can hold the data without loss: exactly one NUL, at the end, and no line break.
// An empty string, just the NUL, qualifies; data of no bytes does not and is written as hex.
bool IsPlainString(const std::vector<BYTE>& data) {
  if (data.empty() || data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0 || data[i] == '\r' || data[i] == '\n') return false;
  }
  return true;
}

// The reverse of Quoted: C:\a is written as C:\\a. Both must know the same two escapes, or a
// written file could not be read back.
std::string Escaped(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Parser splits the text at each LF before it looks at quotes, and no escape for a line break
// exists, so such a name could not be read back.
bool HasLineBreak(std::string_view name) {
  return name.find_first_of("\r\n") != std::string_view::npos;
}

// The readable forms are tried first, and hex takes whatever they cannot hold. A REG_DWORD of two
// bytes, for example, becomes hex(4): and keeps both its type and its length.
void AppendValue(std::string& out, const std::string& key, const RegFileValue& entry) {
  const RegValue& value = entry.value;
  if (HasLineBreak(value.name)) {
    throw std::invalid_argument(fmt::format(
        "the name of a value of {} has a line break, which a .reg file cannot hold", key));
  }
  std::string line = value.name.empty() ? "@=" : "\"" + Escaped(value.name) + "\"=";
  if (entry.remove) {
    out += line + "-\r\n";
    return;
  }
  if (value.type == win32::REG_SZ && IsPlainString(value.data)) {
    std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size() - 1);
    out += line + "\"" + Escaped(text) + "\"\r\n";
    return;
  }
  if (value.type == win32::REG_DWORD && value.data.size() == 4) {
    // The top byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would
    // not fit into int.
    std::uint32_t number = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                           static_cast<std::uint32_t>(value.data[3]) << 24;
    out += line + fmt::format("dword:{:08x}\r\n", number);
    return;
  }
  line += value.type == win32::REG_BINARY ? "hex:" : fmt::format("hex({:x}):", value.type);
  bool line_has_bytes = false;
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    // Three columns are needed for two digits and a comma. A continuation line starts with two
    // blanks and takes 25 bytes, 2 + 75 = 77, before the backslash. The first byte stays on the
    // line of the name, however long that is.
    if (line_has_bytes && line.size() + 3 > kWrapColumn) {
      out += line + "\\\r\n";
      line = "  ";
    }
    line += fmt::format("{:02x}", value.data[i]);
    if (i + 1 < value.data.size()) line += ',';
    line_has_bytes = true;
  }
  out += line + "\r\n";
}

}  // namespace

RegFile ParseRegFile(std::string_view bytes) {
  DecodedText decoded = Decode(bytes);
  return Parser(decoded.text, decoded.encoding).Parse();
}

// No byte order mark is written, so Decode hands the text back unchanged and hex strings are not
// taken for UTF-16. Since the text is returned only at the end, an exception leaves the caller
// with no partial result.
std::string FormatRegFile(const RegFile& file) {
  std::string out = fmt::format("{}\r\n\r\n", kRegFileHeader);
  for (const auto& section : file.sections) {
    if (HasLineBreak(section.key)) {
      throw std::invalid_argument(
          fmt::format("the key name \"{}\" has a line break, which a .reg file cannot hold",
                      Excerpt(section.key)));
    }
    out += fmt::format("[{}{}]\r\n", section.remove ? "-" : "", section.key);
    for (const auto& value : section.values) AppendValue(out, section.key, value);
    out += "\r\n";
  }
  return out;
}

}  // namespace orva::admin
