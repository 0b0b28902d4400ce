// What every program tells an administrator about itself: its version, orva's usage, and the man
// pages that help2man makes from them at build time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// man as an administrator's terminal would run it, 80 columns wide, plain ASCII, not paged.
ProgramResult Man(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"env",          "LANG=C",    "LC_ALL=C", "MANWIDTH=80",
                                   "MANPAGER=cat", "PAGER=cat", "man"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProgram(argv);
}

class ProgramManualTest : public MachineTest {
 protected:
  // A machine folder that is not there: asking a program about itself must not make one.
  std::string Absent() const { return machine_.File("absent"); }
  ProgramResult Run(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"env", "ORVA_MACHINE=" + Absent(),
                                     BuiltProgram("bin/" + program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv);
  }
  void ExpectNothingCreated() { EXPECT_FALSE(std::filesystem::exists(Absent())); }
};

TEST_F(ProgramManualTest, EveryProgramTellsItsVersion) {
  const std::string version = ORVA_VERSION;
  struct Case {
    const char* program;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"orva", "orva (Orva) " + version + "\n"},
      {"orva-admin", "orva-admin (Orva) " + version + "\n"},
      {"kestrin", "kestrin (Orva) " + version + "\n"},
      {"orva-phone", "orva-phone (Orva) " + version + "\n"},
      // The information store tells the version of the store it emulates, which the service
      // checks.
      {"orva-store", "Orva information store 5.5 (Service Pack 4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramResult result = Run(c.program, {"--version"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.line);
    EXPECT_EQ(result.err, "");
  }
  ExpectNothingCreated();
}

TEST_F(ProgramManualTest, OrvaPrintsItsUsageWithoutTouchingTheMachine) {
  ProgramResult result = Run("orva", {"--help"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, StartsWith("Usage: orva\n"));
  for (const char* part : {"/INSTALL", "/ServiceStartName=ACCOUNT", "/UNINSTALL", "/SILENT",
                           "orva-admin service start Orvandel", "SIGUSR1"}) {
    EXPECT_THAT(result.out, HasSubstr(part));
  }
  // Asked among other switches too: nothing is installed.
  result = Run("orva", {"/INSTALL", "--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out, StartsWith("Usage: orva\n"));
  ExpectNothingCreated();
}

TEST_F(ProgramManualTest, TheManPagesRenderWithoutWarnings) {
  if (!HaveProgram("man")) FAIL() << "no man (scripts/install-deps installs man-db)";
  struct Page {
    const char* file;
    const char* name_line;  // the NAME section's line
  };
  const std::vector<Page> pages = {
      {"orva.8", "orva - the Orvandel service"},
      {"orva-admin.8", "orva-admin - the administrator's tool"},
      {"orva-store.8", "orva-store - the information store's program"},
      {"kestrin.8", "kestrin - enters Orvandel into the mail server's directory"},
      {"orva-phone.1", "orva-phone - a WML phone in the browser"},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.file);
    std::string path = BuiltProgram(std::string("man/") + page.file);
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " was not built";
    ProgramResult shown = Man({"--warnings", "-l", path});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.err, "") << "man's warnings";
    EXPECT_THAT(shown.out, HasSubstr(page.name_line));
    for (const char* section : {"SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "SEE ALSO"})
      EXPECT_THAT(shown.out, HasSubstr(section));
  }
  // The service's page names its files and the program's switches, from its --help.
  ProgramResult orva = Man({"-l", BuiltProgram("man/orva.8")});
  EXPECT_THAT(orva.out, HasSubstr("/var/lib/orva"));
  EXPECT_THAT(orva.out, HasSubstr("/ServiceStartName=ACCOUNT"));
  EXPECT_THAT(orva.out, HasSubstr("Orva " ORVA_VERSION));
}

}  // namespace
}  // namespace orva::testing
