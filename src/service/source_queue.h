// Which due calendar source syncs next: the background syncs' bounds, kept as plain state that the
// scheduler guards. At most in_flight syncs run at once, and at most per_host against one host (an
// origin: scheme, host and port), so that one server's sources cannot take every slot. A host
// whose sync timed out is silent: it gets one sync at a time until one of its syncs gets an
// answer again, and the silent hosts together hold at most half the slots, so that the sources of
// servers that answer keep the other half. Sources whose last sync failed wait behind those whose
// last sync went well; hosts take turns.
//
// Thread-safety: none; the scheduler calls it under its own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

namespace orva::service {

struct QueuedSource {
  std::string alias;  // the mailbox
  std::string url;
  std::string host;  // where its syncs go (SourceHost): what the per-host bound counts
  bool failing = false;
};

// How a sync ended, for its host.
enum class HostAnswer {
  kAnswered,  // the server answered (the sync may still have failed on what it said)
  kTimedOut,  // no answer in time: the host is silent from now on
  kNone,      // nothing learnt about the host: not run, cancelled, the source removed meanwhile
};

// What a finished sync changed about its host, for the trace.
enum class HostChange { kNone, kTurnedSilent, kAnswersAgain };

class SourceQueue {
 public:
  // Bounds below 1 count as 1.
  SourceQueue(int in_flight, int per_host);

  // Queues a due source; false when it waits or syncs already.
  bool Add(QueuedSource source);
  // The source to sync now, counted in flight until Done; none when every waiting source's host
  // is at its bound, or every slot is taken.
  std::optional<QueuedSource> Take();
  // The sync of a source from Take ended.
  HostChange Done(const QueuedSource& source, HostAnswer answer);

  std::size_t waiting() const { return waiting_; }
  int in_flight() const { return in_flight_; }
  bool IsSilent(const std::string& host) const;

 private:
  struct Host {
    std::deque<QueuedSource> due, failing;  // waiting, in the order they came
    int in_flight = 0;
    bool silent = false;
  };
  bool MayStart(const Host& host) const;
  // The first host after the one served last, in turn, with a waiting source in list that may
  // start now.
  std::optional<QueuedSource> TakeFrom(std::deque<QueuedSource> Host::*list);
  void Forget(std::map<std::string, Host>::iterator host);

  const int bound_, per_host_, silent_bound_;
  int in_flight_ = 0;
  int silent_in_flight_ = 0;  // of silent hosts
  std::size_t waiting_ = 0;
  std::map<std::string, Host> hosts_;       // with a source waiting or in flight, or silent
  std::string last_host_;                   // served last: the turn goes on after it
  std::unordered_set<std::string> queued_;  // aliases waiting or in flight
};

// The host of a source's URL for the per-host bound: its origin, or the URL itself when it has
// none.
std::string SourceHost(const std::string& url);

}  // namespace orva::service
