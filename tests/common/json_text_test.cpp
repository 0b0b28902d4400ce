/*
 * Checks the writing of a byte string as a quoted JSON string and the conversion of Latin-1 bytes
 * to UTF-8. JsonString escapes quotes, backslashes and control characters, passes valid UTF-8
 * through and puts U+FFFD where the bytes are no UTF-8. The last check chains the two functions.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quoted.h"

namespace orva::common {
namespace {

struct JsonCase {
  const char* why;
  // A view with an explicit length can hold a zero byte, as the row of C0 controls does with its 7
  // bytes. Some literals are split because \x80 followed by b would be read as one longer hex
  // escape.
  std::string_view text;
  std::string_view json;  // without its quotes
};

// What a JSON reader needs escaped, what a terminal must not be handed, and what no UTF-8 is.
const JsonCase kJsonCases[] = {
    {"plain ASCII", "GET /?U=a HTTP/1.1", "GET /?U=a HTTP/1.1"},
    {"quote and backslash", "say \"hi\" \\", R"(say \"hi\" \\)"},
    {"line ends and tabs by name", "a\r\nb\tc", R"(a\r\nb\tc)"},
    {"other C0 controls", std::string_view("\x01\x1b[2J\x1f\x00", 7),
     R"(\u0001\u001b[2J\u001f\u0000)"},
    {"DEL", "a\x7f", R"(a\u007f)"},
    {"C1 controls in UTF-8 (NEL, CSI)",
     "\xc2\x85\xc2\x9b"
     "1m",
     R"(\u0085\u009b1m)"},
    {"two-byte characters pass", "Caf\xc3\xa9 \xc2\xa0 M\xc3\xbcller",
     "Caf\xc3\xa9 \xc2\xa0 M\xc3\xbcller"},
    {"three-byte characters pass", "10 \xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d",
     "10 \xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d"},
    {"four-byte characters pass", "\xf0\x9f\x93\x85 \xf4\x8f\xbf\xbf",
     "\xf0\x9f\x93\x85 \xf4\x8f\xbf\xbf"},
    {"an 8-bit byte is no UTF-8", "caf\xe9!", "caf\xef\xbf\xbd!"},
    {"a lone continuation byte",
     "a\x80"
     "b",
     "a\xef\xbf\xbd"
     "b"},
    {"a cut sequence is one U+FFFD",
     "\xe2\x82"
     "x\xf0\x9f\x93",
     "\xef\xbf\xbd"
     "x\xef\xbf\xbd"},
    {"a sequence cut by a quote keeps the quote", "\xe2\"", "\xef\xbf\xbd\\\""},
    {"overlong forms", "\xc0\xaf\xe0\x80\xaf",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"beyond U+10FFFF and bytes never used", "\xf4\x90\x80\x80\xff",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
};

TEST(JsonStringTest, EscapesWhatJsonAndTerminalsNeedAndMendsWhatIsNoUtf8) {
  for (const auto& c : kJsonCases) {
    // Valid beginnings are mended as one: \xe2\x82 before x gives one U+FFFD, while the overlong
    // \xc0\xaf gives two, one for each byte.
    EXPECT_EQ(JsonString(c.text), "\"" + std::string(c.json) + "\"")
        << c.why << ": " << Quoted(c.text);
  }
  EXPECT_EQ(JsonString(""), "\"\"");
}

TEST(Utf8FromLatin1Test, EachByteIsItsCodePoint) {
  EXPECT_EQ(Utf8FromLatin1("ascii \x7f"), "ascii \x7f");
  // Bytes from \x80 on take two bytes in UTF-8: \xe9 becomes \xc3\xa9.
  EXPECT_EQ(Utf8FromLatin1("caf\xe9 \xa0\xff\x80"), "caf\xc3\xa9 \xc2\xa0\xc3\xbf\xc2\x80");
  // Through the writer: an 8-bit text reads as it did when it was written.
  EXPECT_EQ(JsonString(Utf8FromLatin1("caf\xe9 \x85")), "\"caf\xc3\xa9 \\u0085\"");
}

}  // namespace
}  // namespace orva::common
