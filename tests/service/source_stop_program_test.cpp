// The running service stopped while its background syncs wait for servers that never answer:
// it ends at once, cancelling every one of them, and a sync ended that way is no failure of its
// source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/machine_folder.h"
#include "support/orva_service.h"
#include "support/run_program.h"
#include "support/scripted_server.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(SourceStopProgramTest, AStopCancelsEverySyncThatWaitsForAnAnswer) {
  MachineFolder machine;
  auto silent = [](const ScriptedRequest&) {
    ScriptedAnswer answer;
    answer.never = true;
    return answer;
  };
  // Two hosts, each with the two syncs at once that one host gets.
  ScriptedServer first(silent), second(silent);
  ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
  ASSERT_NO_FATAL_FAILURE(Admin({"account", "add", "anna", "--password-stdin"}, "Phone-Pw1\n"));
  std::vector<std::string> aliases;
  for (int i = 0; i < 4; ++i) {
    aliases.push_back("box" + std::to_string(i));
    const ScriptedServer& server = i % 2 ? second : first;
    ASSERT_NO_FATAL_FAILURE(Admin({"mailbox", "add", aliases.back(), "--account", "anna"}));
    ASSERT_NO_FATAL_FAILURE(Admin({"calendar", "source", "set", aliases.back(),
                                   server.base() + "/" + aliases.back() + ".ics", "--no-check"}));
  }
  ASSERT_NO_FATAL_FAILURE(InstallOrva(machine));
  int port = 0;
  std::unique_ptr<ChildProcess> orva = StartOrvaOnAFreePort(machine, port);
  ASSERT_TRUE(orva);
  ASSERT_TRUE(WaitUntil(
      [&] { return first.Requests().size() == 2 && second.Requests().size() == 2; }, 60s));

  auto stop = std::chrono::steady_clock::now();
  StopOrva(orva);
  // A generous bound for a loaded machine; bench/sources_bench.sh measures the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
  for (const auto& alias : aliases) {
    ProgramResult show =
        RunProgram({BuiltProgram("bin/orva-admin"), "calendar", "source", "show", alias});
    EXPECT_THAT(show.out, HasSubstr("Last attempt: never")) << show.out;
    EXPECT_THAT(show.out, Not(HasSubstr("failed in a row"))) << show.out;
  }
}

}  // namespace
}  // namespace orva::testing
