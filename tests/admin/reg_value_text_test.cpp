/*
 * Checks the conversions between a registry value's raw bytes and its text, along with the names
 * of the types. Tables of cases drive the data tests, and the loop over each table traces the
 * row's text so that a failure names its row. The two directions are not mirror images: showing a
 * string stops at its first NUL, while converting one adds the terminator that the stored form
 * needs. Text that does not fit its type must raise std::invalid_argument with the reason in its
 * message.
 */
#include "admin/reg_value_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "reg_bytes.h"

namespace orva::admin {
namespace {

using ::testing::HasSubstr;

TEST(ValueTextTest, NamesTypesAsWindowsDoes) {
  EXPECT_EQ(TypeName(win32::REG_SZ), "REG_SZ");
  EXPECT_EQ(TypeName(win32::REG_QWORD), "REG_QWORD");
  EXPECT_EQ(TypeName(win32::REG_DWORD_BIG_ENDIAN), "REG_DWORD_BIG_ENDIAN");
  // A number without a name falls back to REG_ and its hex form.
  EXPECT_EQ(TypeName(0x20), "REG_0x20");
}

TEST(ValueTextTest, AddSetsOnlyItsSevenTypesInAnyCase) {
  EXPECT_EQ(SettableType("reg_dword"), win32::REG_DWORD);
  EXPECT_EQ(SettableType("REG_Multi_SZ"), win32::REG_MULTI_SZ);
  EXPECT_EQ(SettableType("REG_NONE"), win32::REG_NONE);
  // A type that exists can still be refused for setting, and the REG_ prefix is required.
  EXPECT_EQ(SettableType("REG_LINK"), std::nullopt);
  EXPECT_EQ(SettableType("DWORD"), std::nullopt);
}

struct ShownCase {
  win32::DWORD type;
  Bytes data;
  const char* text;
};

TEST(ValueTextTest, ShowsDataAsRegQueryDoes) {
  // Numbers are little-endian and lose their leading zeros: 90 1f 00 00 is 0x00001f90, shown as
  // 0x1f90. The string_view lengths keep the embedded NULs, at the first of which a plain literal
  // would end.
  const ShownCase cases[] = {
      {win32::REG_DWORD, {0x90, 0x1f, 0, 0}, "0x1f90"},
      {win32::REG_DWORD, {0xff, 0xff, 0xff, 0xff}, "0xffffffff"},
      {win32::REG_QWORD, {0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12, 0, 0}, "0x123456789abc"},
      {win32::REG_SZ, Of(std::string_view("C:\\Orva\0", 8)), "C:\\Orva"},
      {win32::REG_EXPAND_SZ, Of(std::string_view("%TEMP%\0", 7)), "%TEMP%"},
      {win32::REG_SZ, Of("no NUL"), "no NUL"},
      {win32::REG_SZ, Of(std::string_view("a\0b\0", 4)), "a"},
      {win32::REG_MULTI_SZ, Of(std::string_view("one\0two\0\0", 9)), "one\\0two"},
      {win32::REG_MULTI_SZ, Of(std::string_view("\0", 1)), ""},
      {win32::REG_BINARY, {0x00, 0xab, 0x1f}, "00AB1F"},
      {win32::REG_NONE, Of(std::string_view("ab\0", 3)), "616200"},
      // Numbers of the wrong size are shown as their bytes.
      {win32::REG_DWORD, {1, 2}, "0102"},
      {win32::REG_QWORD, {1, 2, 3, 4}, "01020304"},
      {win32::REG_BINARY, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DataText(c.type, c.data), c.text);
  }
}

struct DataCase {
  win32::DWORD type;
  const char* text;
  const char* separator;
  Bytes data;
};

TEST(ValueTextTest, ConvertsAddDataOfEachType) {
  // A REG_MULTI_SZ gets a NUL after each string and one more for the list: a and bc become six
  // bytes. With a comma as separator, backslash and zero are ordinary characters.
  const DataCase cases[] = {
      {win32::REG_SZ, "8080", "\\0", Of(std::string_view("8080\0", 5))},
      {win32::REG_SZ, "", "\\0", {0}},
      {win32::REG_EXPAND_SZ, "%PATH%", "\\0", Of(std::string_view("%PATH%\0", 7))},
      {win32::REG_NONE, "x", "\\0", {'x', 0}},
      {win32::REG_DWORD, "8080", "\\0", {0x90, 0x1f, 0, 0}},
      {win32::REG_DWORD, "0x1F90", "\\0", {0x90, 0x1f, 0, 0}},
      {win32::REG_DWORD, "4294967295", "\\0", {0xff, 0xff, 0xff, 0xff}},
      {win32::REG_DWORD, "0xffffffff", "\\0", {0xff, 0xff, 0xff, 0xff}},
      {win32::REG_DWORD, "", "\\0", {0, 0, 0, 0}},
      {win32::REG_QWORD, "0x123456789abc", "\\0", {0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12, 0, 0}},
      {win32::REG_QWORD, "18446744073709551615", "\\0", Bytes(8, 0xff)},
      {win32::REG_MULTI_SZ, "a\\0bc", "\\0", Of(std::string_view("a\0bc\0\0", 6))},
      {win32::REG_MULTI_SZ, "a,b", ",", Of(std::string_view("a\0b\0\0", 5))},
      {win32::REG_MULTI_SZ, "a\\0b", ",", Of(std::string_view("a\\0b\0\0", 6))},
      {win32::REG_MULTI_SZ, "", "\\0", {0}},
      {win32::REG_BINARY, "00aBff", "\\0", {0x00, 0xab, 0xff}},
      {win32::REG_BINARY, "", "\\0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DataFromText(c.type, c.text, c.separator), c.data);
  }
}

struct BadDataCase {
  win32::DWORD type;
  const char* text;
  const char* reason;
};

TEST(ValueTextTest, RefusesAddDataThatIsNotOfItsType) {
  // The number limits are tested one past the maximum, such as 4294967296 for 32 bits. A trailing
  // separator counts as an empty string after it.
  const BadDataCase cases[] = {
      {win32::REG_DWORD, "4294967296", "REG_DWORD data \"4294967296\" is larger than 4294967295"},
      {win32::REG_DWORD, "0x100000000", "is larger than"},
      {win32::REG_DWORD, "-1", "is not a decimal number"},
      {win32::REG_DWORD, "12abc", "is not a decimal number"},
      {win32::REG_DWORD, "0x", "is not a decimal number"},
      {win32::REG_DWORD, "0xfg", "is not a decimal number"},
      {win32::REG_QWORD, "18446744073709551616", "REG_QWORD data"},
      {win32::REG_BINARY, "abc", "odd number of hex digits"},
      {win32::REG_BINARY, "zz", "not a hex digit"},
      {win32::REG_MULTI_SZ, "a\\0\\0b", "empty string"},
      {win32::REG_MULTI_SZ, "a\\0", "empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      DataFromText(c.type, c.text);
      // Reached only if nothing was thrown; it records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

}  // namespace
}  // namespace orva::admin
