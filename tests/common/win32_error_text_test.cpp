/*
 * Checks the texts given for system error codes and the function that turns an error number into
 * display text. SystemMessageText is probed with a list of codes that must have a text, with gaps
 * that must yield null, and with a sweep that checks the form of whatever it finds. Win32ErrorText
 * must pass those same texts on, name the decompression errors, and fall back to a question mark.
 */
#include "common/win32_error_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace orva::common {
namespace {

// The codes the service can meet; each one must have a text of its own.
constexpr std::uint32_t kKnownCodes[] = {
    0,     1,     2,     3,     4,     5,     6,     8,     13,    14,    15,    19,    21,
    23,    29,    30,    31,    32,    33,    38,    39,    50,    64,    80,    82,    87,
    109,   110,   111,   112,   120,   122,   123,   126,   127,   131,   158,   161,   170,
    183,   193,   206,   232,   233,   234,   258,   259,   267,   288,   298,   487,   995,
    1009,  1010,  1011,  1012,  1013,  1014,  1015,  1016,  1017,  1018,  1019,  1020,  1021,
    1051,  1052,  1053,  1056,  1058,  1060,  1061,  1062,  1063,  1069,  1072,  1073,  1077,
    1168,  1225,  1226,  1227,  1228,  1229,  1230,  1231,  1232,  1233,  1234,  1235,  1236,
    1311,  1312,  1326,  1327,  1328,  1329,  1330,  1331,  1332,  1359,  1385,  1400,  1401,
    1402,  1407,  1410,  1411,  1412,  1413,  1444,  1450,  1455,  1460,  1816,  10004, 10009,
    10013, 10014, 10022, 10024, 10035, 10036, 10037, 10038, 10039, 10040, 10041, 10042, 10043,
    10044, 10045, 10046, 10047, 10048, 10049, 10050, 10051, 10052, 10053, 10054, 10055, 10056,
    10057, 10058, 10060, 10061, 10064, 10065, 10091, 10092, 10093, 11001, 11002, 11004};

TEST(SystemMessageText, HasATextForEveryCodeTheServiceMeets) {
  for (const std::uint32_t code : kKnownCodes) {
    EXPECT_NE(SystemMessageText(code), nullptr) << code;
  }
}

// Several of these sit right beside listed codes (7 and 9 around 8, 1022 after 1021, 11005 after
// 11004), so a lookup that lands on a neighbour is caught. 0x80004005 has its top bit set and
// would turn negative in a signed comparison.
TEST(SystemMessageText, HasNoTextForUnknownCodes) {
  for (const std::uint32_t code : {7u, 9u, 1022u, 9999u, 10000u, 10062u, 11005u, 0x80004005u}) {
    EXPECT_EQ(SystemMessageText(code), nullptr) << code;
  }
}

// Every text goes into one log line and one sentence of an admin page.
TEST(SystemMessageText, EveryTextIsOneSentenceOnOneLine) {
  // Visits each number instead of kKnownCodes, so a text added for a code absent from that list is
  // checked too.
  for (std::uint32_t code = 0; code <= 12000; ++code) {
    const char* text = SystemMessageText(code);
    if (text == nullptr) continue;
    const std::string_view sentence(text);
    // Stops the test on an empty text, since front() and back() below are undefined for one.
    ASSERT_GE(sentence.size(), 2u) << code;
    // The cast is needed because isupper is undefined for negative arguments, which a plain char
    // above 0x7F can be.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(sentence.front()))) << code;
    EXPECT_EQ(sentence.back(), '.') << code;
    EXPECT_EQ(sentence.find_first_of("\r\n"), std::string_view::npos) << code;
    EXPECT_EQ(Win32ErrorText(static_cast<int>(code)), sentence) << code;
  }
}

// A few texts checked for their subject, so a text can't slip onto its neighbour's code.
TEST(SystemMessageText, TextsBelongToTheirCodes) {
  struct Subject {
    std::uint32_t code;
    std::string_view word;
  };
  for (const auto& [code, word] :
       {Subject{0, "succeeded"}, Subject{2, "file"}, Subject{3, "path"}, Subject{5, "denied"},
        Subject{258, "time limit"}, Subject{1060, "not installed"}, Subject{1069, "logon"},
        Subject{1326, "password"}, Subject{1400, "window handle"}, Subject{1407, "class"},
        Subject{10048, "in use"}, Subject{10054, "closed"}, Subject{10060, "timed out"},
        Subject{10061, "refused"}, Subject{11001, "host"}}) {
    const char* text = SystemMessageText(code);
    // Has to end the test on null, as a string_view can't be built from it.
    ASSERT_NE(text, nullptr) << code;
    EXPECT_NE(std::string_view(text).find(word), std::string_view::npos) << code << ": " << text;
  }
}

TEST(Win32ErrorText, NamesTheDecompressionErrors) {
  struct Case {
    int code;
    const char* expected;
  };
  for (const auto& [code, expected] :
       {Case{-1, "LZERROR_BADINHANDLE"}, Case{-2, "LZERROR_BADOUTHANDLE"}, Case{-3, "LZERROR_READ"},
        Case{-4, "LZERROR_WRITE"}, Case{-5, "LZERROR_GLOBALLOC"}, Case{-6, "LZERROR_GLOBLOCK"},
        Case{-7, "LZERROR_BADVALUE"}, Case{-8, "LZERROR_UNKNOWNALG"}}) {
    EXPECT_EQ(Win32ErrorText(code), expected) << code;
  }
}

// Negating INT32_MIN overflows, so the range must be settled before a negative code is turned into
// an index. -9 is the first number below the decompression errors, and 7 is a gap among the system
// codes.
TEST(Win32ErrorText, IsAQuestionMarkWithoutAText) {
  for (const int code : {-9, -100, INT32_MIN, 7, 12345, INT32_MAX}) {
    EXPECT_EQ(Win32ErrorText(code), "?") << code;
  }
}

}  // namespace
}  // namespace orva::common
