/*
 * Exercises TThread from the outside: a test gives a derived class a body, resumes it, waits for
 * its end and compares what the body recorded with what the object reports. Bodies mostly write
 * plain locals of the test by reference, so the test reads these only after a wait has ordered the
 * writes before the reads. The cases go from start, terminate flag and return value through ids,
 * message queues and reuse of kernel threads to objects that delete themselves or are given up.
 * The idle thread limit belongs to the class, not to an object, so the fixture sets it back after
 * each test.
 */
#include "rtl/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "win32/sync.h"
#include "win32/window.h"

namespace orva::rtl {
namespace {

using namespace win32;

constexpr DWORD kLiveness = 10000;  // ms; only a broken implementation ever waits this long
constexpr auto kLivenessTime = std::chrono::milliseconds(kLiveness);

// A thread whose body is a function of the test. Created suspended, as derived classes must be,
// and it waits for its body in its own destructor, since the body uses body_.
class FunctionThread : public TThread {
 public:
  using Body = std::function<void(FunctionThread&)>;
  // The base gets true for suspended, so no body can run before body_, which is initialised after
  // the base, is in place. A stack_size of 0 asks for the platform's default.
  explicit FunctionThread(Body body, std::size_t stack_size = 0)
      : TThread(true, stack_size), body_(std::move(body)) {}
  // A thread never resumed would never end, and a thread destroying its own object would wait for
  // itself, so both skip the wait. The wait belongs here and not in a base destructor: body_ and
  // on_terminate are already gone when that one runs.
  ~FunctionThread() override {
    if (!Suspended() && GetCurrentThreadId() != ThreadID()) WaitFor();
  }
  using TThread::HostNextThread;
  using TThread::RunHostedThread;
  using TThread::SetReturnValue;
  // Set it before Resume, since the thread reads it without a lock. Left empty, DoTerminate does
  // nothing.
  std::function<void()> on_terminate;

 protected:
  void Execute() override { body_(*this); }
  void DoTerminate() override {
    if (on_terminate) on_terminate();
  }

 private:
  Body body_;
};

// Restores the default cache after tests that change it.
class ThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { TThread::SetIdleThreadLimit(8); }
};

TEST_F(ThreadTest, ASuspendedThreadStartsOnResume) {
  // Atomic because it is also read before Resume, when a thread that wrongly started early could
  // be writing it.
  std::atomic<bool> ran{false};
  DWORD id_inside = 0;
  FunctionThread thread([&](FunctionThread& self) {
    ran = true;
    id_inside = GetCurrentThreadId();
    self.SetReturnValue(5);
  });
  EXPECT_TRUE(thread.Suspended());
  EXPECT_NE(thread.ThreadID(), 0u) << "the id comes with the object";
  // This wait has to time out: the 50 ms give a body that started too early the time to show
  // itself.
  EXPECT_EQ(WaitForSingleObject(thread.Handle(), 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(thread.Finished());

  thread.Resume();
  EXPECT_FALSE(thread.Suspended());
  EXPECT_EQ(WaitForSingleObject(thread.Handle(), kLiveness), WAIT_OBJECT_0);
  EXPECT_EQ(thread.WaitFor(), 5);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.ReturnValue(), 5);
  EXPECT_EQ(id_inside, thread.ThreadID());
  thread.Resume();  // an ended thread does not start again
  EXPECT_EQ(thread.WaitFor(), 5);
}

TEST_F(ThreadTest, TheBodyPollsTheTerminateFlag) {
  // Manual-reset and initially unset. The body sets it on entry, so Terminate below reaches a
  // thread that is already running and not one still about to start.
  HANDLE running = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  FunctionThread thread([&](FunctionThread& self) {
    SetEvent(running);
    while (!self.Terminated()) Sleep(1);
    self.SetReturnValue(1);
  });
  thread.Resume();
  ASSERT_EQ(WaitForSingleObject(running, kLiveness), WAIT_OBJECT_0);
  EXPECT_FALSE(thread.Terminated());
  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  // The 1 shows that the body left its loop by itself after seeing the flag; a thread ended by
  // force would not get to SetReturnValue.
  EXPECT_EQ(thread.WaitFor(), 1);
  CloseHandle(running);
}

TEST_F(ThreadTest, ThreadMessagesReachTheThreadObjectsId) {
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  FunctionThread thread([&](FunctionThread& self) {
    MSG msg;
    // A thread without a message queue cannot be posted to, so the queue must exist before ready
    // is set; otherwise the post below could fail.
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    SetEvent(ready);
    // GetMessage gives 0 for WM_QUIT and -1 for an error, so only a real message sets the value.
    // The posted wParam of 42 comes back through WaitFor.
    if (GetMessage(&msg, nullptr, 0, 0) > 0) self.SetReturnValue(static_cast<int>(msg.wParam));
  });
  thread.Resume();
  ASSERT_EQ(WaitForSingleObject(ready, kLiveness), WAIT_OBJECT_0);
  ASSERT_TRUE(PostThreadMessage(thread.ThreadID(), WM_USER, 42, 0));
  EXPECT_EQ(thread.WaitFor(), 42);
  CloseHandle(ready);
}

TEST_F(ThreadTest, EachObjectIsANewThreadEvenOnARecycledKernelThread) {
  struct Inside {
    long kernel_id;
    DWORD id;
    DWORD last_error;
  };
  std::vector<Inside> seen;
  std::set<DWORD> ids;
  // Each thread is waited for before the next is made, so an idle kernel thread of the same stack
  // size is there to be taken again.
  for (int i = 0; i < 4; ++i) {
    Inside inside{};
    FunctionThread thread([&](FunctionThread&) {
      // Reads the last error before the body sets one, so a value left by the previous round would
      // show here.
      inside = {::syscall(SYS_gettid), GetCurrentThreadId(), GetLastError()};
      // Leaves an error and, just below, a message queue on the kernel thread. The next body must
      // start with ERROR_SUCCESS all the same, and a post to the ended thread's id must fail.
      SetLastError(ERROR_ACCESS_DENIED);
      MSG msg;
      PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    });
    thread.Resume();
    thread.WaitFor();
    EXPECT_EQ(inside.id, thread.ThreadID());
    EXPECT_EQ(inside.last_error, ERROR_SUCCESS);
    EXPECT_FALSE(PostThreadMessage(thread.ThreadID(), WM_USER, 0, 0)) << "its queue ended with it";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    ids.insert(thread.ThreadID());
    seen.push_back(inside);
  }
  // The set drops duplicates: four rounds with one id used twice would give 3 against 4.
  EXPECT_EQ(ids.size(), seen.size()) << "one id per object";
  for (const Inside& inside : seen) {
    EXPECT_EQ(inside.kernel_id, seen.front().kernel_id)
        << "the ended kernel thread ran the next body";
  }
}

// A pre-threaded server's accepting thread runs the connection's thread itself: on the same
// kernel thread, under the guest's own id and last error, and afterwards under its own id again.
// A thread of another stack size is not taken: it runs on a kernel thread of its own at once.
TEST_F(ThreadTest, AHostedThreadRunsOnItsHostsKernelThreadUnderItsOwnId) {
  struct Inside {
    long kernel_id = 0;
    DWORD id = 0;
    DWORD last_error = 0;
  };
  Inside host_before, guest_inside, host_after;
  bool ran = false;
  // The flags start as the opposite of what is expected, so a host body that never got this far
  // cannot pass the checks.
  bool ran_again = true;
  bool finished_before_run = true;
  // Declared before host, so host is destroyed first and its body, which uses guest, has ended by
  // then.
  std::unique_ptr<FunctionThread> guest;
  FunctionThread host([&](FunctionThread& self) {
    host_before = {::syscall(SYS_gettid), GetCurrentThreadId(), 0};
    // The offer stays open past other, whose stack size does not fit, and is taken by guest.
    self.HostNextThread();
    FunctionThread other([](FunctionThread&) {}, 256 * 1024);
    other.Resume();
    // Would never return if other had been taken by the host, which is busy waiting here. The 0 is
    // the return value of a body that sets none.
    EXPECT_EQ(other.WaitFor(), 0);
    guest = std::make_unique<FunctionThread>([&](FunctionThread&) {
      guest_inside = {::syscall(SYS_gettid), GetCurrentThreadId(), GetLastError()};
    });
    // An error of the host's that the guest must not see as its own.
    SetLastError(ERROR_ACCESS_DENIED);
    guest->Resume();
    finished_before_run = guest->Finished();
    ran = self.RunHostedThread();
    host_after = {::syscall(SYS_gettid), GetCurrentThreadId(), 0};
    // One offer runs one thread: with nothing left to run, the second call returns false.
    ran_again = self.RunHostedThread();
  });
  host.Resume();
  ASSERT_EQ(WaitForSingleObject(host.Handle(), kLiveness), WAIT_OBJECT_0);
  EXPECT_FALSE(finished_before_run) << "it waited for RunHostedThread";
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ran_again);
  ASSERT_TRUE(guest && guest->Finished());
  EXPECT_EQ(guest_inside.kernel_id, host_before.kernel_id);
  EXPECT_EQ(guest_inside.id, guest->ThreadID());
  EXPECT_EQ(guest_inside.last_error, ERROR_SUCCESS);
  EXPECT_EQ(host_after.kernel_id, host_before.kernel_id);
  EXPECT_EQ(host_after.id, host.ThreadID());
  EXPECT_EQ(host_before.id, host.ThreadID());
}

TEST_F(ThreadTest, AFreeOnTerminateThreadDeletesItselfAfterDoTerminate) {
  struct Report {
    bool terminated_before = false;
    bool on_own_thread = false;
  };
  class SelfFreeing : public TThread {
   public:
    explicit SelfFreeing(std::promise<Report>* deleted) : TThread(true), deleted_(deleted) {}
    // Reports from the destructor, the last moment the object can tell anything: terminated_before
    // is true only if DoTerminate came first. The promise is the test's, so the result outlives
    // the object.
    ~SelfFreeing() override {
      report_.on_own_thread = GetCurrentThreadId() == ThreadID();
      deleted_->set_value(report_);
    }

   protected:
    void Execute() override {}
    void DoTerminate() override { report_.terminated_before = true; }

   private:
    std::promise<Report>* deleted_;
    Report report_;
  };
  std::promise<Report> deleted;
  auto future = deleted.get_future();
  auto* thread = new SelfFreeing(&deleted);
  thread->SetFreeOnTerminate(true);
  EXPECT_TRUE(thread->FreeOnTerminate());
  thread->Resume();  // the object is the thread's from here on
  // Waits on the future and not on the thread, whose object and handle may already be gone.
  ASSERT_EQ(future.wait_for(kLivenessTime), std::future_status::ready);
  Report report = future.get();
  EXPECT_TRUE(report.terminated_before);
  EXPECT_TRUE(report.on_own_thread);
}

TEST_F(ThreadTest, ANeverStartedThreadIsDroppedWithoutItsBody) {
  bool ran = false;
  bool terminated = false;
  {
    // Destroyed at the end of this block while still suspended, so neither the body nor
    // DoTerminate may run, and the destructor must not wait.
    FunctionThread thread([&](FunctionThread&) { ran = true; });
    thread.on_terminate = [&] { terminated = true; };
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(terminated);
}

TEST_F(ThreadTest, AnExceptionEndsOnlyTheBody) {
  bool terminated = false;
  FunctionThread thread([](FunctionThread& self) {
    self.SetReturnValue(3);
    // The exception must stop inside the thread: the 3 set before it is kept, and DoTerminate
    // still runs.
    throw std::runtime_error("body failed");
  });
  thread.on_terminate = [&] { terminated = true; };
  thread.Resume();
  EXPECT_EQ(thread.WaitFor(), 3);
  EXPECT_TRUE(terminated);
}

TEST_F(ThreadTest, TheBodyCannotWaitForItself) {
  bool refused = false;
  FunctionThread thread([&](FunctionThread& self) {
    try {
      // A thread waiting for its own end would block forever, so WaitFor has to throw instead.
      self.WaitFor();
    } catch (const EThread&) {
      refused = true;
    }
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_TRUE(refused);
}

TEST_F(ThreadTest, ClientThreadsGetTheirSmallStack) {
  auto stack_of = [](std::size_t requested) {
    std::size_t size = 0;
    FunctionThread thread(
        [&](FunctionThread&) {
          pthread_attr_t attributes;
          // A failed ASSERT leaves only this lambda; size then stays 0 and the comparisons at the
          // end of the test fail too.
          ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
          pthread_attr_getstacksize(&attributes, &size);
          pthread_attr_destroy(&attributes);
        },
        requested);
    thread.Resume();
    thread.WaitFor();
    return size;
  };
  std::size_t platform = stack_of(0);  // leaves a default-sized kernel thread in the cache
  // If the cache gave out its idle thread without regard to size, client would equal platform and
  // the last check would fail.
  std::size_t client = stack_of(256 * 1024);
  EXPECT_GE(client, 256u * 1024);
  EXPECT_LT(client, platform);
}

TEST_F(ThreadTest, ManyShortThreadsRunInARowAndSideBySide) {
  for (int i = 0; i < 200; ++i) {
    FunctionThread thread([i](FunctionThread& self) { self.SetReturnValue(i); }, 256 * 1024);
    thread.Resume();
    ASSERT_EQ(thread.WaitFor(), i);
  }
  // With 16 threads a round, more can end together than any of these limits lets stay idle, and 0
  // lets none stay.
  for (std::size_t limit : {std::size_t{8}, std::size_t{0}, std::size_t{2}}) {
    TThread::SetIdleThreadLimit(limit);
    for (int round = 0; round < 5; ++round) {
      std::vector<std::unique_ptr<FunctionThread>> threads;
      for (int i = 0; i < 16; ++i) {
        threads.push_back(std::make_unique<FunctionThread>(
            [i](FunctionThread& self) { self.SetReturnValue(i); }, 256 * 1024));
      }
      // All are resumed before the first wait, so that they can overlap. Each returns its own
      // index, which would show a mixed-up result.
      for (auto& thread : threads) thread->Resume();
      for (int i = 0; i < 16; ++i) EXPECT_EQ(threads[i]->WaitFor(), i) << "limit " << limit;
    }
  }
}

TEST_F(ThreadTest, AnAbandonedBodyRunsOnWithoutItsObject) {
  // What the body needs lives outside the object, as Abandon requires.
  struct Shared {
    HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::promise<DWORD> done;
    std::atomic<bool> terminated{false};
    ~Shared() {
      CloseHandle(started);
      CloseHandle(release);
    }
  };
  // Derives from TThread directly, since FunctionThread's destructor would wait for the body that
  // this test leaves behind.
  class Stuck : public TThread {
   public:
    explicit Stuck(std::shared_ptr<Shared> shared) : TThread(true), shared_(std::move(shared)) {}

   protected:
    void Execute() override {
      // The local copy keeps Shared alive once delete has destroyed shared_; the body touches no
      // member after this line.
      std::shared_ptr<Shared> shared = shared_;  // the object may go from here on
      MSG msg;
      PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // a queue, to see the thread's end by
      SetEvent(shared->started);
      // Hands over how the wait ended: WAIT_OBJECT_0 if the test set release, WAIT_TIMEOUT if
      // nobody did. The limit lets the thread end even if the test fails early.
      shared->done.set_value(WaitForSingleObject(shared->release, kLiveness));
    }
    void DoTerminate() override { shared_->terminated = true; }

   private:
    std::shared_ptr<Shared> shared_;
  };
  auto shared = std::make_shared<Shared>();
  auto done = shared->done.get_future();
  auto* thread = new Stuck(shared);
  thread->Resume();
  ASSERT_EQ(WaitForSingleObject(shared->started, kLiveness), WAIT_OBJECT_0);
  // Read before the delete, as the id is needed afterwards to watch the thread's queue go.
  DWORD id = thread->ThreadID();
  thread->Abandon();
  delete thread;  // returns at once: the body still waits
  // A wait of zero only looks: the result is still missing, so delete came back while the body was
  // waiting.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  SetEvent(shared->release);
  ASSERT_EQ(done.wait_for(kLivenessTime), std::future_status::ready);
  EXPECT_EQ(done.get(), WAIT_OBJECT_0) << "released by us, not by its time-out";
  // The thread's queue goes at its very end, after the place of DoTerminate.
  for (DWORD waited = 0; waited < kLiveness && PostThreadMessage(id, WM_NULL, 0, 0); ++waited) {
    Sleep(1);
  }
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(shared->terminated) << "no DoTerminate on a given-up object";
}

}  // namespace
}  // namespace orva::rtl
