/*
 * Feeds ready-split argument lists to ParseRegArguments and checks the result: the operation, the
 * operands, the switches with their values, and the help flag. Lines that ask for help must parse
 * even when they are otherwise wrong. Other wrong lines must throw a RegError whose detail names
 * the offending word and which asks for the usage to be shown.
 */
#include "admin/reg_arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/reg_error.h"

namespace orva::admin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

TEST(RegArgumentsTest, HelpWinsWhereverItStands) {
  struct Case {
    Args args;
    std::optional<RegOperation> operation;
  };
  const Case cases[] = {
      {{"/?"}, std::nullopt},
      {{"--help"}, std::nullopt},
      {{"query", "/?"}, RegOperation::kQuery},
      {{"QUERY", "HKLM", "-h"}, RegOperation::kQuery},
      {{"import", "-?"}, RegOperation::kImport},
      // Errors earlier on the line do not hide the usage that was asked for.
      {{"add", "/nonsense", "--help"}, RegOperation::kAdd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RegArguments parsed = ParseRegArguments(c.args);
    EXPECT_TRUE(parsed.help);
    EXPECT_EQ(parsed.operation, c.operation);
    // Usage text must exist for nullopt too, because a bare /? names no operation to explain.
    EXPECT_FALSE(RegUsage(c.operation).empty());
  }
}

TEST(RegArgumentsTest, ReadsSwitchesInAnySpellingAndCase) {
  RegArguments parsed = ParseRegArguments({"Query", "HKLM\\Software", "-V", "Port", "/S"});
  EXPECT_EQ(parsed.operation, RegOperation::kQuery);
  EXPECT_THAT(parsed.operands, ElementsAre("HKLM\\Software"));
  // Switches are looked up by their lower-case name without the - or / they were typed with.
  // ASSERT ends the test here on null, before the next line dereferences it.
  ASSERT_NE(parsed.Value("v"), nullptr);
  EXPECT_EQ(*parsed.Value("v"), "Port");
  EXPECT_TRUE(parsed.Has("s"));
  EXPECT_FALSE(parsed.Has("ve"));
}

TEST(RegArgumentsTest, TakesTheArgumentAfterAValueSwitchAsItsValue) {
  RegArguments parsed =
      ParseRegArguments({"add", "HKLM\\x", "/v", "/s", "/d", "-5", "/t", "REG_SZ"});
  // The word after /v is consumed whatever it looks like, so /s becomes the value's name and must
  // not also count as a switch.
  EXPECT_EQ(*parsed.Value("v"), "/s");
  EXPECT_EQ(*parsed.Value("d"), "-5");
  EXPECT_FALSE(parsed.Has("s"));
}

TEST(RegArgumentsTest, TakesPathsAsOperandsThoughTheyBeginWithASlash) {
  RegArguments parsed = ParseRegArguments({"export", "HKLM\\x", "/tmp/orva.reg", "/Y"});
  EXPECT_THAT(parsed.operands, ElementsAre("HKLM\\x", "/tmp/orva.reg"));
  EXPECT_TRUE(parsed.Has("y"));
  EXPECT_THAT(ParseRegArguments({"import", "/x.reg"}).operands, ElementsAre("/x.reg"));
}

TEST(RegArgumentsTest, RefusesWrongLinesNamingWhatIsWrong) {
  struct Case {
    Args args;
    const char* reason;
  };
  // Messages quote a switch as it was typed, -F and not /f, but a clashing pair has a fixed order:
  // /va /ve is reported as "/ve and /va".
  const Case cases[] = {
      {{}, "Name an operation"},
      {{"list", "HKLM"}, "\"list\" is not an operation"},
      {{"query"}, "REG QUERY needs KEY"},
      {{"export", "HKLM"}, "REG EXPORT needs KEY FILE"},
      {{"query", "HKLM", "HKCU"}, "\"HKCU\" is one argument too many"},
      {{"query", "HKLM", "/x"}, "/x is not a switch of REG QUERY"},
      {{"import", "a.reg", "/f"}, "/f is not a switch of REG IMPORT"},
      {{"query", "HKLM", "-va"}, "-va is not a switch of REG QUERY"},
      {{"query", "HKLM", "/v"}, "/v needs a value after it"},
      {{"add", "HKLM", "/d"}, "/d needs a value after it"},
      {{"add", "HKLM", "/f", "-F"}, "-F is given twice"},
      {{"query", "HKLM", "/v", "a", "/ve"}, "/v and /ve cannot be used together"},
      {{"delete", "HKLM\\x", "/va", "/ve"}, "/ve and /va cannot be used together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    try {
      ParseRegArguments(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const RegError& e) {
      EXPECT_EQ(e.headline(), "Invalid syntax.");
      EXPECT_THAT(e.detail(), HasSubstr(c.reason));
      EXPECT_TRUE(e.show_usage());
    }
  }
}

}  // namespace
}  // namespace orva::admin
