#include "common/ascii_case.h"

#include <gtest/gtest.h>

namespace orva::common {
namespace {

TEST(AsciiCaseTest, FoldsAsciiLettersOnlyWhateverTheLocale) {
  // 0xC9 is "É" in ISO-8859-1 and a lead byte in UTF-8: it stays as it is in every locale.
  EXPECT_EQ(AsciiLowercase("HKEY_Local \xc9\xe9 [Z@]"), "hkey_local \xc9\xe9 [z@]");
  EXPECT_EQ(AsciiUppercase("rrule;x-a \xe9\xc9 {a`}"), "RRULE;X-A \xe9\xc9 {A`}");
  EXPECT_EQ(AsciiUpper(u'q'), u'Q');
  EXPECT_EQ(AsciiUpper(u'\u00e9'), u'\u00e9');
  EXPECT_EQ(AsciiLower('\xc9'), '\xc9');
}

TEST(AsciiCaseTest, ComparesWithoutRegardToCase) {
  struct Case {
    bool (*compare)(std::string_view, std::string_view);
    std::string_view a, b;
    bool same;
  } cases[] = {
      {SameNoCase, "LocalHost", "localhost", true},
      {SameNoCase, "localhost", "localhos", false},
      {SameNoCase, "\xc9t\xc9", "\xe9t\xe9", false},  // no fold beyond ASCII
      {SameNoCase, "", "", true},
      {StartsWithNoCase, "HTTPS://x", "https://", true},
      {StartsWithNoCase, "http", "https://", false},
      {EndsWithNoCase, "/cal/Work.ICS", ".ics", true},
      {EndsWithNoCase, "ics", ".ics", false},
      {EndsWithNoCase, "a.icz", ".ics", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.compare(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace orva::common
