/*
 * Checks where GetLocaleInfo takes its text from: a value under Control Panel\International in the
 * current user's registry wins, and what is not set there comes from the POSIX locale. The fixture
 * fixes LC_ALL to C, so the expected fallback texts do not depend on the environment. The tests
 * write through the registry calls and read back through a helper that strips the terminator.
 */
#include "win32/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/machine_folder.h"
#include "win32/registry.h"

namespace orva::win32 {
namespace {

std::string Info(LCTYPE type) {
  char buffer[128];
  int length = GetLocaleInfo(LOCALE_USER_DEFAULT, type, buffer, sizeof buffer);
  EXPECT_GT(length, 0) << "type " << type;
  // The returned length counts the NUL, so "/" is reported as 2 and one is taken off. A failed
  // call yields an empty string, after the check above has recorded the failure.
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length - 1)) : "";
}

// A failing ASSERT leaves only this helper, so the calling test still runs on to its own checks.
void SetInternational(const char* name, const std::string& value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Control Panel\\International", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class LocaleTest : public orva::testing::MachineTest {
 protected:
  // The POSIX locale is read once per process; these tests expect the C locale.
  static void SetUpTestSuite() { setenv("LC_ALL", "C", 1); }
};

TEST_F(LocaleTest, WithoutRegistryValuesTheCLocaleSpeaksInWindowsNotation) {
  struct Case {
    LCTYPE type;
    const char* expected;
  } cases[] = {
      {LOCALE_SSHORTDATE, "MM/dd/yy"},
      {LOCALE_SDATE, "/"},
      {LOCALE_STIME, ":"},
      {LOCALE_STIMEFORMAT, "HH:mm:ss"},
      {LOCALE_ITIME, "1"},
      {LOCALE_ITLZERO, "1"},
      {LOCALE_ITIMEMARKPOSN, "0"},
      {LOCALE_SDECIMAL, "."},
      {LOCALE_S1159, "AM"},
      {LOCALE_S2359, "PM"},
      {LOCALE_SDAYNAME1, "Monday"},
      {LOCALE_SDAYNAME1 + 6, "Sunday"},
      {LOCALE_SABBREVDAYNAME1, "Mon"},
      {LOCALE_SMONTHNAME1 + 11, "December"},
      {LOCALE_SABBREVMONTHNAME1, "Jan"},
      {LOCALE_SLONGDATE, "dddd, MMMM d, yyyy"},
  };
  for (const auto& c : cases) EXPECT_EQ(Info(c.type), c.expected) << "type " << c.type;
}

TEST_F(LocaleTest, RegistryValuesOverrideTheLocale) {
  SetInternational("sShortDate", "dd.MM.yyyy");
  SetInternational("sDate", ".");
  SetInternational("iTime", "0");
  SetInternational("s1159", "vorm.");
  EXPECT_EQ(Info(LOCALE_SSHORTDATE), "dd.MM.yyyy");
  EXPECT_EQ(Info(LOCALE_SDATE), ".");
  EXPECT_EQ(Info(LOCALE_ITIME), "0");
  EXPECT_EQ(Info(LOCALE_S1159), "vorm.");
  EXPECT_EQ(Info(LOCALE_STIME), ":");  // not set: still the locale's
}

TEST_F(LocaleTest, BufferRulesFollowWindows) {
  // A null buffer of size 0 asks how much room is needed: "MM/dd/yy" has 8 characters, and the NUL
  // makes 9.
  EXPECT_EQ(GetLocaleInfo(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, nullptr, 0), 9);
  char small[4];
  EXPECT_EQ(GetLocaleInfo(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, small, sizeof small), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char buffer[16];
  EXPECT_EQ(GetLocaleInfo(LOCALE_USER_DEFAULT, 0x7777, buffer, sizeof buffer), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

}  // namespace
}  // namespace orva::win32
