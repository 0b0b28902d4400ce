/*
 * Checks that GetLocaleFormatSettings builds its formats from the user's regional settings in the
 * registry and falls back to the locale for what is not stored there. Each test stores its values
 * through SetInternational, if it needs them, and then asks for the settings.
 */
#include "rtl/format_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "rtl/registry.h"
#include "support/machine_folder.h"

namespace orva::rtl {
namespace {

class FormatSettingsTest : public testing::MachineTest {
 protected:
  // Fixes the locale before the first test, overwriting one already set, so that names such as
  // "Sun" do not depend on the environment of the run.
  static void SetUpTestSuite() { setenv("LC_ALL", "C", 1); }

  // Writes below the current user, where a new TRegistry starts, and creates the key if needed.
  // Values not named in the map keep what they had.
  void SetInternational(const std::map<std::string, std::string>& values) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Control Panel\\International", true));
    for (const auto& [name, value] : values) registry.WriteString(name, value);
  }
};

TEST_F(FormatSettingsTest, TimeFormatsFollowTheClockSettings) {
  struct Case {
    const char* itime;
    const char* itlzero;
    const char* iprefix;
    const char* short_time;
    const char* long_time;
  } cases[] = {
      {"1", "1", "0", "hh:mm", "hh:mm:ss"},         {"1", "0", "0", "h:mm", "h:mm:ss"},
      {"0", "0", "0", "h:mm AMPM", "h:mm:ss AMPM"}, {"0", "1", "1", "AMPM hh:mm", "AMPM hh:mm:ss"},
      {"1", "0", "1", "h:mm", "h:mm:ss"},  // the marker position matters only on a 12-hour clock
  };
  for (const auto& c : cases) {
    // All three values are written in each round, so none is left over from the case before.
    SetInternational({{"iTime", c.itime}, {"iTLZero", c.itlzero}, {"iTimePrefix", c.iprefix}});
    common::FormatSettings settings = GetLocaleFormatSettings();
    EXPECT_EQ(settings.ShortTimeFormat, c.short_time) << c.itime << c.itlzero << c.iprefix;
    EXPECT_EQ(settings.LongTimeFormat, c.long_time) << c.itime << c.itlzero << c.iprefix;
  }
}

TEST_F(FormatSettingsTest, DatesSeparatorsAndNamesComeFromTheRegionalSettings) {
  SetInternational(
      {{"sShortDate", "dd.MM.yyyy"}, {"sDate", "."}, {"sDecimal", ","}, {"s1159", "vorm."}});
  common::FormatSettings settings = GetLocaleFormatSettings();
  EXPECT_EQ(settings.ShortDateFormat, "dd.MM.yyyy");
  EXPECT_EQ(settings.DateSeparator, '.');
  EXPECT_EQ(settings.DecimalSeparator, ',');
  EXPECT_EQ(settings.TimeAMString, "vorm.");
  // Only the morning marker was stored, so the afternoon one still comes from the locale.
  EXPECT_EQ(settings.TimePMString, "PM");
  // Day names count from Sunday at index 0, which puts Monday at 1; month names start with January
  // at 0.
  EXPECT_EQ(settings.ShortDayNames[0], "Sun");
  EXPECT_EQ(settings.LongDayNames[1], "Monday");
  EXPECT_EQ(settings.LongMonthNames[0], "January");
}

TEST_F(FormatSettingsTest, TheCLocaleGivesAMonthFirstShortDateAndA24HourClock) {
  common::FormatSettings settings = GetLocaleFormatSettings();
  EXPECT_EQ(settings.ShortDateFormat, "MM/dd/yy");
  EXPECT_EQ(settings.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(settings.DecimalSeparator, '.');
}

}  // namespace
}  // namespace orva::rtl
