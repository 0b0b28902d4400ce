#include "rtl/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "win32/thread_handle.h"

namespace orva::rtl {

// What the object and its running body share. The body keeps its own reference, so an object
// destroyed or abandoned before its body ends leaves the body everything it needs.
struct TThread::State {
  State(TThread* owner, std::size_t size) : stack_size(size), object(owner) {}
  const win32::DWORD thread_id = win32::NewThreadId();
  const std::size_t stack_size;  // 0 or what pthread accepts

  std::mutex mutex;
  std::condition_variable changed;
  // Under mutex.
  TThread* object;  // null once the object is destroyed
  bool suspended = true;
  bool started = false;
  bool finished = false;
  bool abandoned = false;
  bool free_on_terminate = false;
  bool in_do_terminate = false;
  // Made when first asked for (Handle): most threads are never waited for by their handle, and
  // each handle takes the process-wide handle table's lock to be made, signalled and closed.
  win32::KernelHandle handle;

  std::atomic<bool> terminated{false};
  std::atomic<int> return_value{0};
};

namespace {

// How long an ended kernel thread waits for another body before it leaves.
constexpr auto kIdleTime = std::chrono::seconds(15);

// pthread refuses stacks below its minimum; sizes are whole pages.
std::size_t KernelStackSize(std::size_t requested) {
  if (requested == 0) return 0;
  long minimum = ::sysconf(_SC_THREAD_STACK_MIN);
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t size = std::max(requested, static_cast<std::size_t>(minimum > 0 ? minimum : 16384));
  std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
  return (size + unit - 1) / unit * unit;
}

win32::DWORD Win32ErrorOf(int error) {
  switch (error) {
    case EAGAIN:
    case ENOMEM:
      return win32::ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return win32::ERROR_INVALID_PARAMETER;
    default:
      return win32::ERROR_ACCESS_DENIED;
  }
}

}  // namespace

// Runs bodies on kernel threads, keeping ended ones for the next body.
struct ThreadStart {
  using State = TThread::State;

  // The kernel thread's hosting (TThread::HostNextThread): the thread that hosts, and the thread
  // resumed on it that waits to run here.
  struct Hosting {
    const State* host = nullptr;
    std::shared_ptr<State> guest;
  };
  static Hosting& ThisKernelThread() {
    static thread_local Hosting hosting;
    return hosting;
  }

  struct Worker {
    explicit Worker(std::size_t size) : stack_size(size) {}
    const std::size_t stack_size;
    std::condition_variable wake;
    // Under the cache's mutex.
    std::shared_ptr<State> job;
    bool retire = false;
  };

  struct Cache {
    std::mutex mutex;
    std::vector<Worker*> idle;
    std::size_t limit = 8;
  };

  // Never destroyed: cached threads still wait on it while the process exits.
  static Cache& TheCache() {
    static Cache* cache = new Cache;
    return *cache;
  }

  static void Launch(const std::shared_ptr<State>& state) {
    Hosting& hosting = ThisKernelThread();
    if (hosting.host && !hosting.guest && hosting.host->stack_size == state->stack_size) {
      hosting.guest = state;
      return;
    }
    Cache& cache = TheCache();
    {
      std::lock_guard lock(cache.mutex);
      auto it = std::find_if(cache.idle.begin(), cache.idle.end(),
                             [&](Worker* w) { return w->stack_size == state->stack_size; });
      if (it != cache.idle.end()) {
        Worker* worker = *it;
        cache.idle.erase(it);
        worker->job = state;
        worker->wake.notify_one();
        return;
      }
    }
    auto worker = std::make_unique<Worker>(state->stack_size);
    worker->job = state;
    // Detached from the start: nobody joins these threads, and detaching a running thread later
    // has crashed under load here.
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0) {
      error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
      if (error == 0 && state->stack_size != 0) {
        error = ::pthread_attr_setstacksize(&attributes, state->stack_size);
      }
      pthread_t thread;
      if (error == 0)
        error = ::pthread_create(&thread, &attributes, &ThreadStart::Main, worker.get());
      ::pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
      throw EThread("Thread creation error: " + SysErrorMessage(Win32ErrorOf(error)));
    }
    worker.release();  // the thread owns it now
  }

  static void* Main(void* argument) {
    std::unique_ptr<Worker> worker(static_cast<Worker*>(argument));
    Cache& cache = TheCache();
    std::shared_ptr<State> job = std::move(worker->job);  // set before the thread was created
    while (job) {
      Run(*job);
      bool cached;
      {
        std::lock_guard lock(cache.mutex);
        cached = cache.limit > 0;
        // A full cache lets its longest idle thread go for this one: the kind of thread that
        // ended last (its stack size) is the one most likely wanted next.
        if (cached && cache.idle.size() >= cache.limit) {
          Worker* oldest = cache.idle.front();
          cache.idle.erase(cache.idle.begin());
          oldest->retire = true;
          oldest->wake.notify_one();
        }
        if (cached) cache.idle.push_back(worker.get());
      }
      // Signalled only once this kernel thread is free again, so that a thread started right
      // after a WaitFor finds it.
      Finish(*job);
      job.reset();
      if (!cached) break;
      std::unique_lock lock(cache.mutex);
      worker->wake.wait_for(lock, kIdleTime, [&] { return worker->job || worker->retire; });
      if (worker->job) {
        job = std::move(worker->job);
      } else if (!worker->retire) {  // idle too long; a retired one was taken off already
        cache.idle.erase(std::find(cache.idle.begin(), cache.idle.end(), worker.get()));
      }
    }
    return nullptr;
  }

  static void Run(State& state) {
    win32::BeginThreadIdentity(state.thread_id);
    TThread* object;
    {
      std::lock_guard lock(state.mutex);
      object = state.abandoned ? nullptr : state.object;
    }
    if (object) {
      try {
        object->Execute();
      } catch (...) {
        // Dropped: an exception must not end the process, and as on Windows the thread just
        // ends. Bodies that care catch and report their own.
      }
    }
    {
      std::lock_guard lock(state.mutex);
      object = state.abandoned ? nullptr : state.object;
      state.in_do_terminate = object != nullptr;
    }
    if (object) {
      try {
        object->DoTerminate();
      } catch (...) {
        // Dropped, as from Execute.
      }
      bool free_it;
      {
        std::lock_guard lock(state.mutex);
        state.in_do_terminate = false;
        free_it = state.free_on_terminate && !state.abandoned && state.object;
        state.changed.notify_all();
      }
      if (free_it) delete object;
    }
    win32::EndThreadIdentity();
  }

  static void Finish(State& state) {
    win32::HANDLE handle;
    {
      std::lock_guard lock(state.mutex);
      state.finished = true;
      state.changed.notify_all();
      handle = state.handle.get();
    }
    if (handle) win32::SignalThreadEnd(handle);
  }
};

TThread::TThread(bool CreateSuspended, std::size_t stack_size)
    : state_(std::make_shared<State>(this, KernelStackSize(stack_size))) {
  if (!CreateSuspended) Resume();
}

TThread::~TThread() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.object = nullptr;
  bool own_thread = state.started && win32::GetCurrentThreadId() == state.thread_id;
  if (state.started && !state.abandoned && !own_thread) {
    state.changed.wait(lock, [&] { return state.finished; });
  }
}

void TThread::Resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) return;
    state_->started = true;
    state_->suspended = false;
  }
  try {
    ThreadStart::Launch(state_);
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    state_->started = false;
    state_->suspended = true;
    throw;
  }
}

void TThread::Terminate() { state_->terminated = true; }

int TThread::WaitFor() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  if (state.started && !state.finished && win32::GetCurrentThreadId() == state.thread_id) {
    throw EThread("A thread cannot wait for itself");
  }
  state.changed.wait(lock, [&] { return state.finished; });
  return state.return_value;
}

win32::HANDLE TThread::Handle() const {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  if (!state.handle.valid()) {
    state.handle.Reset(win32::CreateThreadHandle());
    if (state.finished) win32::SignalThreadEnd(state.handle.get());
  }
  return state.handle.get();
}

win32::DWORD TThread::ThreadID() const { return state_->thread_id; }

bool TThread::Suspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspended;
}

bool TThread::Terminated() const { return state_->terminated; }

bool TThread::Finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool TThread::FreeOnTerminate() const {
  std::lock_guard lock(state_->mutex);
  return state_->free_on_terminate;
}

void TThread::SetFreeOnTerminate(bool value) {
  std::lock_guard lock(state_->mutex);
  state_->free_on_terminate = value;
}

int TThread::ReturnValue() const { return state_->return_value; }

void TThread::SetReturnValue(int value) { state_->return_value = value; }

void TThread::Abandon() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.abandoned = true;
  if (win32::GetCurrentThreadId() != state.thread_id) {
    state.changed.wait(lock, [&] { return !state.in_do_terminate; });
  }
}

void TThread::HostNextThread() {
  ThreadStart::Hosting& hosting = ThreadStart::ThisKernelThread();
  hosting.host = state_.get();
  hosting.guest.reset();
}

bool TThread::RunHostedThread() {
  ThreadStart::Hosting& hosting = ThreadStart::ThisKernelThread();
  hosting.host = nullptr;
  std::shared_ptr<State> guest = std::move(hosting.guest);
  if (!guest) return false;
  ThreadStart::Run(*guest);  // ends with the guest's identity
  ThreadStart::Finish(*guest);
  win32::BeginThreadIdentity(state_->thread_id);
  return true;
}

void TThread::SetIdleThreadLimit(std::size_t limit) {
  ThreadStart::Cache& cache = ThreadStart::TheCache();
  std::lock_guard lock(cache.mutex);
  cache.limit = limit;
  while (cache.idle.size() > limit) {
    ThreadStart::Worker* worker = cache.idle.back();
    cache.idle.pop_back();
    worker->retire = true;
    worker->wake.notify_one();
  }
}

}  // namespace orva::rtl
