/*
 * Exercises the Win32 style synchronization calls: critical sections, events, semaphores, waits on
 * handles, thread-end handles, and the per-thread id and last error. Where a rule depends on which
 * thread calls, a short-lived std::thread makes the call. Results travel back in plain locals,
 * which need no lock because the thread is joined before they are read. Waits with a timeout of 0
 * serve as probes: they tell whether an object is signalled, but a successful probe also consumes
 * an auto-reset event or one semaphore count.
 */
#include "win32/sync.h"

#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "liveness.h"
#include "win32/thread_handle.h"

namespace orva::win32 {
namespace {

// The section is entered twice, so it takes two leaves to free it: the other thread is refused at
// depth 2 and at depth 1, and gets in at depth 0. The probe needs a thread of its own because the
// owner would always succeed.
TEST(CriticalSectionTest, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  ASSERT_TRUE(TryEnterCriticalSection(&section)) << "the owner enters again";

  auto other_enters = [&] {
    BOOL entered = FALSE;
    std::thread([&] {
      entered = TryEnterCriticalSection(&section);
      // A section is left by the thread that entered it, so the probe undoes its own entry before
      // it ends.
      if (entered) LeaveCriticalSection(&section);
    }).join();
    return entered;
  };
  EXPECT_FALSE(other_enters());
  LeaveCriticalSection(&section);
  EXPECT_FALSE(other_enters()) << "still held once";
  LeaveCriticalSection(&section);
  EXPECT_TRUE(other_enters());
  DeleteCriticalSection(&section);
}

TEST(CriticalSectionTest, AGuardLeavesTheSectionWhenAnErrorPasses) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  try {
    // The guard lives inside the try block, so unwinding destroys it before the catch clause is
    // entered.
    CriticalSectionGuard guard(section);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  BOOL entered = FALSE;
  // Trying again on this thread would prove nothing, since a section it still held would let it
  // in.
  std::thread([&] {
    entered = TryEnterCriticalSection(&section);
    if (entered) LeaveCriticalSection(&section);
  }).join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&section);
}

TEST(CriticalSectionTest, KeepsCountersConsistentAcrossThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 1000 rounds. An increment lost to a race would leave the sum below 4000.
  EXPECT_EQ(counter, 4000);
  DeleteCriticalSection(&section);
}

struct EventCase {
  const char* name;
  BOOL manual_reset;
  // An auto-reset event is used up by the first wait, so the second times out. A manual-reset
  // event stays signalled and satisfies both.
  DWORD second_wait;  // after one SetEvent, the second of two waits
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of raw
// bytes.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventTest, ResetsAsItsKindSays) {
  const EventCase& c = GetParam();
  HANDLE event = CreateEvent(nullptr, c.manual_reset, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), c.second_wait);
  // Only the manual-reset event is still signalled here. For the other kind this checks that
  // resetting an unsignalled event also succeeds.
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

TEST_P(EventTest, WakesAThreadWaitingForIt) {
  HANDLE event = CreateEvent(nullptr, GetParam().manual_reset, FALSE, nullptr);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
  // The event may be set before the waiter starts to wait. It then stays signalled until that
  // wait, so both orders end the same way.
  SetEvent(event);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventTest,
                         ::testing::Values(EventCase{"AutoReset", FALSE, WAIT_TIMEOUT},
                                           EventCase{"ManualReset", TRUE, WAIT_OBJECT_0}),
                         [](const auto& info) { return info.param.name; });

TEST(EventTest, StartsSignalledWhenAsked) {
  HANDLE event = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
  // Named events are refused outright rather than created without their name.
  EXPECT_EQ(CreateEvent(nullptr, FALSE, FALSE, "Named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SemaphoreTest, AnyThreadReleasesUpToTheMaximum) {
  HANDLE semaphore = CreateSemaphore(nullptr, 0, 2, nullptr);
  ASSERT_NE(semaphore, nullptr);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForSingleObject(semaphore, INFINITE); });
  // The releasing thread never waited on the semaphore: unlike a critical section, a semaphore has
  // no owner.
  std::thread([&] { EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr)); }).join();
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);

  // The waiter took the one count released, so the count is 0 again and a release of 2 reports 0
  // as the previous value. One more would make 3, above the maximum of 2, and is refused without
  // changing the count: two waits succeed and the third times out. Starting from -1 shows that the
  // value was really written.
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(semaphore);
}

TEST(SemaphoreTest, RefusesImpossibleCounts) {
  struct Case {
    LONG initial;
    LONG maximum;
  };
  // In turn: a negative initial count, an initial count above the maximum, and a maximum of zero.
  for (Case c : {Case{-1, 1}, Case{2, 1}, Case{0, 0}}) {
    EXPECT_EQ(CreateSemaphore(nullptr, c.initial, c.maximum, nullptr), nullptr)
        << c.initial << "/" << c.maximum;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(WaitTest, TimesOutOnAnUnsignalledObject) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(WaitTest, FailsOnHandlesThatAreNotObjects) {
  // The event is created signalled, so a wait that still reached it after the close would return
  // WAIT_OBJECT_0 instead of failing.
  HANDLE event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  for (HANDLE handle : {event, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    // Clears the code left by the round before, so the first check below sees only what this wait
    // set.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(handle));
  }
}

TEST(WaitTest, ClosingAHandleSomeoneWaitsOnLeavesTheWaiterAlive) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] {
    SetEvent(started);
    // The timeout is finite because nobody ever sets this event. The handle may be closed before
    // or during the wait, which is why both a timeout and a failure are accepted below.
    result = WaitForSingleObject(event, 200);
  });
  WaitForSingleObject(started, kLiveness);
  EXPECT_TRUE(CloseHandle(event));
  waiter.join();
  EXPECT_TRUE(result == WAIT_TIMEOUT || result == WAIT_FAILED) << result;
  CloseHandle(started);
}

// A thread handle can be waited on like an event but is signalled through SignalThreadEnd alone.
// SetEvent and ResetEvent refuse it, and SignalThreadEnd in turn refuses an event.
TEST(ThreadHandleTest, IsSignalledOnceAtTheEndOnly) {
  HANDLE thread = CreateThreadHandle();
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(SetEvent(thread));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  std::thread([&] { EXPECT_TRUE(SignalThreadEnd(thread)); }).join();
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(ResetEvent(thread));
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(SignalThreadEnd(event));
  CloseHandle(event);
  CloseHandle(thread);
}

TEST(ThreadTest, LastErrorBelongsToEachThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread([] {
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_BUSY);
  }).join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ThreadTest, IdsAreUniqueAndStable) {
  DWORD own = GetCurrentThreadId();
  EXPECT_NE(own, 0u);
  EXPECT_EQ(GetCurrentThreadId(), own);
  std::set<DWORD> ids{own};
  for (int i = 0; i < 8; ++i) {
    // Each thread is joined before the next starts, so the set needs no lock and an id recycled
    // from an ended thread would show as a duplicate. This thread's id and 8 others make 9.
    std::thread([&] { ids.insert(GetCurrentThreadId()); }).join();
  }
  EXPECT_EQ(ids.size(), 9u) << "no id is 0 or given twice, even after its thread ended";
  EXPECT_EQ(ids.count(0), 0u);
}

TEST(ThreadTest, ANewIdentityStartsClean) {
  // Runs on a thread of its own, so the test thread keeps its identity.
  std::thread([] {
    DWORD first = GetCurrentThreadId();
    DWORD next = NewThreadId();
    SetLastError(ERROR_BUSY);
    BeginThreadIdentity(next);
    EXPECT_EQ(GetCurrentThreadId(), next);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EndThreadIdentity();
    // After EndThreadIdentity the next question for an id yields a third one, neither the thread's
    // first nor the one just ended.
    DWORD after = GetCurrentThreadId();
    EXPECT_NE(after, first);
    EXPECT_NE(after, next);
  }).join();
}

TEST(ClockTest, TicksAdvanceAcrossASleep) {
  DWORD before = GetTickCount();
  Sleep(20);
  // For example, from 4294967290 to 14 the subtraction gives 20. The check below leaves one
  // millisecond of slack.
  DWORD elapsed = GetTickCount() - before;  // unsigned: right across the 49.7-day wrap too
  EXPECT_GE(elapsed, 19u);
  Sleep(0);
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

}  // namespace
}  // namespace orva::win32
