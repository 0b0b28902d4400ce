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
#pragma once

#include <cstddef>
#include <memory>

#include "win32/sync.h"

namespace orva::rtl {

class TThread {
 public:
  // stack_size 0 means the platform's default.
  explicit TThread(bool CreateSuspended, std::size_t stack_size = 0);
  // Waits for a thread that still runs (Terminate first, if you want it to stop).
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Resume();
  void Terminate();
  // Waits for the body to end; returns the return value.
  int WaitFor();
  // Signalled when the body has ended; valid while the object lives.
  win32::HANDLE Handle() const;
  win32::DWORD ThreadID() const;
  bool Suspended() const;
  bool Terminated() const;
  bool Finished() const;
  bool FreeOnTerminate() const;
  void SetFreeOnTerminate(bool value);
  int ReturnValue() const;

  // Gives up a thread that will not end: the object forgets it (the destructor no longer
  // waits), and the body runs on alone until it returns. Linux has no safe TerminateThread.
  void Abandon();

 protected:
  virtual void Execute() = 0;
  // Runs in the thread after Execute, also when it raised.
  virtual void DoTerminate() {}
  void SetReturnValue(int value);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the running thread
  friend struct ThreadStart;
};

}  // namespace orva::rtl
