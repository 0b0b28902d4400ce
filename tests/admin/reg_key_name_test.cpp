/*
 * Checks how a typed key name becomes a root handle and a path below it. ParseKeyName takes the
 * text and a RootSpelling, which decides whether short roots such as HKLM are allowed, and throws
 * std::invalid_argument with the reason for any name it refuses. FullName must give back the long
 * upper-case root however it was typed, and Child must build the names of keys further down.
 */
#include "admin/reg_key_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace orva::admin {
namespace {

using ::testing::HasSubstr;

// The text as typed, the root it must select, and the full name it must print as.
struct ValidCase {
  const char* text;
  win32::HKEY root;
  const char* full_name;
};

TEST(KeyNameTest, AcceptsEveryRootSpellingInAnyCase) {
  const ValidCase cases[] = {
      {"HKLM", win32::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {"hklm\\Software\\TARROW", win32::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE\\Software\\TARROW"},
      {"HKEY_LOCAL_MACHINE\\Software", win32::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE\\Software"},
      {"Hkey_Local_Machine\\a b\\c", win32::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE\\a b\\c"},
      {"HKCU\\Control Panel\\International", win32::HKEY_CURRENT_USER,
       "HKEY_CURRENT_USER\\Control Panel\\International"},
      {"hkey_current_user", win32::HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      // One trailing backslash is ignored, as Windows does.
      {"HKLM\\Software\\", win32::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE\\Software"},
      {"HKLM\\", win32::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KeyName name = ParseKeyName(c.text, RootSpelling::kShortOrLong);
    EXPECT_EQ(name.root, c.root);
    // The root is normalised but the path keeps its case: hklm\Software\TARROW gives
    // HKEY_LOCAL_MACHINE\Software\TARROW.
    EXPECT_EQ(name.FullName(), c.full_name);
  }
}

TEST(KeyNameTest, ChildExtendsThePath) {
  KeyName root = ParseKeyName("HKCU", RootSpelling::kShortOrLong);
  EXPECT_EQ(root.Child("A").Child("B").FullName(), "HKEY_CURRENT_USER\\A\\B");
  // The path has no leading backslash, and the calls above have left root itself unchanged.
  EXPECT_EQ(root.Child("A").path, "A");
}

struct InvalidCase {
  const char* text;
  RootSpelling spelling;
  const char* reason;
};

TEST(KeyNameTest, RefusesNamesThatAreNoKeyOfThisMachineSayingWhy) {
  // A root must match as a whole word, so HKLMx is refused although it begins with HKLM. The
  // message repeats an absent root as it was typed, hkcc staying in lower case. With kLongOnly, a
  // short root that would otherwise be valid is answered with its long spelling.
  const InvalidCase cases[] = {
      {"HKCR\\.txt", RootSpelling::kShortOrLong, "the root HKCR is not on this machine"},
      {"HKEY_USERS\\S-1-5-18", RootSpelling::kShortOrLong,
       "the root HKEY_USERS is not on this machine"},
      {"hkcc", RootSpelling::kShortOrLong, "the root hkcc is not on this machine"},
      {"HKXX\\Software", RootSpelling::kShortOrLong, "does not begin with HKLM"},
      {"Software\\TARROW", RootSpelling::kShortOrLong, "does not begin with HKLM"},
      {"HKLMx", RootSpelling::kShortOrLong, "does not begin with HKLM"},
      {"", RootSpelling::kShortOrLong, "does not begin with a root key"},
      {"\\\\server\\HKLM\\Software", RootSpelling::kShortOrLong, "does not begin with a root key"},
      {"HKLM\\a\\\\b", RootSpelling::kShortOrLong, "empty key name between backslashes"},
      {"HKLM\\\\", RootSpelling::kShortOrLong, "empty key name"},
      {"HKLM\\Software", RootSpelling::kLongOnly, "must be spelled out as HKEY_LOCAL_MACHINE"},
      {"HKCU", RootSpelling::kLongOnly, "must be spelled out as HKEY_CURRENT_USER"},
      {"HKEY_CLASSES_ROOT\\x", RootSpelling::kLongOnly, "not on this machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseKeyName(c.text, c.spelling);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

TEST(KeyNameTest, RefusesKeyNamesLongerThanTheHiveTakes) {
  // These are the two sides of the limit: a name of 255 characters is accepted, and one of 256
  // below the key a is refused.
  std::string longest(255, 'k');
  EXPECT_EQ(ParseKeyName("HKLM\\" + longest, RootSpelling::kShortOrLong).path, longest);
  EXPECT_THROW(ParseKeyName("HKLM\\a\\" + longest + "k", RootSpelling::kShortOrLong),
               std::invalid_argument);
}

}  // namespace
}  // namespace orva::admin
