/*
 * Checks that MaskPassword puts eight stars in place of what follows P= or p=, up to the next
 * ampersand, blank, carriage return or line feed, or the end of the text. The rest of the text
 * must come back unchanged.
 */
#include "common/mask_password.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orva::common {
namespace {

struct MaskCase {
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskPasswordTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskPasswordTest, HidesWhatFollowsEachPasswordKey) {
  EXPECT_EQ(MaskPassword(GetParam().text), GetParam().expected);
}

// The key is matched by its two characters alone, so TEMP=1 is masked, while PW=2 is not, as its P
// has no = behind it. In P=aP=b&c the second P= already belongs to the value, which gives one run
// of stars. An empty value gets eight stars too, so the length doesn't show.
INSTANTIATE_TEST_SUITE_P(
    Requests, MaskPasswordTest,
    testing::Values(
        MaskCase{"Empty", "", ""},
        MaskCase{"NoPassword", "GET /cal?U=anna&D=20240305", "GET /cal?U=anna&D=20240305"},
        MaskCase{"UpperKeyBeforeAmpersand", "U=anna&P=secret&D=1", "U=anna&P=********&D=1"},
        MaskCase{"LowerKeyAtEnd", "u=anna&p=secret", "u=anna&p=********"},
        MaskCase{"EndsAtBlank", "GET /c?P=pw HTTP/1.1", "GET /c?P=******** HTTP/1.1"},
        MaskCase{"EndsAtCarriageReturn", "P=pw\r\nHost: x", "P=********\r\nHost: x"},
        MaskCase{"EndsAtLineFeed", "P=pw\nnext", "P=********\nnext"},
        MaskCase{"EmptyValueBeforeAmpersand", "P=&U=a", "P=********&U=a"},
        MaskCase{"EmptyValueAtEnd", "U=a&P=", "U=a&P=********"},
        MaskCase{"KeyAtVeryStart", "P=x", "P=********"},
        MaskCase{"EveryOccurrence", "P=a&p=bb P=ccc", "P=********&p=******** P=********"},
        MaskCase{"InsideLongerKey", "XP=abc&TEMP=1", "XP=********&TEMP=********"},
        MaskCase{"KeyInsideValueIsPartOfValue", "P=aP=b&c", "P=********&c"},
        MaskCase{"OtherKeysUntouched", "Q=1&PW=2&=3&P", "Q=1&PW=2&=3&P"},
        MaskCase{"EqualsFirst", "=P=x", "=P=********"},
        MaskCase{"OtherBlanksArePartOfValue", "P=a\tb&c", "P=********&c"},
        MaskCase{"HighBytesKept", "N=\xE4\xF6&P=\xFC\xDF", "N=\xE4\xF6&P=********"}));

}  // namespace
}  // namespace orva::common
