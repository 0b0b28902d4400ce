// The syncs that pages start: a pass-through source keeps no password, so the page whose user
// just logged on syncs it with the name and password that logon proved. A fixed set of workers
// runs them, one per mailbox at a time in this process (and, through the sync's lock, across
// processes), and at most a few against one server at a time, in the order they were asked for;
// a page waits for its mailbox's sync at most as long as it was told, and the sync goes on
// without it.
//
// The password lives in locked memory that is wiped when the sync ends (sodium_malloc), and in
// the sync's web client, which wipes its copy too; nothing of it is stored or reported.
//
// Thread-safe. Destruction stops (Stop) and waits for the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sources/calendar_sync.h"

namespace orva::sources {

class OnDemandSyncs {
 public:
  // Runs on a worker after each sync that ran (not one that another process held, nor one
  // cancelled): for the events and counters of its outcome.
  using Report = std::function<void(const std::string& alias, const SyncOutcome& outcome)>;

  // per_server: the most syncs at once against one server (scheme, host and port).
  OnDemandSyncs(std::size_t workers, std::size_t per_server, Report report, WebLimits limits = {});
  ~OnDemandSyncs();
  OnDemandSyncs(const OnDemandSyncs&) = delete;
  OnDemandSyncs& operator=(const OnDemandSyncs&) = delete;

  // Syncs the mailbox's source with the user's credentials, or joins the sync of it that runs
  // already, and waits at most wait for it to end. Returns its outcome when it ended in time;
  // none when it goes on without the caller (or was dropped at destruction).
  // url is the source's, for the bound per server.
  std::optional<SyncOutcome> SyncAndWait(const std::string& alias, const std::string& url,
                                         std::string_view user, std::string_view password,
                                         std::chrono::milliseconds wait);

  // Cancels the syncs in flight, drops the queued ones and ends every wait at once; later calls
  // of SyncAndWait return at once.
  void Stop();

  // Syncs running or queued now.
  std::size_t pending() const;

 private:
  struct Job;
  void Work();
  // The first queued job whose server has room, taken off the queue; none when no job has.
  std::shared_ptr<Job> TakeJob();

  std::size_t per_server_;
  Report report_;
  WebLimits limits_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable queued_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Job>> queue_;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;  // by mailbox, lower-cased
  std::unordered_map<std::string, std::size_t> running_;        // syncs running, by server
  std::vector<std::thread> workers_;
};

}  // namespace orva::sources
