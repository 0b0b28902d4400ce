// Signal handlers for one scope: the handlers that were there before come back when it ends,
// also when an error passes. Handlers belong to the whole process: make and end a scope on one
// thread, and never two for the same signal at once.
#pragma once

#include <signal.h>

#include <vector>

namespace orva::win32 {

class SignalHandlers {
 public:
  // SA_RESTART: a signal that only wakes a loop does not break the calls around it.
  SignalHandlers(const std::vector<int>& signals, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    saved_.reserve(signals.size());  // nothing below may fail once a handler is set
    for (int signal : signals) {
      Saved& saved = saved_.emplace_back();
      saved.signal = signal;
      sigaction(signal, &action, &saved.action);
    }
  }
  ~SignalHandlers() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      sigaction(it->signal, &it->action, nullptr);
    }
  }
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

 private:
  struct Saved {
    int signal = 0;
    struct sigaction action {};
  };
  std::vector<Saved> saved_;
};

}  // namespace orva::win32
