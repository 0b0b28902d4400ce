// A child process of this one: started here, or taken over by its id from the call that started
// it (StartServiceAttached), then waited for with a time-out, signalled, and reaped. Until it is
// reaped its id cannot pass to another process, so a signal sent through this object never
// reaches a stranger.
//
// Threads: an object belongs to one thread at a time; one object per child.
#pragma once

#include <string>
#include <vector>

#include "win32/file_descriptor.h"
#include "win32/sync.h"  // INFINITE

namespace orva::win32 {

class StopSignals;

// The signals a child may be sent: SIGINT, SIGTERM and SIGKILL.
enum class ChildSignal { kInterrupt, kTerminate, kKill };

enum class ChildWait {
  kEnded,       // it has ended and is reaped: exit_code() says how
  kTimedOut,    // it still runs
  kStopSignal,  // it still runs, and a stop signal came to this process (StopSignals)
  kFailed,      // it cannot be waited for: it is no child of this process (any more)
};

class ChildProcess {
 public:
  // Starts argv[0], a path or a name looked up in PATH, with argv as its arguments, this
  // process's environment and standard streams, and the signals' default handling: what this
  // process blocks or handles does not carry over. Throws std::system_error naming the program
  // when it cannot be started (a missing program is ENOENT).
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Takes over the child process_id that another call of this layer started. A process that is
  // no child of this one is neither waited for (kFailed) nor signalled.
  explicit ChildProcess(DWORD process_id);
  // Neither signals nor waits: a child that still runs goes on, and init adopts it when this
  // process ends. One that has ended is reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  DWORD id() const { return id_; }

  // Waits at most milliseconds (INFINITE: no limit) for the child to end. With stop, it also
  // returns when a stop signal comes, taking it (see StopSignals::Wait); a child that has ended
  // by then is reported ended.
  ChildWait Wait(DWORD milliseconds, StopSignals* stop = nullptr);
  // Sends signal; false once the child has been reaped, or for no child of ours.
  bool Signal(ChildSignal signal);

  // After Wait said kEnded: the child's exit status, or 128 + the number of the signal that
  // ended it; -1 before.
  int exit_code() const { return exit_code_; }

 private:
  // True when it has ended (reaped now), false when it runs; kFailed's case leaves it unreaped
  // and sets failed_.
  bool Reap();

  DWORD id_ = 0;
  bool reaped_ = false;
  bool failed_ = false;  // no child of ours (any more): the kernel refuses to wait for it
  int exit_code_ = -1;
  FileDescriptor pidfd_;  // readable once the child has ended; invalid on kernels before 5.3
};

}  // namespace orva::win32
