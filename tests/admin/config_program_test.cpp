// orva-admin config show: the settings as a service start loads them, through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;

class ConfigProgramTest : public MachineTest {
 protected:
  static ProgramResult Admin(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(args, {.stdin_text = {}, .environment = {"LC_ALL=C"}, .prefix = {}});
  }
};

TEST_F(ConfigProgramTest, LoadingOnAnEmptyMachineStoresExactlyTheFourWriteBackValues) {
  ProgramResult shown = Admin({"config", "show", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out,
              HasSubstr("\"Port\": 80, \"ServerTimeOut\": 60000, \"SocketTimeOut\": 1000, "
                        "\"DeckHeader\": \"Orvandel\", \"CharSet\": \"iso-8859-1\""));
  EXPECT_THAT(shown.out, HasSubstr("\"logging\": true"));
  EXPECT_THAT(shown.out,
              HasSubstr("\"ExchangeServer\": \"127.0.0.1\", \"DateFormat\": \"MM/dd/yy\", "
                        "\"TimeFormat\": \"hh:mm\", \"MaxConnections\": 20}"));

  ProgramResult stored = Admin({"reg", "query", "HKLM\\Software\\TARROW\\Orva"});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  std::string folder = BuiltProgram("bin/");
  EXPECT_EQ(stored.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\n"
            "    Port    REG_DWORD    0x50\n"
            "    DeckHeader    REG_SZ    Orvandel\n"
            "    LogFile    REG_SZ    " +
                folder +
                "Orva.log\n"
                "    logging    REG_DWORD    0x1\n\n");
}

TEST_F(ConfigProgramTest, AWrongTypedSettingIsReportedWithItsName) {
  ASSERT_EQ(Admin({"reg", "add", "HKLM\\Software\\TARROW\\Orva", "/v", "MaxConnections", "/d", "20",
                   "/f"})
                .exit_code,
            0);
  ProgramResult shown = Admin({"config", "show"});
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_EQ(shown.out, "");
  EXPECT_THAT(shown.err, HasSubstr("Invalid data type for 'MaxConnections'"));
}

TEST_F(ConfigProgramTest, ShowsEverySettingByName) {
  ASSERT_EQ(Admin({"reg", "add", "HKLM\\Software\\TARROW\\Orva", "/v", "Port", "/t", "REG_DWORD",
                   "/d", "8080", "/f"})
                .exit_code,
            0);
  ProgramResult shown = Admin({"config", "show"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("    Port            8080\n"));
  EXPECT_THAT(shown.out, HasSubstr("    logging         on\n"));
  EXPECT_THAT(shown.out, HasSubstr("    DeckHeader      \"Orvandel\"\n"));
}

}  // namespace
}  // namespace orva::testing
