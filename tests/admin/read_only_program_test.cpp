// Commands that only read refuse a machine folder that is not there, and create nothing: a typo
// in ORVA_MACHINE must not leave an empty machine behind that then answers "nothing here".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::IsEmpty;

class ReadOnlyProgramTest : public MachineTest {
 protected:
  // A folder that is not there, below one that is not there either: neither may appear.
  std::string Missing() const { return machine_.File("typo/machine"); }
  static ProgramResult Admin(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    args.insert(args.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(args, {.stdin_text = {}, .environment = {}, .prefix = prefix});
  }
  std::string Refusal() const {
    return "no machine folder at " + Missing() + " (orva-admin store init creates one)\n";
  }
};

struct ReadingCommand {
  std::vector<std::string> arguments;
  const char* reads;  // what it would have opened, and so created
};

// Every command that only reads; FILE stands for an output file, which must not appear either.
const ReadingCommand kReadingCommands[] = {
    {{"mailbox", "list"}, "the information store"},
    {{"mailbox", "list", "--json"}, "the information store"},
    {{"calendar", "list", "anna"}, "the information store"},
    {{"calendar", "export", "anna", "FILE"}, "the information store"},
    {{"calendar", "source", "show", "anna"}, "the information store"},
    {{"calendar", "source", "default", "show"}, "the information store"},
    {{"account", "list"}, "the accounts"},
    {{"account", "policy"}, "the accounts (the policy is only shown)"},
    {{"events"}, "the event log"},
    {{"events", "--json", "--limit", "3"}, "the event log"},
    {{"service", "query", "Orvandel"}, "the registry and the service records"},
    {{"config", "show"}, "the registry"},
    {{"reg", "query", "HKLM\\Software"}, "the registry"},
    {{"reg", "export", "HKLM\\Software", "FILE"}, "the registry"},
    {{"directory", "list"}, "the directory"},
    {{"directory", "show", "/o=Acme"}, "the directory"},
    {{"status"}, "every store"},
    {{"status", "--json"}, "every store"},
    {{"metrics"}, "the service records, accounts and information store"},
    {{"metrics", "--output", "FILE"}, "the service records, accounts and information store"},
    {{"backup", "FILE"}, "every store"},
};

TEST_F(ReadOnlyProgramTest, EveryReadingCommandRefusesAMissingMachineFolderAndCreatesNothing) {
  const std::string file = machine_.File("out.txt");
  for (const auto& command : kReadingCommands) {
    std::vector<std::string> arguments = {"--machine", Missing()};
    for (const auto& a : command.arguments) arguments.push_back(a == "FILE" ? file : a);
    ProgramResult result = Admin(arguments);
    std::string named = ::testing::PrintToString(command.arguments);
    EXPECT_NE(result.exit_code, 0) << named << " reads " << command.reads;
    EXPECT_EQ(result.err, Refusal()) << named;
    EXPECT_THAT(result.out, IsEmpty()) << named;
    EXPECT_FALSE(std::filesystem::exists(machine_.File("typo"))) << named << " created a folder";
    EXPECT_FALSE(std::filesystem::exists(file)) << named << " wrote its file";
  }
}

TEST_F(ReadOnlyProgramTest, TheFolderFromTheEnvironmentIsRefusedAlike) {
  ProgramResult result =
      Admin({"mailbox", "list"}, {"/usr/bin/env", "ORVA_MACHINE=" + Missing() + "/"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_EQ(result.err, Refusal());
  EXPECT_FALSE(std::filesystem::exists(machine_.File("typo")));
}

TEST_F(ReadOnlyProgramTest, AFileWhereTheFolderShouldBeIsNoMachineFolder) {
  ASSERT_TRUE(std::filesystem::create_directories(machine_.File("typo")));
  { std::ofstream(Missing()) << "not a folder"; }
  ProgramResult result = Admin({"--machine", Missing(), "account", "list"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_EQ(result.err, Refusal());
}

// The commands that change the machine still make it; and an existing empty folder is a machine.
TEST_F(ReadOnlyProgramTest, ChangesCreateTheFolderAndReadsThenWork) {
  EXPECT_EQ(Admin({"--machine", Missing(), "mailbox", "list"}).exit_code, 1);
  ProgramResult policy = Admin({"--machine", Missing(), "account", "policy", "--threshold", "5"});
  ASSERT_EQ(policy.exit_code, 0) << policy.err;
  struct stat st {};
  ASSERT_EQ(::stat(Missing().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ProgramResult list = Admin({"--machine", Missing(), "account", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_THAT(list.err, IsEmpty());
}

}  // namespace
}  // namespace orva::testing
