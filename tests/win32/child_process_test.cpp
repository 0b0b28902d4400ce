// Child processes as the programs that start them meet them: real programs (sh, sleep) started,
// waited for, signalled and reaped.
#include "win32/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "win32/stop_signals.h"

namespace orva::win32 {
namespace {

// Starts real programs or takes over a process by its id, then checks the waits, the signals and
// the exit status reported. Children that must still be running sleep for 600 seconds and are
// ended by a signal. A child ended by a signal reports 128 plus the signal's number, as a shell
// does. Waits on a child that is due to end mostly have a generous limit, so a hang fails the test
// instead of blocking it.
constexpr DWORD kChildEndsWithin = 30000;  // for a child that has been told to end to end

std::vector<std::string> Sleeper() { return {"sleep", "600"}; }

TEST(ChildProcessTest, AnEndedChildGivesItsExitStatus) {
  struct Row {
    const char* script;
    int exit_code;
  } rows[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM},  // ended by a signal
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    ChildProcess child({"sh", "-c", row.script});
    EXPECT_NE(child.id(), 0u);
    EXPECT_EQ(child.Wait(kChildEndsWithin), ChildWait::kEnded);
    EXPECT_EQ(child.exit_code(), row.exit_code);
    // The status can be collected from the system only once, so a second wait has to answer from
    // what the first one kept.
    EXPECT_EQ(child.Wait(0), ChildWait::kEnded) << "asked again";
    // Once a child is reaped, its id may be given to another process, so a signal must no longer
    // be sent to it.
    EXPECT_FALSE(child.Signal(ChildSignal::kKill)) << "signalled after it was reaped";
  }
}

TEST(ChildProcessTest, AWaitThatRunsOutLeavesTheChildRunning) {
  ChildProcess child(Sleeper());
  EXPECT_EQ(child.Wait(0), ChildWait::kTimedOut);
  EXPECT_EQ(child.Wait(50), ChildWait::kTimedOut);
  // -1 stands for a child that has not ended.
  EXPECT_EQ(child.exit_code(), -1);
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(kill(static_cast<pid_t>(child.id()), 0), 0) << "it no longer runs";
  EXPECT_TRUE(child.Signal(ChildSignal::kKill));
  EXPECT_EQ(child.Wait(kChildEndsWithin), ChildWait::kEnded);
}

// What this process ignores (SIGINT) or blocks (SIGTERM) does not carry over to its child.
TEST(ChildProcessTest, EachSignalEndsAChildThatHandlesNone) {
  struct sigaction ignore {
  }, saved_int{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Ignored signals and the blocked mask both pass through fork and exec, so the sleeper would
  // survive two of the three signals if starting it did not reset them.
  ASSERT_EQ(sigaction(SIGINT, &ignore, &saved_int), 0);
  sigset_t term, saved_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &saved_mask), 0);
  struct Row {
    ChildSignal signal;
    int exit_code;
  } rows[] = {
      {ChildSignal::kInterrupt, 128 + SIGINT},
      {ChildSignal::kTerminate, 128 + SIGTERM},
      {ChildSignal::kKill, 128 + SIGKILL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exit_code);
    ChildProcess child(Sleeper());
    EXPECT_TRUE(child.Signal(row.signal));
    EXPECT_EQ(child.Wait(kChildEndsWithin), ChildWait::kEnded);
    EXPECT_EQ(child.exit_code(), row.exit_code);
    // If the signal had no effect, this ends the sleeper instead of leaving it behind for ten
    // minutes.
    if (child.exit_code() == -1) child.Signal(ChildSignal::kKill);
  }
  // Both settings belong to the whole test program, so they are put back for the tests that
  // follow.
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGINT, &saved_int, nullptr);
}

TEST(ChildProcessTest, AProgramThatIsNotThereDoesNotStart) {
  try {
    ChildProcess child({"/nonexistent/orva-test-program"});
    ADD_FAILURE() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("/nonexistent/orva-test-program"), std::string::npos)
        << e.what();
  }
}

TEST(ChildProcessTest, AChildStartedElsewhereIsTakenOverByItsId) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit leaves without running the parent's exit handlers or flushing its copied output buffers
  // a second time.
  if (pid == 0) _exit(5);
  ChildProcess child(static_cast<DWORD>(pid));
  EXPECT_EQ(child.Wait(kChildEndsWithin), ChildWait::kEnded);
  EXPECT_EQ(child.exit_code(), 5);
}

TEST(ChildProcessTest, AProcessThatIsNoChildIsNeitherWaitedForNorSignalled) {
  ChildProcess stranger(static_cast<DWORD>(getppid()));  // the test runner: never signalled
  EXPECT_FALSE(stranger.Signal(ChildSignal::kInterrupt));
  EXPECT_EQ(stranger.Wait(0), ChildWait::kFailed);
}

TEST(ChildProcessTest, AStopSignalEndsTheWaitAndLeavesTheChildRunning) {
  // Must exist before the SIGINT below is sent, which would otherwise end the test program itself.
  StopSignals stop;
  ChildProcess child(Sleeper());
  EXPECT_EQ(child.Wait(0, &stop), ChildWait::kTimedOut);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(child.Wait(INFINITE, &stop), ChildWait::kStopSignal);
  // A stop is reported to one wait only; the next one goes back to watching the child.
  EXPECT_EQ(child.Wait(0, &stop), ChildWait::kTimedOut) << "the stop was taken twice";
  EXPECT_TRUE(child.Signal(ChildSignal::kTerminate));
  EXPECT_EQ(child.Wait(INFINITE, &stop), ChildWait::kEnded);
  EXPECT_EQ(child.exit_code(), 128 + SIGTERM);
  stop.Cancel();
  ChildProcess next({"sh", "-c", "exit 7"});
  EXPECT_EQ(next.Wait(INFINITE, &stop), ChildWait::kEnded) << "a cancelled stop ends the wait";
  EXPECT_EQ(next.exit_code(), 7);
}

}  // namespace
}  // namespace orva::win32
