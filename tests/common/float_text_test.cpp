/*
 * Checks the reading and writing of doubles as text with a given decimal separator. TryTextToFloat
 * tells success by its return value and hands the number out through its last argument, so a row
 * states both. FloatToText writes up to 15 significant digits and turns to an exponent for very
 * large and very small values. The last test joins the two: a written text is read, written again
 * and must come out unchanged.
 */
#include "common/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>
#include <string>

#include "quoted.h"

namespace orva::common {
namespace {

// Put into the output before the call. No row of Numbers reads as 47.11, so a failed read that
// touches the output shows, and so does a good one that leaves it unset.
constexpr double kLeftAlone = 47.11;

struct ReadCase {
  std::string text;
  char separator;
  bool ok;
  double value;  // kLeftAlone when not ok
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << Quoted(c.text) << " with " << Quoted(std::string(1, c.separator));
}

class TryTextToFloatTest : public testing::TestWithParam<ReadCase> {};

TEST_P(TryTextToFloatTest, ReadsWithTheRegionalSeparator) {
  const ReadCase& c = GetParam();
  double value = kLeftAlone;
  EXPECT_EQ(TryTextToFloat(c.text, c.separator, value), c.ok);
  // Takes values up to 4 units in the last place apart as equal. For a refused text it checks that
  // the output still holds kLeftAlone.
  EXPECT_DOUBLE_EQ(value, c.value);
}

// Digits may be missing on one side of the separator, as in .5 and 5., and blanks and tabs around
// the number are skipped. The last row is the largest double, which must not count as an overflow.
INSTANTIATE_TEST_SUITE_P(
    Numbers, TryTextToFloatTest,
    testing::Values(ReadCase{"1.5", '.', true, 1.5}, ReadCase{"1,5", ',', true, 1.5},
                    ReadCase{"0", '.', true, 0}, ReadCase{"-3", '.', true, -3},
                    ReadCase{"+3", '.', true, 3}, ReadCase{" 2 ", '.', true, 2},
                    ReadCase{"\t7\t", '.', true, 7}, ReadCase{".5", '.', true, 0.5},
                    ReadCase{",5", ',', true, 0.5}, ReadCase{"5.", '.', true, 5},
                    ReadCase{"-,5e1", ',', true, -5}, ReadCase{"1e3", '.', true, 1000},
                    ReadCase{"1E+3", '.', true, 1000}, ReadCase{"25E-3", '.', true, 0.025},
                    ReadCase{"007.50", '.', true, 7.5},
                    ReadCase{"123456789012345678", '.', true, 123456789012345678.0},
                    ReadCase{"1.7976931348623157E308", '.', true,
                             std::numeric_limits<double>::max()}));

// The whole text has to be one number: 1.5 read with a comma fails at the dot, and 1,000.5 fails
// because digits can't be grouped. A line feed is not skipped as blanks and tabs are, and 1e999 is
// refused, not read as infinity.
INSTANTIATE_TEST_SUITE_P(
    NotNumbers, TryTextToFloatTest,
    testing::Values(
        ReadCase{"", '.', false, kLeftAlone}, ReadCase{" ", '.', false, kLeftAlone},
        ReadCase{".", '.', false, kLeftAlone}, ReadCase{",", ',', false, kLeftAlone},
        ReadCase{"-", '.', false, kLeftAlone}, ReadCase{"1.5", ',', false, kLeftAlone},
        ReadCase{"1,5", '.', false, kLeftAlone}, ReadCase{"1.5.2", '.', false, kLeftAlone},
        ReadCase{"1,000.5", '.', false, kLeftAlone}, ReadCase{"1 2", '.', false, kLeftAlone},
        ReadCase{"--1", '.', false, kLeftAlone}, ReadCase{"- 1", '.', false, kLeftAlone},
        ReadCase{"1e", '.', false, kLeftAlone}, ReadCase{"1e+", '.', false, kLeftAlone},
        ReadCase{"e3", '.', false, kLeftAlone}, ReadCase{".e3", '.', false, kLeftAlone},
        ReadCase{"1e3.5", '.', false, kLeftAlone}, ReadCase{"0x10", '.', false, kLeftAlone},
        ReadCase{"$10", '.', false, kLeftAlone}, ReadCase{"inf", '.', false, kLeftAlone},
        ReadCase{"nan", '.', false, kLeftAlone}, ReadCase{"1d", '.', false, kLeftAlone},
        ReadCase{"1\n", '.', false, kLeftAlone}, ReadCase{"1e999", '.', false, kLeftAlone},
        ReadCase{"-1e999", '.', false, kLeftAlone}));

struct WriteCase {
  double value;
  char separator;
  const char* expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << std::setprecision(17) << c.value << " with " << Quoted(std::string(1, c.separator));
}

class FloatToTextTest : public testing::TestWithParam<WriteCase> {};

TEST_P(FloatToTextTest, WritesTheShortestGeneralForm) {
  EXPECT_EQ(FloatToText(GetParam().value, GetParam().separator), GetParam().expected);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rounding to 15 significant digits turns 0.1 + 0.2 into 0.3. The exponent form starts at 1e15:
// 999999999999999 is written out, while 9999999999999999 has 16 digits and rounds up to 1E16. At
// the small end 0.0001 is written out and 0.00001 becomes 1E-5. Minus zero loses its sign.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatToTextTest,
    testing::Values(
        WriteCase{5.5, '.', "5.5"}, WriteCase{1.2, '.', "1.2"}, WriteCase{1.21, '.', "1.21"},
        WriteCase{100, '.', "100"}, WriteCase{0.5, '.', "0.5"}, WriteCase{0, '.', "0"},
        WriteCase{-0.0, '.', "0"}, WriteCase{-1.5, '.', "-1.5"}, WriteCase{0.1 + 0.2, '.', "0.3"},
        WriteCase{1.0 / 3, '.', "0.333333333333333"}, WriteCase{2.0 / 3, '.', "0.666666666666667"},
        WriteCase{123456789012345.0, '.', "123456789012345"},
        WriteCase{999999999999999.0, '.', "999999999999999"}, WriteCase{1e15, '.', "1E15"},
        WriteCase{1e20, '.', "1E20"}, WriteCase{1234567890123456.0, '.', "1.23456789012346E15"},
        WriteCase{9999999999999999.0, '.', "1E16"}, WriteCase{0.0001, '.', "0.0001"},
        WriteCase{0.00012, '.', "0.00012"}, WriteCase{0.00001, '.', "1E-5"},
        WriteCase{1.5e-5, '.', "1.5E-5"}, WriteCase{-1e-10, '.', "-1E-10"},
        WriteCase{2.5e-100, '.', "2.5E-100"},
        WriteCase{std::numeric_limits<double>::max(), '.', "1.79769313486232E308"},
        WriteCase{std::numeric_limits<double>::denorm_min(), '.', "4.94065645841247E-324"},
        WriteCase{1.2, ',', "1,2"}, WriteCase{-0.25, ',', "-0,25"},
        WriteCase{1.5e-5, ',', "1,5E-5"}, WriteCase{1e20, ',', "1E20"}, WriteCase{100, ',', "100"},
        WriteCase{std::numeric_limits<double>::quiet_NaN(), '.', "NAN"},
        WriteCase{kInf, '.', "INF"}, WriteCase{-kInf, ',', "-INF"}));

// What the pages write, the forms read back: the same 15 digits come out again.
TEST(FloatToText, IsReadBackByTryTextToFloat) {
  for (const char separator : {'.', ','}) {
    for (const double value : {0.1 + 0.2, 1.0 / 3, -2.5e-7, 6.02214076e23, 1e15, 12345.678}) {
      const std::string text = FloatToText(value, separator);
      double read = 0;
      // The checks below need the number, so a failed read ends the test.
      ASSERT_TRUE(TryTextToFloat(text, separator, read)) << text;
      EXPECT_EQ(FloatToText(read, separator), text);
      // The double itself may change: 1.0 / 3 comes back as 0.333333333333333. Rounding to 15
      // digits moves a value by at most 5e-15 of its size, which 1e-14 leaves room for.
      EXPECT_NEAR(read, value, std::abs(value) * 1e-14) << text;
    }
  }
}

}  // namespace
}  // namespace orva::common
