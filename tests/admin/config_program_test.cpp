// orva-admin config show: the settings as a service start loads them, through the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;

// Registry paths are accepted with the short hive name, but reg query prints the long one, so the
// expected listings below start with HKEY_LOCAL_MACHINE.
constexpr const char* kSettings = "HKLM\\Software\\TARROW\\Orva";

class ConfigProgramTest : public MachineTest {
 protected:
  // The arguments come in by value, so putting the program's path in front leaves the caller's
  // vector as it was. LC_ALL=C keeps the compared texts from varying with the locale of whoever
  // runs the tests.
  static ProgramResult Admin(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(args, {.stdin_text = {}, .environment = {"LC_ALL=C"}, .prefix = {}});
  }
};

TEST_F(ConfigProgramTest, ShowsTheDefaultsOfAnEmptyMachineAndStoresNone) {
  ProgramResult shown = Admin({"config", "show", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  // One long substring pins the order and the separators of these settings as well as their
  // values. LogFile has no fixed default: it is Orva.log in the folder of the program itself.
  EXPECT_THAT(shown.out, HasSubstr("\"Port\": 80, \"ListenAddress\": \"\", \"ServerTimeOut\": "
                                   "60000, \"SocketTimeOut\": 1000, "
                                   "\"DeckHeader\": \"Orvandel\", \"CharSet\": \"iso-8859-1\", "
                                   "\"LogFile\": \"" +
                                   BuiltProgram("bin/") + "Orva.log\""));
  EXPECT_THAT(shown.out, HasSubstr("\"logging\": true"));
  // The closing brace belongs to the expectation: SourceTimeOut must be the last member of its
  // object.
  EXPECT_THAT(
      shown.out,
      HasSubstr("\"ExchangeServer\": \"127.0.0.1\", \"DateFormat\": \"MM/dd/yy\", "
                "\"TimeFormat\": \"hh:mm\", \"MaxConnections\": 20, \"CalendarMaxAge\": 60, "
                "\"CalendarSyncWait\": 2000, \"CalendarFirstSyncWait\": 20000, "
                "\"CalendarKeepDays\": 30, \"MaxSourceSyncs\": 16, \"SourceTimeOut\": 120000}"));

  // This has to run after show, because it proves that show left nothing behind: the query must
  // still fail as it does for a key that is not there.
  ProgramResult stored = Admin({"reg", "query", kSettings});
  EXPECT_EQ(stored.exit_code, 1);
  EXPECT_THAT(stored.err, HasSubstr("unable to find"));
}

// A write-back setting of the wrong type is what a service start replaces with its default:
// Port stored as text by mistake would become port 80 of every address. show says so, shows
// the 80 that the start would take, and leaves the value as it is for the administrator to mend.
TEST_F(ConfigProgramTest, WarnsOfTheValuesAStartWouldReplaceAndWritesNothing) {
  // Without /t, reg add stores REG_SZ, so Port and logging become text where a number is due, and
  // DeckHeader a number where text is due. CharSet has its right type and is the control: its
  // value must be shown and no warning may name it. The first row spells out its type because bare
  // braces alone give the loop nothing to deduce from.
  for (const auto& value : {std::vector<std::string>{"/v", "Port", "/d", "8080"},
                            {"/v", "logging", "/d", "off"},
                            {"/v", "DeckHeader", "/t", "REG_DWORD", "/d", "7"},
                            {"/v", "CharSet", "/d", "utf-8"}}) {
    std::vector<std::string> add{"reg", "add", kSettings, "/f"};
    add.insert(add.end(), value.begin(), value.end());
    ASSERT_EQ(Admin(add).exit_code, 0);
  }
  // Taken after the last add and before the first show, this is the state that both passes of the
  // loop must leave untouched.
  ProgramResult before = Admin({"reg", "query", kSettings});
  ASSERT_EQ(before.exit_code, 0) << before.err;

  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "plain");
    std::vector<std::string> show{"config", "show"};
    if (json) show.push_back("--json");
    ProgramResult shown = Admin(show);
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    // The comma and the line break after 80 matter: without them the stored 8080 would match too,
    // since it also begins with 80.
    EXPECT_THAT(shown.out, HasSubstr(json ? "\"Port\": 80," : "    Port            80\n"));
    EXPECT_THAT(shown.out, HasSubstr(json ? "\"CharSet\": \"utf-8\"" : "\"utf-8\""));
    // Comparing the whole of stderr proves that there are exactly three warnings, in this order,
    // and none for CharSet. The replacements are printed in hex: 0x50 is 5 * 16 = 80, the default
    // port, and 0x1 is logging switched on.
    EXPECT_EQ(shown.err,
              "WARNING: \"Port\" is stored as REG_SZ 8080, a type the service does not take for "
              "it: a service start would replace it with REG_DWORD 0x50, the value shown.\n"
              "WARNING: \"logging\" is stored as REG_SZ off, a type the service does not take "
              "for it: a service start would replace it with REG_DWORD 0x1, the value shown.\n"
              "WARNING: \"DeckHeader\" is stored as REG_DWORD 0x7, a type the service does not "
              "take for it: a service start would replace it with REG_SZ Orvandel, the value "
              "shown.\n");
    EXPECT_EQ(Admin({"reg", "query", kSettings}).out, before.out);
  }
}

// A hive this user may not change: nothing can be written, and show says what it cannot know.
TEST_F(ConfigProgramTest, ShowsTheSettingsOfARegistryItMayNotChange) {
  ASSERT_EQ(Admin({"reg", "add", kSettings, "/v", "Port", "/d", "8080", "/f"}).exit_code, 0);
  // Write permission goes only after reg add has stored the value, since that command has to
  // change the same file.
  ASSERT_EQ(chmod(machine_.File("registry.db").c_str(), 0444), 0);
  ProgramResult shown = Admin({"config", "show"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("    Port            80\n"));
  EXPECT_THAT(shown.err, HasSubstr("NOTE: the registry of the machine " + machine_.path() +
                                   " is read-only for this user"));
  // Port is still the text 8080, although show printed the 80 that a start would use.
  EXPECT_EQ(Admin({"reg", "query", kSettings}).out,
            "\nHKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\n    Port    REG_SZ    8080\n\n");
}

TEST_F(ConfigProgramTest, AWrongTypedSettingIsReportedWithItsName) {
  // The text 20 equals the default number 20, so only the type can be what is refused. Unlike
  // Port, this setting is not replaced by its default: loading fails, and show prints no partial
  // listing.
  ASSERT_EQ(Admin({"reg", "add", kSettings, "/v", "MaxConnections", "/d", "20", "/f"}).exit_code,
            0);
  ProgramResult shown = Admin({"config", "show"});
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_EQ(shown.out, "");
  EXPECT_THAT(shown.err, HasSubstr("Invalid data type for 'MaxConnections'"));
  // Nor are the write-back settings loaded before it stored.
  EXPECT_EQ(Admin({"reg", "query", kSettings}).out,
            "\nHKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\n    MaxConnections    REG_SZ    20\n\n");
}

TEST_F(ConfigProgramTest, ShowsEverySettingByName) {
  // Here /t gives Port the type the service takes, so the stored 8080 is shown instead of the
  // default 80.
  ASSERT_EQ(Admin({"reg", "add", kSettings, "/v", "Port", "/t", "REG_DWORD", "/d", "8080", "/f"})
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
