// What the class library's thread class needs from this layer to make Windows threads out of
// kernel threads that it reuses: a thread handle it signals itself, thread ids handed out ahead
// of the start (Windows gives the id when the thread is created, even suspended), and the begin
// and end of a thread's identity on a kernel thread. Only rtl/thread uses this.
#pragma once

#include "win32/sync.h"
#include "win32/types.h"

namespace orva::win32 {

// A thread handle, not signalled: WaitForSingleObject waits until SignalThreadEnd, after which
// it stays signalled. SetEvent and ResetEvent refuse it; CloseHandle releases it.
HANDLE CreateThreadHandle();
// Signals a thread handle: the thread has ended. FALSE (ERROR_INVALID_HANDLE) for other handles.
BOOL SignalThreadEnd(HANDLE hThread);

// A thread id never handed out before, from the numbering GetCurrentThreadId uses.
DWORD NewThreadId();
// From now on the calling kernel thread is the thread id (from NewThreadId): GetCurrentThreadId
// returns it, and the last error starts at ERROR_SUCCESS as in a new thread.
void BeginThreadIdentity(DWORD id);
// Ends the calling thread as Windows ends a thread: its message queue goes, its windows are
// destroyed (without WM_DESTROY: the thread no longer runs), threads waiting in SendMessage on
// it get 0 and ERROR_INVALID_WINDOW_HANDLE, and the posted messages still queued go to the
// dropped-message handler (window.h). The next GetCurrentThreadId call gives a new id. A kernel
// thread that exits does the same by itself; a reused one calls this between two thread bodies.
void EndThreadIdentity();

}  // namespace orva::win32
