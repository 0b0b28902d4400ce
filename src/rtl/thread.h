// The class library's thread class: a thread object whose body is the virtual Execute.
//
// Created running or suspended (Resume starts it). Terminate only sets the Terminated flag, which
// the body polls. The object's life and its thread id are its own, but the operating-system
// thread under it may come from a small cache of finished threads, so that a short-lived thread
// per connection does not pay for a new kernel thread. Threads nobody joins are detached at
// creation. There is no safe forced termination on Linux: see Abandon.
//
// Thread-safety: Resume, Terminate, WaitFor, Finished and the getters may be called from any
// thread; the object is destroyed by its owner (or by itself with FreeOnTerminate).
//
// C++ builds an object base first: a body started from this class's constructor could run before
// the derived class exists. A derived class therefore passes CreateSuspended true and calls
// Resume once it is complete (at the end of its constructor, or its creator does). For the same
// reason a derived class whose body uses its members waits for the body in its own destructor
// (Terminate, then WaitFor): by the time ~TThread runs, the derived part is gone.
//
// A body that raises does not end the process: the exception is dropped, DoTerminate still runs.
#pragma once

#include <cstddef>
#include <memory>

#include "rtl/exceptions.h"
#include "win32/sync.h"

namespace orva::rtl {

// No kernel thread could be had: "Thread creation error: TEXT".
class EThread : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EThread"; }
};

class TThread {
 public:
  // stack_size 0 means the platform's default. The id is given here, before the start. Raises
  // EThread when CreateSuspended is false and no kernel thread can be had.
  explicit TThread(bool CreateSuspended, std::size_t stack_size = 0);
  // Waits for a thread that still runs (Terminate first, if you want it to stop); a thread that
  // never started is just dropped, its body never runs. From the body's own thread
  // (FreeOnTerminate) it does not wait, and DoTerminate does not run for an object destroyed
  // before its body ended.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts a suspended thread (raises EThread when no kernel thread can be had); nothing for a
  // started one.
  void Resume();
  void Terminate();
  // Waits for the body to end; returns the return value. Never from the body itself (EThread),
  // and not for a thread never resumed (it would wait for ever, as on Windows).
  int WaitFor();
  // Signalled when the body has ended; valid while the object lives.
  win32::HANDLE Handle() const;
  win32::DWORD ThreadID() const;
  bool Suspended() const;
  bool Terminated() const;
  bool Finished() const;
  // When set, the thread deletes its object after DoTerminate; nobody else may touch the object
  // once the body may have ended.
  bool FreeOnTerminate() const;
  void SetFreeOnTerminate(bool value);
  int ReturnValue() const;

  // Gives up a thread that will not end: the object forgets it (the destructor no longer
  // waits), and the body runs on alone until it returns. Linux has no safe TerminateThread.
  // From here on the thread never touches the object again on its own: no DoTerminate, no
  // FreeOnTerminate delete (whoever abandons a FreeOnTerminate thread deletes the object). The
  // object may be destroyed while Execute still runs, so a body that may be abandoned keeps what
  // it needs outside the object (a shared_ptr copied at its start) and, once abandoned, uses only
  // that. If DoTerminate is running, Abandon waits for it to return.
  void Abandon();

  // Ended kernel threads wait, up to this many at a time, for another body to run (8 at the
  // start; each leaves after some idle seconds, and the longest idle one leaves for a newly
  // ended one when they are this many). 0 turns the cache off and lets the waiting ones go.
  static void SetIdleThreadLimit(std::size_t limit);

 protected:
  virtual void Execute() = 0;
  // Runs in the thread after Execute, also when it raised.
  virtual void DoTerminate() {}
  void SetReturnValue(int value);

  // For a body that serves the bodies of other threads on its own kernel thread, as a
  // pre-threaded server's accepting threads do: the first thread of this one's stack size that
  // is resumed on this kernel thread after HostNextThread takes no kernel thread of its own but
  // waits for RunHostedThread, which runs it here to its end (Execute, DoTerminate,
  // FreeOnTerminate, the end signalled) under its own id, and then gives this thread its id
  // back. Its thread-local state (last error, message queue) is its own; a hosting body
  // therefore owns no message queue (no windows, no GetMessage), which the hosted thread's end
  // would close. Both are called from this thread's body only; RunHostedThread returns whether
  // a thread ran, and ends the hosting either way.
  void HostNextThread();
  bool RunHostedThread();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the running thread
  friend struct ThreadStart;
};

}  // namespace orva::rtl
