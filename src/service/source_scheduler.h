// The service's background sync of calendar sources. At every tick its endpoint's worker queues
// each source that is due (its interval passed since the last attempt) and not queued already; a
// fixed pool of sync threads takes them from the queue side by side, within the bounds of
// SourceQueue: so many at once, two per host, one at a time for a host that did not answer in time.
// A source that another process syncs right then is dropped until a later tick finds it due.
// Pages never wait for it: the information store keeps serving the last good calendar until a
// sync's whole result is stored.
//
// It reports a failing source once per streak of failures (a warning event, and a trace line at
// level 2 for every failure) and its recovery (an information event); a host that turns silent or
// answers again at level 2; each sync's start and end at level 3.
//
// Thread-safety: made and freed by the service module on the service thread; the ticker, the
// endpoint's worker and the sync threads are its own. Destruction cancels every sync in flight
// (each ends within sources::kCancelPoll of a request, or at its next step of work) and waits for
// every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "itc/tarr_itc_thread.h"
#include "service/source_queue.h"
#include "sources/web_client.h"

namespace orva::service {

struct SourceSyncSettings {
  std::chrono::milliseconds tick{5000};
  int in_flight = 16;  // syncs at once (and sync threads)
  int per_host = 2;    // syncs at once against one host
  sources::WebLimits limits;

  // The defaults with the service's settings MaxSourceSyncs (1 to kMaxSourceSyncs) and
  // SourceTimeOut (at least kMinSourceTimeOut) where the process has its Config.
  static SourceSyncSettings FromConfig();
};

inline constexpr int kMaxSourceSyncs = 256;
inline constexpr std::chrono::milliseconds kMinSourceTimeOut{1000};

class TSourceScheduler : public itc::TTarrItcThread {
 public:
  // Starts the threads; the first tick comes at once.
  explicit TSourceScheduler(SourceSyncSettings Settings = SourceSyncSettings::FromConfig());
  ~TSourceScheduler() override;

 protected:
  void DoMessage(const std::string& SenderName, const void* Data, std::uint32_t Size) override;

 private:
  void RunTicker();
  void QueueDueSources();
  void RunSyncThread();
  // Syncs one source and reports it; what the sync learnt about its host.
  HostAnswer SyncSource(const QueuedSource& Source);

  const SourceSyncSettings Settings_;
  std::atomic<bool> Cancel_{false};  // set once, at destruction: every sync ends
  std::atomic<bool> TickPending_{
      false};               // one tick queued at most: a slow listing lets none pile up
  std::mutex TickerMutex_;  // guards Stopping_
  std::condition_variable TickerWake_;
  bool Stopping_ = false;
  std::thread Ticker_;

  std::mutex QueueMutex_;  // guards Queue_ and SyncThreadsStopping_
  std::condition_variable QueueChanged_;
  SourceQueue Queue_;
  bool SyncThreadsStopping_ = false;
  std::vector<std::thread> SyncThreads_;
};

}  // namespace orva::service
