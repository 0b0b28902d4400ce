/*
 * Checks the conversion of UTF-8 text to a single-byte code page and the choice of that page from
 * the machine's registry. One table gives each text with its expected bytes in ISO 8859-1 and
 * Windows-1252, and a parameterised test converts it to both. A second fixture writes the ACP
 * value and checks that it decides the page when the caller names none.
 */
#include "exchange/ansi_text.h"

#include <gtest/gtest.h>

#include "support/machine_folder.h"
#include "win32/registry.h"

namespace orva::exchange {
namespace {

struct Conversion {
  const char* name;
  const char* utf8;
  const char* latin1;
  const char* windows1252;
};

const Conversion kConversions[] = {
    {"Ascii", "Meeting 10:00", "Meeting 10:00", "Meeting 10:00"},
    {"Latin1Letters", "Caf\u00e9 M\u00fcller \u00a7", "Caf\xe9 M\xfcller \xa7",
     "Caf\xe9 M\xfcller \xa7"},
    {"NoBreakSpaceStays", "10\u00a0km", "10\xa0km", "10\xa0km"},
    {"SingleCurlyQuotes", "\u2018a\u2019", "'a'",
     "\x91"
     "a\x92"},
    {"DoubleCurlyQuotes", "\u201cHi\u201d \u201e", "\"Hi\" \"", "\x93Hi\x94 \x84"},
    {"Dashes", "a\u2013b\u2014c\u2010d", "a-b-c-d",
     "a\x96"
     "b\x97"
     "c-d"},
    {"Ellipsis", "wait\u2026", "wait...", "wait\x85"},
    {"Euro", "5 \u20ac", "5 ?", "5 \x80"},
    {"CjkCharacter", "\u4f1a\u8b70", "??", "??"},
    {"MalformedUtf8",
     "a\xff"
     "b\xc3",
     "a?b?", "a?b?"},
};

class AnsiTextTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(AnsiTextTest, ConvertsToEachCodePage) {
  const Conversion& c = GetParam();
  EXPECT_EQ(ToAnsiCodePage(c.utf8, AnsiCodePage::kIso8859_1), c.latin1);
  EXPECT_EQ(ToAnsiCodePage(c.utf8, AnsiCodePage::kWindows1252), c.windows1252);
}

// The name becomes part of the test's name, so it must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Texts, AnsiTextTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

class MachineCodePageTest : public testing::MachineTest {
 protected:
  static void SetAcp(const std::string& value) {
    using namespace win32;
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0,
                       nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // The extra byte stores the terminating NUL along with the text.
    ASSERT_EQ(RegSetValueEx(key, "ACP", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(MachineCodePageTest, TheMachineSettingChoosesTheCodePage) {
  EXPECT_EQ(MachineAnsiCodePage(), AnsiCodePage::kIso8859_1);  // nothing set
  EXPECT_EQ(ToAnsiCodePage("\u2019"), "'");
  // Each change counts from the next call on, so the page isn't remembered from the first query.
  SetAcp("1252");
  EXPECT_EQ(MachineAnsiCodePage(), AnsiCodePage::kWindows1252);
  EXPECT_EQ(ToAnsiCodePage("\u2019"), "\x92");
  SetAcp("28591");
  EXPECT_EQ(MachineAnsiCodePage(), AnsiCodePage::kIso8859_1);
  SetAcp("932");  // a code page we do not have: the default
  EXPECT_EQ(MachineAnsiCodePage(), AnsiCodePage::kIso8859_1);
}

}  // namespace
}  // namespace orva::exchange
