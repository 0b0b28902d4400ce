// The service's background sync of calendar sources: a worker on its own endpoint that, at every
// tick, syncs each source that is due (its interval passed since the last attempt), one at a time.
// Pages never wait for it: the information store keeps serving the last good calendar until a
// sync's whole result is stored. A source that another process syncs right then is skipped until
// the next tick.
//
// It reports a failing source once per streak of failures (a warning event, and a trace line at
// level 2 for every failure) and its recovery (an information event); each sync's start and end
// are traced at level 3.
//
// Thread-safety: made and freed by the service module on the service thread; the ticker and the
// worker are its own threads. Destruction cancels the sync in flight and waits for both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "itc/tarr_itc_thread.h"

namespace orva::service {

class TSourceScheduler : public itc::TTarrItcThread {
 public:
  // Starts the worker and the ticker; the first tick comes at once.
  explicit TSourceScheduler(std::chrono::milliseconds Tick = std::chrono::seconds(5));
  ~TSourceScheduler() override;

 protected:
  void DoMessage(const std::string& SenderName, const void* Data, std::uint32_t Size) override;

 private:
  void RunTicker();
  void SyncDueSources();

  std::chrono::milliseconds Tick_;
  std::atomic<bool> Cancel_{false};
  std::atomic<bool> TickPending_{false};  // one tick queued at most: a long sync lets none pile up
  std::mutex TickerMutex_;                // guards Stopping_
  std::condition_variable TickerWake_;
  bool Stopping_ = false;
  std::thread Ticker_;
};

}  // namespace orva::service
