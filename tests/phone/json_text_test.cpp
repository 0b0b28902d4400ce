/*
 * Compares Base64 and JsonQuote with fixed expected texts, byte for byte, including input with NUL
 * and high bytes.
 */
#include "phone/json_text.h"

#include <gtest/gtest.h>

namespace orva::phone {
namespace {

TEST(Base64Test, EncodesTheStandardVectorsWithTheirPadding) {
  struct Case {
    std::string_view bytes;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00\xe9", 4),
       "//4A6Q=="},  // high bytes and a NUL: a deck is bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Base64(c.bytes), c.encoded) << c.encoded;
}

TEST(JsonQuoteTest, EscapesQuotesBackslashesAndControlCharacters) {
  // The expected text is a raw string: its \r and \n are a backslash and a letter, not control
  // characters.
  EXPECT_EQ(JsonQuote("GET /?U=a&P=******** HTTP/1.1\r\nHost: x\r\n"),
            R"("GET /?U=a&P=******** HTTP/1.1\r\nHost: x\r\n")");
  EXPECT_EQ(JsonQuote("say \"hi\" \\ \t"), R"("say \"hi\" \\ \t")");
  // The length of 3 is given because a plain C string would end at the NUL and lose the last case.
  EXPECT_EQ(JsonQuote(std::string_view("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")");
  EXPECT_EQ(JsonQuote("Caf\xc3\xa9"), "\"Caf\xc3\xa9\"");  // UTF-8 passes as it is
}

}  // namespace
}  // namespace orva::phone
