/*
 * Pins down how text becomes a signed 32-bit integer and how an unsigned value becomes hexadecimal
 * text. One parameterised test runs over three tables (decimal, hexadecimal, malformed) and puts
 * each text through both ParseInteger, which reports a status, and StrToIntDef, which falls back
 * to a default, so the two can't drift apart. The IntToHex tests check digits and padding by
 * table, then feed the result back into ParseInteger.
 */
#include "common/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "quoted.h"

namespace orva::common {

// GoogleTest finds PrintTo by argument-dependent lookup, which doesn't see into an unnamed
// namespace, so this function has to stand outside it.
void PrintTo(NumberTextStatus status, std::ostream* os) {
  // Indexed by the enumerator's numeric value, so the names must keep the enum's order; a value
  // above 2 would read past the end.
  constexpr const char* kNames[] = {"kOk", "kInvalid", "kOutOfRange"};
  *os << kNames[static_cast<int>(status)];
}

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kUntouched = 4711;

struct ParseCase {
  std::string text;
  NumberTextStatus status;
  std::int32_t value;  // kUntouched unless kOk
};

// Without this overload GoogleTest would show a failing case as raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << Quoted(c.text); }

class ParseIntegerTest : public testing::TestWithParam<ParseCase> {};

// A refused text must leave the output variable alone, so value starts at kUntouched and has to
// keep it. StrToIntDef gets the same number as its default: "12a" gives 4711 on both paths, "-12"
// gives -12 on both.
TEST_P(ParseIntegerTest, ReadsLikeVal) {
  const ParseCase& c = GetParam();
  std::int32_t value = kUntouched;
  EXPECT_EQ(ParseInteger(c.text, value), c.status);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(StrToIntDef(c.text, kUntouched), c.value);
}

constexpr auto kOk = NumberTextStatus::kOk;
constexpr auto kInvalid = NumberTextStatus::kInvalid;
constexpr auto kOutOfRange = NumberTextStatus::kOutOfRange;

// Range is judged by value, not by length: twenty digits with leading zeros still give kMax, while
// 2147483648 is one too large and -2147483648 just fits.
INSTANTIATE_TEST_SUITE_P(
    Decimal, ParseIntegerTest,
    testing::Values(ParseCase{"0", kOk, 0}, ParseCase{"7", kOk, 7}, ParseCase{"  12", kOk, 12},
                    ParseCase{"\t5", kOk, 5}, ParseCase{" \t 5", kOk, 5},
                    ParseCase{"-12", kOk, -12}, ParseCase{"+7", kOk, 7}, ParseCase{"-0", kOk, 0},
                    ParseCase{"007", kOk, 7}, ParseCase{"2147483647", kOk, kMax},
                    ParseCase{"-2147483648", kOk, kMin},
                    ParseCase{"00000000002147483647", kOk, kMax},
                    ParseCase{"2147483648", kOutOfRange, kUntouched},
                    ParseCase{"-2147483649", kOutOfRange, kUntouched},
                    ParseCase{"99999999999999999999999", kOutOfRange, kUntouched}));

// The digits fill 32 bits and are read as two's complement, so $FFFFFFFF is -1. A minus then
// negates that: -$FFFFFFFF is 1, and -$80000000 wraps back to kMin. $100000000 needs a 33rd bit
// and is out of range.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, ParseIntegerTest,
    testing::Values(ParseCase{"$1F", kOk, 31}, ParseCase{"$1f", kOk, 31}, ParseCase{"x1f", kOk, 31},
                    ParseCase{"0x1F", kOk, 31}, ParseCase{"-$10", kOk, -16},
                    ParseCase{"+$10", kOk, 16}, ParseCase{"  -0x10", kOk, -16},
                    ParseCase{"$0", kOk, 0}, ParseCase{"$000000001", kOk, 1},
                    ParseCase{"0x7FFFFFFF", kOk, kMax}, ParseCase{"x80000000", kOk, kMin},
                    ParseCase{"$FFFFFFFF", kOk, -1}, ParseCase{"-$FFFFFFFF", kOk, 1},
                    ParseCase{"-$80000000", kOk, kMin},
                    ParseCase{"$100000000", kOutOfRange, kUntouched},
                    ParseCase{"-$100000000", kOutOfRange, kUntouched},
                    ParseCase{"$FFFFFFFFFFFFFFFFFF", kOutOfRange, kUntouched}));

// Blanks may only lead, and a line feed isn't one of them. The last text has a NUL after the 5;
// its length of 2 is passed explicitly because a plain literal would end at the NUL and read as a
// valid 5.
INSTANTIATE_TEST_SUITE_P(
    NotANumber, ParseIntegerTest,
    testing::Values(ParseCase{"", kInvalid, kUntouched}, ParseCase{" ", kInvalid, kUntouched},
                    ParseCase{"-", kInvalid, kUntouched}, ParseCase{"+", kInvalid, kUntouched},
                    ParseCase{"12 ", kInvalid, kUntouched}, ParseCase{"12\t", kInvalid, kUntouched},
                    ParseCase{"1 2", kInvalid, kUntouched}, ParseCase{"- 1", kInvalid, kUntouched},
                    ParseCase{"--1", kInvalid, kUntouched}, ParseCase{"+-1", kInvalid, kUntouched},
                    ParseCase{"12a", kInvalid, kUntouched}, ParseCase{"1F", kInvalid, kUntouched},
                    ParseCase{"1.0", kInvalid, kUntouched},
                    ParseCase{"1,000", kInvalid, kUntouched}, ParseCase{"$", kInvalid, kUntouched},
                    ParseCase{"x", kInvalid, kUntouched}, ParseCase{"0x", kInvalid, kUntouched},
                    // Only a small x leads hexadecimal digits.
                    ParseCase{"X1F", kInvalid, kUntouched}, ParseCase{"0X10", kInvalid, kUntouched},
                    ParseCase{"-X1", kInvalid, kUntouched}, ParseCase{"X", kInvalid, kUntouched},
                    ParseCase{"$G", kInvalid, kUntouched}, ParseCase{"$-1", kInvalid, kUntouched},
                    ParseCase{"$$1", kInvalid, kUntouched},
                    ParseCase{"0x0x1", kInvalid, kUntouched},
                    ParseCase{"00x1", kInvalid, kUntouched}, ParseCase{"\n5", kInvalid, kUntouched},
                    // A bad character wins over a value too large.
                    ParseCase{"99999999999x", kInvalid, kUntouched},
                    ParseCase{"$FFFFFFFFFZ", kInvalid, kUntouched},
                    ParseCase{std::string("5\0", 2), kInvalid, kUntouched}));

// The width is a minimum, not a limit: 255 at width 1 is still FF. Zero or a negative width adds
// no padding, and the value 0 keeps one digit.
TEST(IntToHex, WritesUpperCaseDigitsPaddedToTheWidth) {
  struct Case {
    std::uint32_t value;
    int digits;
    const char* expected;
  };
  for (const auto& [value, digits, expected] :
       {Case{0, 0, "0"}, Case{0, 4, "0000"}, Case{255, 1, "FF"}, Case{255, 2, "FF"},
        Case{26, 4, "001A"}, Case{0xABCDEF, 8, "00ABCDEF"}, Case{0xFFFFFFFF, 0, "FFFFFFFF"},
        Case{0x80000000, 10, "0080000000"}, Case{1, -3, "1"}}) {
    EXPECT_EQ(IntToHex(value, digits), expected) << value << " " << digits;
  }
}

TEST(IntToHex, IsReadBackByParseInteger) {
  for (const std::uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    std::int32_t read = 0;
    ASSERT_EQ(ParseInteger("$" + IntToHex(value, 8), read), NumberTextStatus::kOk);
    // Compares bit patterns: 0xDEADBEEF reads back as a negative number, and the cast restores it.
    EXPECT_EQ(static_cast<std::uint32_t>(read), value);
  }
}

}  // namespace
}  // namespace orva::common
