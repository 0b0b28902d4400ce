#include "win32/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "win32/file_descriptor.h"
#include "win32/signal_handlers.h"

namespace orva::win32 {
namespace {

// What the pipe carries: a signal from the handler, or a wake by Cancel.
constexpr char kSignalByte = 's';
constexpr char kCancelByte = 'c';

// The write end for the handler: a signal handler can reach no object.
std::atomic<int> g_signal_write{-1};

void OnStopSignal(int) {
  int saved = errno;
  char byte = kSignalByte;
  ssize_t ignored = write(g_signal_write.load(), &byte, 1);
  (void)ignored;  // a full pipe holds a byte already, and one is enough to wake the waiter
  errno = saved;
}

}  // namespace

struct StopSignals::State {
  FileDescriptor read;
  FileDescriptor write;
  std::atomic<bool> cancelled = false;
  std::optional<SignalHandlers> handlers;
};

StopSignals::StopSignals() : state_(std::make_unique<State>()) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "the pipe for the stop signals");
  state_->read.Reset(fds[0]);
  state_->write.Reset(fds[1]);
  g_signal_write = state_->write.get();
  state_->handlers.emplace(std::vector<int>{SIGINT, SIGTERM}, OnStopSignal);
}

StopSignals::~StopSignals() {
  state_->handlers.reset();  // first: a signal until then still finds its pipe
  g_signal_write = -1;
}

int StopSignals::WakeDescriptor() const { return state_->read.get(); }

bool StopSignals::cancelled() const { return state_->cancelled; }

bool StopSignals::TakeSignal() {
  bool signalled = false;
  char bytes[16];
  for (;;) {
    ssize_t n = read(state_->read.get(), bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all taken
    for (ssize_t i = 0; i < n; ++i) signalled = signalled || bytes[i] == kSignalByte;
  }
  return signalled && !cancelled();
}

bool StopSignals::Wait() { return WaitFor(INFINITE); }

bool StopSignals::WaitFor(DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (cancelled()) return false;
    int timeout = -1;
    if (milliseconds != INFINITE) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd wake{WakeDescriptor(), POLLIN, 0};
    int n = poll(&wake, 1, timeout);
    if (n < 0 && errno != EINTR) return false;  // only EINVAL or ENOMEM: nothing to wait with
    if (n > 0 && TakeSignal()) return true;
    if (n == 0) return false;
  }
}

void StopSignals::Cancel() {
  state_->cancelled = true;
  char byte = kCancelByte;
  ssize_t ignored = write(state_->write.get(), &byte, 1);
  (void)ignored;  // a full pipe wakes the waiter as well
}

}  // namespace orva::win32
