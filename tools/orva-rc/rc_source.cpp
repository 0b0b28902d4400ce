/*
 * Reads the text of a resource source file and appends the resources it describes, already
 * encoded, to the caller's list. The Lexer first turns the whole text into tokens that end with a
 * kEnd token; the Parser then walks them by recursive descent, with one token of extra lookahead
 * where a message may have a name. Each finished statement is handed to VersionResource or
 * MessageTableResource, and the result is stored with its type, name, language and origin. The
 * language set by a LANGUAGE statement carries over to the statements after it. Errors are raised
 * as RcError with file and line, and the first one ends the parse.
 */
#include "rc_source.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string_view>

namespace orva::rc {
namespace {

// kEnd is the end of the text, not the word END. That word and '}' are both kFinish, as BEGIN and
// '{' are both kBegin, so the two styles can be mixed.
enum class Kind { kEnd, kNumber, kString, kWord, kComma, kDot, kPipe, kEquals, kBegin, kFinish };

// Which fields are filled depends on the kind: number and is_long for kNumber, text for kString,
// word and spelling for words, BEGIN and END included.
struct Token {
  Kind kind = Kind::kEnd;
  int line = 0;
  std::uint32_t number = 0;
  bool is_long = false;  // a number with an L suffix: a DWORD in a version value
  std::u16string text;   // a string literal's characters
  // Keywords and constants are looked up by this form, which makes them case-insensitive.
  std::string word;      // an identifier, upper-case
  // Kept for message names, which go into C++ code where case matters.
  std::string spelling;  // an identifier as written
};

// The constants of winver.h and winnt.h a resource file may name instead of numbers.
const std::map<std::string, std::uint32_t, std::less<>> kConstants = {
    {"VS_VERSION_INFO", 1},
    {"VS_FFI_FILEFLAGSMASK", 0x3F},
    {"VS_FF_DEBUG", 0x01},
    {"VS_FF_PRERELEASE", 0x02},
    {"VS_FF_PATCHED", 0x04},
    {"VS_FF_PRIVATEBUILD", 0x08},
    {"VS_FF_INFOINFERRED", 0x10},
    {"VS_FF_SPECIALBUILD", 0x20},
    {"VOS_UNKNOWN", 0},
    {"VOS_NT", 0x40000},
    {"VOS__WINDOWS32", 0x4},
    {"VOS_NT_WINDOWS32", 0x40004},
    {"VFT_UNKNOWN", 0},
    {"VFT_APP", 1},
    {"VFT_DLL", 2},
    {"VFT_STATIC_LIB", 7},
    {"VFT2_UNKNOWN", 0},
    {"LANG_NEUTRAL", 0},
    {"LANG_ENGLISH", 0x09},
    {"LANG_GERMAN", 0x07},
    {"SUBLANG_NEUTRAL", 0},
    {"SUBLANG_DEFAULT", 1},
    {"SUBLANG_ENGLISH_US", 1},
    {"SUBLANG_GERMAN", 1},
};

constexpr std::uint16_t kRtMessageTable = 11;
constexpr std::uint16_t kRtVersion = 16;
constexpr std::uint16_t kUsEnglish = 0x0409;

// Keeps references to the text and the file name, so both must outlive it. Tokens() moves through
// the text once.
class Lexer {
 public:
  Lexer(const std::string& text, const std::string& file) : text_(text), file_(file) {}

  // The list is never empty: its last token is a kEnd, which the parser uses as its stop.
  std::vector<Token> Tokens() {
    std::vector<Token> tokens;
    for (;;) {
      SkipBlanksAndComments();
      Token t;
      t.line = line_;
      if (at_ >= text_.size()) {
        tokens.push_back(t);
        return tokens;
      }
      char c = text_[at_];
      if (c == '"') {
        t.kind = Kind::kString;
        t.text = StringLiteral();
        // Adjacent literals are one string, as in C, so long texts can span lines.
        while (!tokens.empty() && tokens.back().kind == Kind::kString) {
          t.text = tokens.back().text + t.text;
          t.line = tokens.back().line;
          tokens.pop_back();
        }
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        t.kind = Kind::kNumber;
        Number(t);
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        t.kind = Kind::kWord;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
          t.spelling += text_[at_++];
        for (char w : t.spelling)
          t.word += static_cast<char>(std::toupper(static_cast<unsigned char>(w)));
        // Tested on the upper-case form, so "begin" and "End" work too.
        if (t.word == "BEGIN") t.kind = Kind::kBegin;
        if (t.word == "END") t.kind = Kind::kFinish;
      } else {
        ++at_;
        switch (c) {
          case ',':
            t.kind = Kind::kComma;
            break;
          case '.':
            t.kind = Kind::kDot;
            break;
          case '|':
            t.kind = Kind::kPipe;
            break;
          case '=':
            t.kind = Kind::kEquals;
            break;
          case '{':
            t.kind = Kind::kBegin;
            break;
          case '}':
            t.kind = Kind::kFinish;
            break;
          default:
            Fail(std::string("unexpected character '") + c + "'");
        }
      }
      tokens.push_back(std::move(t));
    }
  }

 private:
  // Reports the line the lexer has reached, which is the token's own line because no token spans
  // lines before merging.
  [[noreturn]] void Fail(const std::string& why) const {
    throw RcError(file_ + ":" + std::to_string(line_) + ": " + why);
  }

  void SkipBlanksAndComments() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '\n') {
        ++line_;
        ++at_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++at_;
      } else if (text_.compare(at_, 2, "//") == 0) {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (text_.compare(at_, 2, "/*") == 0) {
        std::size_t end = text_.find("*/", at_ + 2);
        // line_ is raised only after this check, so the error names the line where the comment
        // opens.
        if (end == std::string::npos) Fail("a comment is not closed");
        // Newlines inside the comment are skipped in one jump and have to be counted here, or
        // later tokens would carry too small a line.
        line_ += static_cast<int>(std::count(text_.begin() + static_cast<long>(at_),
                                             text_.begin() + static_cast<long>(end), '\n'));
        at_ = end + 2;
      } else {
        return;
      }
    }
  }

  // Reads decimal or 0x numbers. A leading zero does not mean octal: 010 is 10.
  void Number(Token& t) {
    int base = 10;
    if (text_.compare(at_, 2, "0x") == 0 || text_.compare(at_, 2, "0X") == 0) {
      base = 16;
      at_ += 2;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (at_ < text_.size()) {
      int digit = HexDigit(text_[at_]);
      if (digit < 0 || digit >= base) break;
      // Before each step value fits in 32 bits, so the product and the digit cannot overflow 64
      // bits, and the check below sees the true result.
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      if (value > 0xFFFFFFFFu) Fail("the number is larger than 32 bits");
      ++digits;
      ++at_;
    }
    // Only possible after 0x, since otherwise the caller has already seen a digit.
    if (digits == 0) Fail("a hexadecimal number has no digits");
    if (at_ < text_.size() && (text_[at_] == 'L' || text_[at_] == 'l')) {
      t.is_long = true;
      ++at_;
    }
    // Refuses forms such as 12ab or 1LU instead of splitting them into two tokens. A dot is let
    // through, so 1.2 is three tokens, as version numbers need.
    if (at_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at_])))
      Fail("a number is followed by '" + std::string(1, text_[at_]) + "'");
    t.number = static_cast<std::uint32_t>(value);
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Takes exactly the given count of digits, unlike C: "\x41B" is 'A' followed by 'B'.
  std::uint32_t HexEscape(std::size_t digits) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      int digit = at_ < text_.size() ? HexDigit(text_[at_]) : -1;
      if (digit < 0) Fail("an escape needs " + std::to_string(digits) + " hexadecimal digits");
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++at_;
    }
    return value;
  }

  // One UTF-8 character of the source.
  std::uint32_t Utf8Character() {
    auto lead = static_cast<unsigned char>(text_[at_++]);
    if (lead < 0x80) return lead;
    // The lead byte tells how many bytes follow. A byte from 0x80 to 0xBF cannot start a character
    // and gives -1.
    int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (more < 0 || lead > 0xF4) Fail("the file is not UTF-8");
    // Strips the length marker from the lead byte. For E2 82 AC more is 2, the mask is 0x0F, and
    // the value grows from 0x2 to 0x82 to 0x20AC.
    std::uint32_t value = lead & (0x3F >> more);
    for (int i = 0; i < more; ++i) {
      if (at_ >= text_.size() || (static_cast<unsigned char>(text_[at_]) & 0xC0) != 0x80)
        Fail("the file is not UTF-8");
      value = value << 6 | (static_cast<unsigned char>(text_[at_++]) & 0x3F);
    }
    return value;
  }

  // Starts at the opening quote and leaves at_ behind the closing one. The result is UTF-16
  // without a NUL.
  std::u16string StringLiteral() {
    std::u16string out;
    ++at_;  // the opening quote
    for (;;) {
      if (at_ >= text_.size() || text_[at_] == '\n') Fail("a string is not closed on its line");
      char c = text_[at_];
      std::uint32_t character;
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c == '\\') {
        ++at_;
        // At the end of the text e becomes NUL, which falls to the unknown-escape error.
        char e = at_ < text_.size() ? text_[at_++] : '\0';
        switch (e) {
          case 'n':
            character = '\n';
            break;
          case 'r':
            character = '\r';
            break;
          case 't':
            character = '\t';
            break;
          case '\\':
            character = '\\';
            break;
          case '"':
            character = '"';
            break;
          case 'x':
            character = HexEscape(2);
            break;
          case 'u':
            character = HexEscape(4);
            break;
          default:
            Fail(std::string("unknown escape \\") + e);
        }
        if (character == 0) Fail("a string may not hold a NUL (one is added at its end)");
      } else {
        character = Utf8Character();
      }
      // Characters above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives
      // D83D and DE00.
      if (character >= 0x10000) {
        character -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (character >> 10));
        out += static_cast<char16_t>(0xDC00 + (character & 0x3FF));
      } else {
        out += static_cast<char16_t>(character);
      }
    }
  }

  const std::string& text_;
  const std::string& file_;
  std::size_t at_ = 0;
  int line_ = 1;
};

// Widens each char on its own, which is right for ASCII only. The lexer builds words from letters,
// digits and '_'.
std::u16string Widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// Works through the tokens of one source file. Token references from Peek and Next stay valid for
// its whole life, because tokens_ does not change after construction.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::string& file, std::vector<Resource>& out,
         std::vector<MessageSymbol>* symbols)
      : tokens_(std::move(tokens)), file_(file), out_(out), symbols_(symbols) {}

  void File() {
    while (Peek().kind != Kind::kEnd) Statement();
  }

 private:
  // Looking past the end gives the final kEnd token again.
  const Token& Peek(std::size_t ahead = 0) const {
    return tokens_[std::min(at_ + ahead, tokens_.size() - 1)];
  }
  // Does not move past the kEnd token. Loops that wait for END therefore meet kEnd on a cut-off
  // file and fail there.
  const Token& Next() {
    const Token& t = Peek();
    if (at_ < tokens_.size() - 1) ++at_;
    return t;
  }
  bool IsWord(const Token& t, std::string_view word) const {
    return t.kind == Kind::kWord && t.word == word;
  }

  [[noreturn]] void Fail(const Token& at, const std::string& why) const {
    throw RcError(Origin(at) + ": " + why);
  }
  std::string Origin(const Token& t) const { return file_ + ":" + std::to_string(t.line); }

  const Token& Expect(Kind kind, const char* what) {
    if (Peek().kind != kind) Fail(Peek(), std::string("expected ") + what);
    return Next();
  }
  void ExpectWord(std::string_view word) {
    if (!IsWord(Peek(), word)) Fail(Peek(), "expected " + std::string(word));
    Next();
  }

  // A number, a known constant, or several joined by '|'.
  std::uint32_t Expression(bool* is_long = nullptr) {
    std::uint32_t value = 0;
    for (;;) {
      const Token& t = Next();
      if (t.kind == Kind::kNumber) {
        value |= t.number;
        if (is_long && t.is_long) *is_long = true;
      } else if (t.kind == Kind::kWord && kConstants.count(t.word)) {
        value |= kConstants.find(t.word)->second;
      } else {
        Fail(t, "expected a number");
      }
      if (Peek().kind != Kind::kPipe) return value;
      Next();
    }
  }

  std::uint16_t Word16(const char* what) {
    // Remembered before the expression is read, so the error points at its first token.
    const Token& t = Peek();
    std::uint32_t value = Expression();
    if (value > 0xFFFF) Fail(t, std::string(what) + " must be below 65536");
    return static_cast<std::uint16_t>(value);
  }

  void Statement() {
    const Token& first = Peek();
    if (IsWord(first, "LANGUAGE")) {
      Next();
      std::uint16_t primary = Word16("a language");
      Expect(Kind::kComma, "',' between language and sub-language");
      std::uint16_t sub = Word16("a sub-language");
      if (primary > 0x3FF || sub > 0x3F) Fail(first, "the language is out of range");
      // The sub-language takes the upper 6 bits and the language the lower 10, which is what the
      // range check above protects. 0x09 and 1 give 0x0409.
      language_ = static_cast<std::uint16_t>(sub << 10 | primary);
      return;
    }
    // A statement may leave out its name, which then is number 1.
    ResourceName name{1, {}};
    if (!IsWord(first, "VERSIONINFO") && !IsWord(first, "MESSAGETABLE")) name = Name();
    if (IsWord(Peek(), "VERSIONINFO")) {
      Next();
      VersionInfo(name, first);
    } else if (IsWord(Peek(), "MESSAGETABLE")) {
      Next();
      MessageTable(name, first);
    } else {
      Fail(Peek(), "expected LANGUAGE, VERSIONINFO or MESSAGETABLE");
    }
  }

  // A resource name: a number, a known constant, or a word (a name in upper case, as rc keeps).
  ResourceName Name() {
    const Token& t = Next();
    if (t.kind == Kind::kNumber) {
      if (t.number == 0 || t.number > 0xFFFF) Fail(t, "a resource number must be 1 to 65535");
      return {static_cast<std::uint16_t>(t.number), {}};
    }
    if (t.kind == Kind::kWord) {
      auto constant = kConstants.find(t.word);
      // Constants come before free names, so VS_VERSION_INFO is the number 1 and not a text.
      if (constant != kConstants.end()) return {static_cast<std::uint16_t>(constant->second), {}};
      return {0, Widen(t.word)};
    }
    Fail(t, "expected a resource name or number");
  }

  // Takes one to four parts, split by commas or dots; missing ones stay 0, so "1,2" is 1.2.0.0.
  void Version(std::uint16_t (&parts)[4]) {
    std::fill(std::begin(parts), std::end(parts), 0);
    for (int i = 0; i < 4; ++i) {
      parts[i] = Word16("a version part");
      if (Peek().kind != Kind::kComma && Peek().kind != Kind::kDot) return;
      // A separator after the fourth part is left in place, and VersionInfo then fails on it. Five
      // parts are thus an error and not cut short.
      if (i < 3) Next();
    }
  }

  // The fixed statements may come in any order, and a repeated one replaces the earlier value.
  // Those left out keep the defaults of FixedFileInfo.
  void VersionInfo(const ResourceName& name, const Token& first) {
    FixedFileInfo fixed;
    for (;;) {
      const Token& t = Peek();
      if (t.kind == Kind::kBegin) break;
      if (t.kind != Kind::kWord) Fail(t, "expected BEGIN or a fixed-info statement");
      Next();
      if (t.word == "FILEVERSION") {
        Version(fixed.file_version);
      } else if (t.word == "PRODUCTVERSION") {
        Version(fixed.product_version);
      } else if (t.word == "FILEFLAGSMASK") {
        fixed.file_flags_mask = Expression();
      } else if (t.word == "FILEFLAGS") {
        fixed.file_flags = Expression();
      } else if (t.word == "FILEOS") {
        fixed.file_os = Expression();
      } else if (t.word == "FILETYPE") {
        fixed.file_type = Expression();
      } else if (t.word == "FILESUBTYPE") {
        fixed.file_subtype = Expression();
      } else {
        Fail(t, "unknown VERSIONINFO statement " + t.word);
      }
    }
    std::vector<VersionNode> children = VersionBlockBody();
    out_.push_back(
        {{kRtVersion, {}}, name, language_, VersionResource(fixed, children), Origin(first)});
  }

  // BEGIN (BLOCK "key" body | VALUE "key" [, values])* END
  std::vector<VersionNode> VersionBlockBody() {
    Expect(Kind::kBegin, "BEGIN");
    std::vector<VersionNode> nodes;
    while (Peek().kind != Kind::kFinish) {
      const Token& t = Next();
      VersionNode node;
      if (IsWord(t, "BLOCK")) {
        node.key = Expect(Kind::kString, "the block's name in quotes").text;
        node.children = VersionBlockBody();
      } else if (IsWord(t, "VALUE")) {
        node.key = Expect(Kind::kString, "the value's name in quotes").text;
        // A VALUE with nothing after its key remains an empty text, which is written as a lone NUL
        // with length 1.
        node.has_value = true;
        if (Peek().kind == Kind::kComma) {
          Next();
          VersionValue(node);
        }
      } else {
        Fail(t, "expected BLOCK, VALUE or END");
      }
      nodes.push_back(std::move(node));
    }
    Next();
    return nodes;
  }

  // A text, or numbers: WORDs, or DWORDs where written with L (rc's rule).
  void VersionValue(VersionNode& node) {
    if (Peek().kind == Kind::kString) {
      node.text = Next().text;
      return;
    }
    node.is_text = false;
    for (;;) {
      const Token& t = Peek();
      bool is_long = false;
      std::uint32_t value = Expression(&is_long);
      if (!is_long && value > 0xFFFF)
        Fail(t, "a WORD value must be below 65536 (write L for a DWORD)");
      // Low byte first: 0x0409, 1200 becomes 09 04 B0 04.
      for (int i = 0; i < (is_long ? 4 : 2); ++i)
        node.binary.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
      if (Peek().kind != Kind::kComma) return;
      Next();
    }
  }

  // [ANSI | UNICODE] BEGIN ([name =] id [, language], "text")* END
  void MessageTable(const ResourceName& name, const Token& first_token) {
    bool unicode = false;
    if (IsWord(Peek(), "UNICODE") || IsWord(Peek(), "ANSI")) unicode = Next().word == "UNICODE";
    Expect(Kind::kBegin, "BEGIN");
    // Each language becomes a resource of its own under the same name, in ascending order of
    // language. A table without entries adds none.
    std::map<std::uint16_t, std::vector<Message>> by_language;
    while (Peek().kind != Kind::kFinish) {
      const Token& first = Peek();
      Message m;
      m.origin = Origin(first);
      // Hides the resource name of the same spelling until the end of the loop body; the push_back
      // below uses the parameter again.
      std::string name;
      // The '=' has to be looked for ahead, because a word here can also be a constant that serves
      // as the id.
      if (Peek().kind == Kind::kWord && Peek(1).kind == Kind::kEquals) {
        name = Next().spelling;
        Next();
      }
      m.id = Expression();
      std::uint16_t language = language_;
      Expect(Kind::kComma, "',' after the message id");
      // The optional language applies to this entry alone and does not change language_.
      if (Peek().kind != Kind::kString) {
        language = Word16("a language id");
        Expect(Kind::kComma, "',' after the language id");
      }
      m.text = Expect(Kind::kString, "the message text in quotes").text;
      if (!name.empty()) Name(name, m);
      by_language[language].push_back(std::move(m));
    }
    Next();
    for (auto& [language, messages] : by_language)
      out_.push_back({{kRtMessageTable, {}},
                      name,
                      language,
                      MessageTableResource(std::move(messages), unicode),
                      Origin(first_token)});
  }

  // One name for one id: the same pair again (another language's entry) is no conflict.
  void Name(const std::string& name, const Message& m) {
    // Without a symbol list, names are accepted but not compared.
    if (!symbols_) return;
    // The list belongs to the caller, so if it is passed on from file to file, conflicts between
    // sources are found as well. The text kept for an id is that of its first named entry.
    for (const MessageSymbol& s : *symbols_) {
      if (s.name == name && s.id == m.id) return;
      if (s.name == name)
        throw RcError(m.origin + ": " + name + " already names message " + std::to_string(s.id) +
                      " (at " + s.origin + ")");
      if (s.id == m.id)
        throw RcError(m.origin + ": message " + std::to_string(m.id) + " is already named " +
                      s.name + " (at " + s.origin + ")");
    }
    symbols_->push_back({name, m.id, m.text, m.origin});
  }

  std::vector<Token> tokens_;
  const std::string& file_;
  std::vector<Resource>& out_;
  std::vector<MessageSymbol>* symbols_;
  std::size_t at_ = 0;
  // Applies until the first LANGUAGE statement. Each source gets a new Parser, so a language does
  // not carry over to the next file.
  std::uint16_t language_ = kUsEnglish;
};

}  // namespace

// Appends to resources and symbols without clearing them. The Lexer is done before parsing starts,
// so a lexical error anywhere in the file is reported before any syntax error.
void ParseSource(const std::string& text, const std::string& file_name,
                 std::vector<Resource>& resources, std::vector<MessageSymbol>* symbols) {
  Parser(Lexer(text, file_name).Tokens(), file_name, resources, symbols).File();
}

}  // namespace orva::rc
