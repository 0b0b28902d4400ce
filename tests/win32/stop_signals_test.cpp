// Stop signals as a program in the foreground meets them: sent to this process by kill, as a
// terminal's Ctrl-C or a service manager's SIGTERM sends them.
#include "win32/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace orva::win32 {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kSignalArrivesWithin = 10000;  // for a signal sent to this process to arrive

// Each round builds its own StopSignals, so a stop left over from the SIGINT round would show at
// the first WaitFor(0) of the SIGTERM round.
TEST(StopSignalsTest, EachStopSignalWakesAWaitOnce) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    StopSignals stop;
    EXPECT_FALSE(stop.WaitFor(0)) << "a signal without a sender";
    ASSERT_EQ(kill(getpid(), signal), 0);
    EXPECT_TRUE(stop.WaitFor(kSignalArrivesWithin));
    EXPECT_FALSE(stop.WaitFor(0)) << "taken twice";
  }
}

TEST(StopSignalsTest, SignalsThatCameBeforeTheWaitAreTakenAsOne) {
  StopSignals stop;
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // another signal: the kernel cannot merge the two
  EXPECT_TRUE(stop.Wait());
  EXPECT_FALSE(stop.WaitFor(0)) << "the second came with the first and is no second stop";
}

TEST(StopSignalsTest, CancelWakesAWaitOnAnotherThreadAndAnswersEveryWaitAfter) {
  StopSignals stop;
  // The new thread may reach Wait before or after Cancel runs. Both orders have to end in false,
  // so the test needs no handshake.
  auto waiting = std::async(std::launch::async, [&] { return stop.Wait(); });
  stop.Cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "Cancel did not wake the wait";
  EXPECT_FALSE(waiting.get());
  // StopSignals is still alive here and must go on catching SIGTERM after Cancel, because the
  // signal's default action would end the test process.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  auto after = std::async(std::launch::async, [&] { return stop.Wait(); });
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(after.get()) << "a signal after Cancel";
}

// volatile sig_atomic_t is the type a signal handler may portably write while ordinary code reads
// it.
volatile sig_atomic_t g_earlier_handler_ran = 0;
void EarlierHandler(int) { g_earlier_handler_ran = 1; }

TEST(StopSignalsTest, TheHandlersBeforeComeBackAtTheEnd) {
  struct sigaction earlier {
  }, ignored{}, saved_term{}, saved_int{};
  earlier.sa_handler = EarlierHandler;
  sigemptyset(&earlier.sa_mask);
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &earlier, &saved_term), 0);
  ASSERT_EQ(sigaction(SIGINT, &ignored, &saved_int), 0);
  {
    // The inner scope ends the life of StopSignals before the checks below read the handlers.
    // SIGTERM had a function and SIGINT was ignored, so both kinds of earlier setting are covered.
    StopSignals stop;
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(stop.WaitFor(kSignalArrivesWithin));
    EXPECT_EQ(g_earlier_handler_ran, 0) << "the earlier handler took a stop signal";
  }
  struct sigaction now_term {
  }, now_int{};
  sigaction(SIGTERM, nullptr, &now_term);
  sigaction(SIGINT, nullptr, &now_int);
  EXPECT_EQ(now_term.sa_handler, &EarlierHandler);
  EXPECT_EQ(now_int.sa_handler, SIG_IGN);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  // The handler may run on another thread, after kill has returned, so the flag is polled: 1000
  // rounds of 10 ms give it about 10 seconds.
  for (int i = 0; i < 1000 && !g_earlier_handler_ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_earlier_handler_ran, 1);
  // Signal handlers belong to the whole process, so the ones found at the start are put back for
  // later tests.
  sigaction(SIGTERM, &saved_term, nullptr);
  sigaction(SIGINT, &saved_int, nullptr);
}

}  // namespace
}  // namespace orva::win32
