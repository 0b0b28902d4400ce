/*
 * Checks conversions, path splitting and the clock of the system utilities, and that number texts
 * follow the decimal separator stored in the machine's registry.
 */
#include "rtl/sysutils.h"

#include <gtest/gtest.h>

#include <cmath>

#include "rtl/exceptions.h"
#include "rtl/registry.h"
#include "support/machine_folder.h"
#include "win32/machine.h"

namespace orva::rtl {
namespace {

TEST(SysUtilsTest, StrToIntRaisesTheConversionOrTheRangeError) {
  // A leading blank, a sign and $ for hexadecimal are accepted together; a trailing blank is not.
  EXPECT_EQ(StrToInt(" -$10"), -16);
  EXPECT_THROW(StrToInt("12 "), EConvertError);
  // One more than the largest 32-bit signed integer: well formed, so it is a range error and not a
  // conversion error.
  EXPECT_THROW(StrToInt("2147483648"), ERangeError);
  try {
    StrToInt("abc");
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
  }
  EXPECT_EQ(StrToIntDef("abc", 7), 7);
}

TEST(SysUtilsTest, ProgramFolderEndsWithItsSlash) {
  std::string program = ProgramFileName();
  EXPECT_EQ(ExtractFilePath(program) + "rtl_test", program);
  EXPECT_EQ(ExtractFilePath("/opt/orva/bin/orva"), "/opt/orva/bin/");
  EXPECT_EQ(ExtractFilePath("orva"), "");
}

TEST(SysUtilsTest, NowIsTodayPlusTheTimeOfDay) {
  common::TDateTime today = Date();
  common::TDateTime now = Now();
  EXPECT_EQ(today, std::floor(today));
  EXPECT_GE(now, today);
  // Days are the unit, so 0.0001 allows about 8.6 s past midnight.
  EXPECT_LT(now, today + 1.0001);  // a midnight between the two calls is allowed
}

class DecimalSeparatorTest : public testing::MachineTest {};

TEST_F(DecimalSeparatorTest, FloatTextsUseTheMachinesSeparator) {
  {
    // The inner block closes the registry before the folder is set again.
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Control Panel\\International", true));
    registry.WriteString("sDecimal", ",");
  }
  win32::SetMachineFolder(machine_.path());  // as at a new start: settings are read once
  EXPECT_DOUBLE_EQ(StrToFloat("1,21"), 1.21);
  EXPECT_THROW(StrToFloat("1.21"), EConvertError);
  EXPECT_EQ(FloatToStr(5.5), "5,5");
}

}  // namespace
}  // namespace orva::rtl
