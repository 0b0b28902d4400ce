// Ctrl-C (SIGINT) and SIGTERM as requests to stop, for one scope: what a program in the
// foreground waits on to end cleanly instead of being ended by them. The handlers that were there
// before come back when the scope ends.
//
// Threads: signal handlers belong to the whole process, so only one StopSignals may live at a
// time; make and end it on one thread. Wait, WaitFor and Cancel may be called from any thread
// while it lives; a signal may arrive on any thread, whose calls go on (SA_RESTART).
#pragma once

#include <memory>

#include "win32/sync.h"  // INFINITE

namespace orva::win32 {

class ChildProcess;

class StopSignals {
 public:
  // Throws std::system_error when the process has no descriptor left for the signals' pipe; no
  // handler is set then.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until a stop signal comes (true) or Cancel is called (false). A signal that came
  // before the call, also before the server or child it stops was there, is taken now; signals
  // that came together are taken as one.
  bool Wait();
  // As Wait, for at most milliseconds (INFINITE: no limit); false also when the time ran out.
  bool WaitFor(DWORD milliseconds);
  // Makes every Wait, now and later, return false: the program ends by itself.
  void Cancel();

 private:
  friend class ChildProcess;  // waits for its child and these signals at once

  // The descriptor that becomes readable when a signal came or Cancel was called.
  int WakeDescriptor() const;
  bool cancelled() const;
  // After a wake: true when a signal came (every one that came taken at once), false when none
  // did or Cancel was called.
  bool TakeSignal();

  struct State;
  std::unique_ptr<State> state_;  // the pipe the handlers write to, and the handlers
};

}  // namespace orva::win32
