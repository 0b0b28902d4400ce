/*
 * Starts or takes over one child process and follows it until it is reaped. Both constructors
 * leave the child's id and, where the kernel offers one, a pidfd. Wait sleeps in poll on that
 * descriptor and, if asked, on the stop signals' descriptor, while Reap alone collects the exit
 * status. Reap's two flags, reaped_ and failed_, are final and also tell Signal when the id may no
 * longer be used.
 */
#include "win32/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "win32/stop_signals.h"

extern char** environ;

namespace orva::win32 {
namespace {

// How often the end of a child is asked for where the kernel has no pidfd to wait on.
constexpr int kPollWithoutPidfdMs = 100;

int SignalNumber(ChildSignal signal) {
  switch (signal) {
    case ChildSignal::kInterrupt:
      return SIGINT;
    case ChildSignal::kTerminate:
      return SIGTERM;
    case ChildSignal::kKill:
      return SIGKILL;
  }
  return SIGKILL;
}

// A descriptor that becomes readable when the process ends; invalid where the kernel has none.
int OpenPidfd(DWORD process_id) {
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0));
}

// Owns posix_spawn's attributes for one start.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An ignored or blocked signal would stay so across exec, so the child gets an empty mask and
  // default actions. The two setters count only with the flags set below.
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  int error = posix_spawnp(&pid, args[0], nullptr, attributes.get(), args.data(), environ);
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "cannot start " + argv[0]);
  id_ = static_cast<DWORD>(pid);
  pidfd_.Reset(OpenPidfd(id_));
}

ChildProcess::ChildProcess(DWORD process_id) : id_(process_id) {
  // Never a process that is no child of ours: it may not be waited for, and no signal of ours
  // should reach it.
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so that Reap can still fetch its status. A child that
  // still runs gives 0 too, because of WNOHANG.
  failed_ = waitid(P_PID, static_cast<id_t>(process_id), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
  if (!failed_) pidfd_.Reset(OpenPidfd(process_id));
}

ChildProcess::~ChildProcess() { Reap(); }

bool ChildProcess::Reap() {
  if (reaped_) return true;
  if (failed_) return false;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return false;
  if (done < 0) {
    failed_ = true;
    return false;
  }
  // Exit status 3 gives 3; a child ended by SIGKILL (9) gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  reaped_ = true;
  pidfd_.Close();
  return true;
}

ChildWait ChildProcess::Wait(DWORD milliseconds, StopSignals* stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (Reap()) return ChildWait::kEnded;
    if (failed_) return ChildWait::kFailed;
    int timeout = -1;
    if (milliseconds != INFINITE) {
      // Rounded up: 0.4 ms left becomes 1, where 0 would make the loop spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    // Without a pidfd nothing wakes poll when the child ends, so the wait is cut into slices: 250
    // ms becomes about 100, 100 and 50, with a Reap after each.
    if (!pidfd_.valid())
      timeout = timeout < 0 ? kPollWithoutPidfdMs : std::min(timeout, kPollWithoutPidfdMs);
    pollfd watched[2];
    nfds_t count = 0;
    if (pidfd_.valid()) watched[count++] = {pidfd_.get(), POLLIN, 0};
    pollfd* wake = nullptr;
    if (stop && !stop->cancelled()) {
      wake = &watched[count];
      watched[count++] = {stop->WakeDescriptor(), POLLIN, 0};
    }
    int n = poll(watched, count, timeout);
    if (n < 0 && errno != EINTR) return ChildWait::kFailed;  // EINVAL or ENOMEM: no wait at all
    // Asked before the stop signal is taken, so a child that ended meanwhile is reported ended and
    // the signal stays untaken.
    if (Reap()) return ChildWait::kEnded;
    if (failed_) return ChildWait::kFailed;
    if (n > 0 && wake && (wake->revents & POLLIN) && stop->TakeSignal())
      return ChildWait::kStopSignal;
    // Checked last, so a wait of 0 ms still looks for the child's end before it times out.
    if (milliseconds != INFINITE && Clock::now() >= deadline) return ChildWait::kTimedOut;
  }
}

// A child that has ended but is not yet reaped still holds its id, so kill succeeds and this
// returns true although the signal has no effect.
bool ChildProcess::Signal(ChildSignal signal) {
  if (reaped_ || failed_) return false;
  return kill(static_cast<pid_t>(id_), SignalNumber(signal)) == 0;
}

}  // namespace orva::win32
