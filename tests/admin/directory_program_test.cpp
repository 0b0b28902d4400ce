// orva-admin directory, through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/accounts.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DirectoryProgramTest : public MachineTest {
 protected:
  static ProgramResult Admin(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(args);
  }
};

TEST_F(DirectoryProgramTest, InitCreatesTheSiteOnceAndNamesTheServerAfterTheComputer) {
  ProgramResult init = Admin({"directory", "init", "--organization", "Acme", "--site", "Main"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  // No --server is given, so the last part of the name must be this computer's own, which differs
  // from host to host and is therefore asked for here.
  std::string server = "/o=Acme/ou=Main/cn=Configuration/cn=Servers/cn=" + win32::ComputerName();
  EXPECT_THAT(init.out, HasSubstr("created  " + server + "\n"));
  // Repeating the same init must succeed and report the objects as existing, so it can be run
  // again without harm to a finished directory.
  ProgramResult again = Admin({"directory", "init", "--organization", "Acme", "--site", "Main"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("created")));
  EXPECT_THAT(again.out, HasSubstr("exists   " + server + "\n"));

  // A slash separates the parts of a distinguished name, so an organization called A/B could not
  // be told from two parts.
  ProgramResult bad = Admin({"directory", "init", "--organization", "A/B", "--site", "Main"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("ERROR: the organization \"A/B\""));
}

TEST_F(DirectoryProgramTest, ListAndShowPrintEveryAttribute) {
  // A fixed --server makes the listings below the same on every host.
  ASSERT_EQ(
      Admin({"directory", "init", "--organization", "Acme", "--site", "Main", "--server", "EXCH01"})
          .exit_code,
      0);
  ProgramResult list = Admin({"directory", "list", "--class", "computer"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // MatchesRegex has to match the whole output, so EXCH01 must be the only computer listed, with
  // just these attributes. Each " +" leaves the width of the name column open.
  EXPECT_THAT(list.out,
              ::testing::MatchesRegex(
                  "/o=Acme/ou=Main/cn=Configuration/cn=Servers/cn=EXCH01\n"
                  "    Obj-Class +Computer\n"
                  "    Common-Name +EXCH01\n"
                  "    Obj-Dist-Name +/o=Acme/ou=Main/cn=Configuration/cn=Servers/cn=EXCH01\n"
                  "    USN-Created +1\n"
                  "    USN-Changed +1\n"));

  // The name is asked for in capitals and answered in the case it was created with, so lookup
  // ignores case while the stored spelling is kept.
  ProgramResult json = Admin({"directory", "show", "/O=ACME/OU=MAIN", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"dn\": \"/o=Acme/ou=Main\", \"class\": \"Organizational-Unit\", \"name\": \"Main\", "
            "\"usnCreated\": 1, \"usnChanged\": 1, \"attributes\": {}}\n");

  ProgramResult all = Admin({"directory", "list", "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // Only the number of line breaks is checked here, not which objects the lines hold.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 8);

  ProgramResult missing = Admin({"directory", "show", "/o=Acme/ou=Gone"});
  EXPECT_EQ(missing.exit_code, 1);
  // The comparison is exact, so nothing else may reach stderr.
  EXPECT_EQ(missing.err, "ERROR: there is no object /o=Acme/ou=Gone\n");
}

TEST_F(DirectoryProgramTest, ListingWithoutADirectorySaysThereIsNone) {
  // No init ran in this test, and listing must fail instead of printing an empty result.
  ProgramResult list = Admin({"directory", "list"});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_THAT(list.err, HasSubstr("there is no directory on this machine"));
}

}  // namespace
}  // namespace orva::testing
