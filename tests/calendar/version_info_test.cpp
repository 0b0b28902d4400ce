// TVersionInfo on program files made with the real orva-rc, and on the running test program.
#include "calendar/version_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/machine_folder.h"
#include "support/resource_files.h"

namespace orva::calendar {
namespace {

using orva::testing::CompileResources;
using orva::testing::ElfWithResources;
using orva::testing::PeWithResources;
using orva::testing::WriteBytes;

// Checks what TVersionInfo reads from a program file: the string table chosen by the first
// translation, and empty values where something is missing. Program compiles a resource script,
// wraps it in an ELF file in the machine folder and returns the path for the constructor. The
// tests then look at the public fields Block, KeyPrefix and Values and at the accessors over them.
// One test makes PE files as well, and the last reads the running test program.
class VersionInfoTest : public orva::testing::MachineTest {
 protected:
  std::string Program(const std::string& name, const std::string& source) {
    std::string path = machine_.File(name);
    WriteBytes(path, ElfWithResources(CompileResources(machine_.path(), source), true));
    return path;
  }
};

// Values must keep its full length of kKeyCount empty strings even when nothing was read, so
// positions in it stay valid. Block is left to the callers, because it differs between a file
// without the resource and a resource without a translation.
void ExpectNothing(const TVersionInfo& info) {
  EXPECT_EQ(info.ProductVersion(), "");
  EXPECT_EQ(info.Comments(), "");
  EXPECT_EQ(info.Values, std::vector<std::string>(TVersionInfo::kKeyCount));
  EXPECT_EQ(info.KeyPrefix, "");
}

TEST_F(VersionInfoTest, AFileWithoutVersionResourceHasOnlyEmptyValues) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  // The cases fail at successively later points: no file, no program format, no resources, and
  // finally resources of another kind only.
  const Case cases[] = {
      {"missing file", [&] { return machine_.File("missing"); }},
      {"text file",
       [&] {
         WriteBytes(machine_.File("notes.txt"), {'h', 'i', '\n'});
         return machine_.File("notes.txt");
       }},
      {"program without resources",
       [&] {
         WriteBytes(machine_.File("plain"), ElfWithResources({}, true, false));
         return machine_.File("plain");
       }},
      {"program with messages only",
       [&] { return Program("messages", "MESSAGETABLE { 1, \"m\" }"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVersionInfo info(nullptr, c.make());
    ExpectNothing(info);
    // A null Block tells that no version resource was found at all.
    EXPECT_EQ(info.Block, nullptr);
  }
}

TEST_F(VersionInfoTest, AVersionResourceWithoutTranslationGivesEmptyValues) {
  TVersionInfo info(nullptr, Program("untranslated", R"(VERSIONINFO BEGIN
    BLOCK "StringFileInfo" { BLOCK "040904E4" { VALUE "ProductVersion", "1.0" } }
  END)"));
  // The resource itself was found, so Block is set, yet without a Translation no table is chosen.
  // The value in the 040904E4 table must not be picked up as a fallback.
  EXPECT_NE(info.Block, nullptr);
  ExpectNothing(info);
}

TEST_F(VersionInfoTest, ValuesComeFromTheFirstTranslationsStringTable) {
  // The first translation is 0409/04B0 (Unicode); the 040904E4 table must not be read.
  const std::string source = R"(VERSIONINFO BEGIN
    BLOCK "StringFileInfo" {
      BLOCK "040904E4" { VALUE "ProductVersion", "wrong table" VALUE "Comments", "wrong table" }
      BLOCK "040904B0" {
        VALUE "CompanyName", "Exchange Corp"
        VALUE "FileDescription", "Information store"
        VALUE "FileVersion", "5.5.2653.19"
        VALUE "InternalName", "store"
        VALUE "LegalCopyright", "(C) 1998"
        VALUE "LegalTradeMarks", "TM"
        VALUE "OriginalFilename", "store.exe"
        VALUE "ProductName", "Exchange"
        VALUE "ProductVersion", "5.5"
        VALUE "Comments", "Build 2653.19, Service Pack 4"
      }
    }
    BLOCK "VarFileInfo" { VALUE "Translation", 0x409, 0x4B0, 0x409, 1252 }
  END)";
  // The order is that of the key indexes, since Values is compared position by position and
  // Value(i) is checked against the same list.
  const std::vector<std::string> expected = {"Exchange Corp", "Information store",
                                             "5.5.2653.19",   "store",
                                             "(C) 1998",      "TM",
                                             "store.exe",     "Exchange",
                                             "5.5",           "Build 2653.19, Service Pack 4"};
  // Both file formats must give identical results from the same script.
  for (bool pe : {false, true}) {
    SCOPED_TRACE(pe ? "PE32+" : "ELF64");
    std::string file = machine_.File(pe ? "store.exe" : "store");
    // The PE tree is compiled for address 0x3000 and must be placed at that same address in the
    // next line; the ELF tree uses 0.
    auto tree = CompileResources(machine_.path(), source, pe ? 0x3000 : 0);
    WriteBytes(file, pe ? PeWithResources(tree, true, 0x3000) : ElfWithResources(tree, true));
    TVersionInfo info(nullptr, file);
    // Language and code page become four hexadecimal digits each: 0x409 and 0x4B0 give 040904B0.
    // The second pair, with 1252 (0x4E4), would lead to the wrong table.
    EXPECT_EQ(info.KeyPrefix, "\\StringFileInfo\\040904B0\\");
    EXPECT_EQ(info.Values, expected);
    EXPECT_EQ(info.ProductVersion(), "5.5");
    EXPECT_EQ(info.Comments(), "Build 2653.19, Service Pack 4");
    for (int i = 0; i < TVersionInfo::kKeyCount; ++i)
      EXPECT_EQ(info.Value(i), expected[static_cast<std::size_t>(i)]);
    // Indexes just outside 0 to kKeyCount - 1 give an empty string rather than reading beyond
    // Values.
    EXPECT_EQ(info.Value(-1), "");
    EXPECT_EQ(info.Value(TVersionInfo::kKeyCount), "");
  }
}

TEST_F(VersionInfoTest, AbsentKeysAreEmptyAndHexDigitsAreUpperCase) {
  // The table is named in lower case, 040704e4, while the prefix is built in upper case.
  // ProductVersion is still found, so the lookup must ignore the case of block names.
  TVersionInfo info(nullptr, Program("german", R"(VERSIONINFO BEGIN
    BLOCK "StringFileInfo" { BLOCK "040704e4" { VALUE "ProductVersion", "2.0" } }
    BLOCK "VarFileInfo" { VALUE "Translation", 0x407, 0x4e4 }
  END)"));
  EXPECT_EQ(info.KeyPrefix, "\\StringFileInfo\\040704E4\\");
  EXPECT_EQ(info.ProductVersion(), "2.0");
  // A key missing from a table that was found reads as empty, the same as when there is no table.
  EXPECT_EQ(info.Comments(), "");
  EXPECT_EQ(info.Value(TVersionInfo::kCompanyName), "");
}

TEST(VersionInfoOfTheRunningProgramTest, AnEmptyNameIsTheProgramsOwnFile) {
  // No file is made here: the values come from the version resource built into the test program,
  // so a change to that resource has to be matched below.
  TVersionInfo info(nullptr, "");
  EXPECT_EQ(info.KeyPrefix, "\\StringFileInfo\\040904E4\\");
  EXPECT_EQ(info.Value(TVersionInfo::kCompanyName), "TARROW");
  EXPECT_EQ(info.Value(TVersionInfo::kInternalName), "calendar_test");
  EXPECT_EQ(info.Value(TVersionInfo::kProductName), "Orvandel");
  EXPECT_EQ(info.Comments(), "Built for the tests");
}

}  // namespace
}  // namespace orva::calendar
