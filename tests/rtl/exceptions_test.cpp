/*
 * Pins the texts, codes and class names of the exception family. Errors are built directly or
 * raised through CheckWin32, then examined through the common base Exception.
 */
#include "rtl/exceptions.h"

#include <gtest/gtest.h>

#include <functional>

namespace orva::rtl {
namespace {

TEST(ExceptionsTest, Win32ErrorCarriesCodeAndSystemTextWithoutItsPeriod) {
  EWin32Error access(win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(access.ErrorCode(), win32::ERROR_ACCESS_DENIED);
  std::string expected = "Win32 Error.  Code: 5.\n" + SysErrorMessage(5);
  EXPECT_EQ(access.Message(), expected);
  EXPECT_FALSE(SysErrorMessage(5).empty());
  EXPECT_NE(SysErrorMessage(5).back(), '.');

  // 0xDEAD is 57005 in decimal. The system has no text for it here, so the message ends right
  // after the line break.
  EXPECT_EQ(EWin32Error(0xDEAD).Message(), "Win32 Error.  Code: 57005.\n");
}

TEST(ExceptionsTest, EachClassNamesItselfAndCatchesAsItsBase) {
  struct Case {
    std::function<void()> raise;
    const char* class_name;
  } cases[] = {
      {[] { throw ERegistryException("r"); }, "ERegistryException"},
      {[] { throw EConvertError("c"); }, "EConvertError"},
      {[] { throw ERangeError("r"); }, "ERangeError"},
      {[] { throw EAssertionFailed("TarrRegistry", 7); }, "EAssertionFailed"},
      {[] { CheckWin32(2); }, "EWin32Error"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.class_name << " was not raised";
    } catch (const Exception& e) {
      // Catching by reference keeps the thrown object whole, so ClassName answers for the derived
      // class and not for Exception.
      EXPECT_STREQ(e.ClassName(), c.class_name);
    }
  }
  EXPECT_NO_THROW(CheckWin32(0));
  EXPECT_EQ(EAssertionFailed("TarrRegistry", 7).Message(),
            "Assertion failure (TarrRegistry, line 7)");
}

}  // namespace
}  // namespace orva::rtl
