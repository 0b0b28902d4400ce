#include "phone/base64_text.h"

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

}  // namespace
}  // namespace orva::phone
