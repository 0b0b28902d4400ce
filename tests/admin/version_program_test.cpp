// orva-admin version: a program file's version information, through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "support/machine_folder.h"
#include "support/resource_files.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Checks how orva-admin version prints the version resource of a program file, as text and as
// JSON, and how it refuses files that have none. The first test reads the built orva-admin itself;
// the others make their files in the machine folder with the resource helpers and then pass the
// path to the program. Admin starts the real program each time, so the tests compare complete
// output and exit codes, not the results of internal calls.
class VersionProgramTest : public MachineTest {
 protected:
  static ProgramResult Admin(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(args, {.stdin_text = {}, .environment = {"LC_ALL=C"}, .prefix = {}});
  }
};

TEST_F(VersionProgramTest, OurProgramsCarryTheProductsVersion) {
  // The same path is used to start the program and as its argument, so the expected File line can
  // be built from it.
  std::string admin = BuiltProgram("bin/orva-admin");
  ProgramResult shown = Admin({"version", admin});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("File:            " + admin + "\n"));
  EXPECT_THAT(shown.out, HasSubstr("Translation:     040904E4\n"));
  EXPECT_THAT(shown.out, HasSubstr("\nStringFileInfo\\040904E4\n"));
  EXPECT_THAT(shown.out, HasSubstr("    CompanyName:         TARROW\n"));
  EXPECT_THAT(shown.out, HasSubstr("    ProductName:         Orvandel\n"));
  EXPECT_THAT(shown.out, HasSubstr("    InternalName:        orva-admin\n"));
  EXPECT_THAT(shown.out, HasSubstr("    OriginalFilename:    orva-admin\n"));
  // The fixed info and the texts are made from the one project version.
  std::smatch version;
  // The leading newline picks the unindented FileVersion of the fixed info, not the indented text
  // of the same name. The match holds iterators into shown.out, so that string must stay unchanged
  // while version[1] is used. The ASSERT keeps an empty match from being compared below.
  ASSERT_TRUE(std::regex_search(
      shown.out, version, std::regex("\nFileVersion:     ([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)\n")));
  EXPECT_THAT(shown.out, HasSubstr("    FileVersion:         " + version[1].str() + "\n"));
  EXPECT_THAT(shown.out, HasSubstr("    ProductVersion:      " + version[1].str() + "\n"));

  // Without a path the program describes its own file.
  ProgramResult itself = Admin({"version"});
  ASSERT_EQ(itself.exit_code, 0) << itself.err;
  EXPECT_THAT(itself.out, HasSubstr("    InternalName:        orva-admin\n"));

  ProgramResult json = Admin({"version", admin, "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_THAT(json.out,
              HasSubstr("\"Translations\": [\"040904E4\"], \"StringFileInfo\": {\"040904E4\": "
                        "{\"CompanyName\": \"TARROW\", "));
  EXPECT_THAT(json.out, HasSubstr("\"ProductName\": \"Orvandel\""));
}

TEST_F(VersionProgramTest, AWindowsProgramIsReadTheSame) {
  // The script has two string tables, and its translations are given in decimal for the code page:
  // 1200 is 0x4B0, hence the table names ending in 04B0. The address 0x4000 must be the one passed
  // to PeWithResources below, since resource entries in a PE file refer to their data by address
  // in the loaded image.
  FileBytes tree = CompileResources(machine_.path(), R"rc(
1 VERSIONINFO
  FILEVERSION 5,5,2653,19
  PRODUCTVERSION 5,5,0,0
  FILETYPE VFT_APP
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "CompanyName", "TARROW"
      VALUE "ProductName", "Orvandel"
      VALUE "Comments", "caf\u00e9, \"quoted\""
    END
    BLOCK "040704B0"
    BEGIN
      VALUE "ProductName", "Orvandel (deutsch)"
    END
  END
  BLOCK "VarFileInfo" { VALUE "Translation", 0x409, 1200, 0x407, 1200 }
END
)rc",
                                    0x4000);
  std::string file = machine_.File("store.exe");
  WriteBytes(file, PeWithResources(tree, true, 0x4000));

  ProgramResult shown = Admin({"version", file});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, "File:            " + file +
                           "\n"
                           "FileVersion:     5.5.2653.19\n"
                           "ProductVersion:  5.5.0.0\n"
                           "FileFlags:       0x00000000\n"
                           "FileOS:          0x00040004\n"
                           "FileType:        1 (application)\n"
                           "Translation:     040904B0 040704B0\n"
                           "\n"
                           "StringFileInfo\\040904B0\n"
                           "    CompanyName:         TARROW\n"
                           "    ProductName:         Orvandel\n"
                           "    Comments:            caf\xc3\xa9, \"quoted\"\n"
                           "\n"
                           "StringFileInfo\\040704B0\n"
                           "    ProductName:         Orvandel (deutsch)\n");

  // Here --json stands before the file and in the test above after it; both orders must work.
  ProgramResult json = Admin({"version", "--json", file});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_THAT(json.out,
              HasSubstr("\"FileVersion\": \"5.5.2653.19\", \"ProductVersion\": \"5.5.0.0\""));
  // Quotes inside a value are escaped for JSON. The three closing braces end the German table,
  // StringFileInfo and the whole object.
  EXPECT_THAT(json.out, HasSubstr("\"Comments\": \"caf\xc3\xa9, \\\"quoted\\\"\"}, "
                                  "\"040704B0\": {\"ProductName\": \"Orvandel (deutsch)\"}}}\n"));
}

TEST_F(VersionProgramTest, FilesWithoutVersionInformationAreClearErrors) {
  // A case makes its file only when its turn comes, through a function, and message is the part of
  // the error that follows the path.
  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* message;
  };
  const Case cases[] = {
      {"text file",
       [&] {
         WriteBytes(machine_.File("notes.txt"), {'h', 'i', '\n'});
         return machine_.File("notes.txt");
       },
       "is not a program file (neither ELF nor Windows PE)."},
      {"missing file", [&] { return machine_.File("missing"); }, "does not exist."},
      {"program without resources",
       [&] {
         // This is a real ELF file, so it gets past the check of the file format and must fail for
         // its lack of version information instead.
         WriteBytes(machine_.File("plain"), ElfWithResources({}, true, false));
         return machine_.File("plain");
       },
       "has no version information."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.make();
    ProgramResult shown = Admin({"version", file});
    EXPECT_EQ(shown.exit_code, 1);
    // Nothing may reach standard output on failure, so a caller reading it never takes an error
    // for a result.
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, "ERROR: " + file + " " + c.message + "\n");
  }
}

}  // namespace
}  // namespace orva::testing
