/*
 * Picks the source to sync next and keeps the counts that bound the syncs. Add files a source
 * under its host, Take moves one from waiting to in flight, and Done frees its slot and updates
 * what is known of the host. Every source from Take must come back through Done, or its slot stays
 * taken. A host's entry lasts while it has work or is silent.
 */
#include "service/source_queue.h"

#include <algorithm>

#include "sources/web_client.h"

namespace orva::service {

// bound_ is declared first and so is ready for silent_bound_: 16 slots give silent hosts 8, and 1
// slot still gives them 1, or they could never be tried again.
SourceQueue::SourceQueue(int in_flight, int per_host)
    : bound_(std::max(in_flight, 1)),
      per_host_(std::max(per_host, 1)),
      silent_bound_(std::max(bound_ / 2, 1)) {}

bool SourceQueue::Add(QueuedSource source) {
  if (!queued_.insert(source.alias).second) return false;
  Host& host = hosts_[source.host];
  (source.failing ? host.failing : host.due).push_back(std::move(source));
  ++waiting_;
  return true;
}

bool SourceQueue::MayStart(const Host& host) const {
  if (!host.silent) return host.in_flight < per_host_;
  return host.in_flight == 0 && silent_in_flight_ < silent_bound_;
}

// With hosts a, b, c and b served last, the order is c, a, b; a last host that has been erased
// since still marks its place.
std::optional<QueuedSource> SourceQueue::TakeFrom(std::deque<QueuedSource> Host::*list) {
  // Two passes: the hosts after the last one served, then from the first.
  auto start = hosts_.upper_bound(last_host_);
  for (auto [from, to] : {std::pair{start, hosts_.end()}, std::pair{hosts_.begin(), start}}) {
    for (auto it = from; it != to; ++it) {
      Host& host = it->second;
      if ((host.*list).empty() || !MayStart(host)) continue;
      QueuedSource source = std::move((host.*list).front());
      (host.*list).pop_front();
      --waiting_;
      ++host.in_flight;
      ++in_flight_;
      if (host.silent) ++silent_in_flight_;
      last_host_ = it->first;
      return source;
    }
  }
  return std::nullopt;
}

std::optional<QueuedSource> SourceQueue::Take() {
  if (in_flight_ >= bound_ || waiting_ == 0) return std::nullopt;
  if (auto source = TakeFrom(&Host::due)) return source;
  return TakeFrom(&Host::failing);
}

HostChange SourceQueue::Done(const QueuedSource& source, HostAnswer answer) {
  queued_.erase(source.alias);
  auto it = hosts_.find(source.host);
  if (it == hosts_.end()) return HostChange::kNone;  // not from Take
  Host& host = it->second;
  --host.in_flight;
  --in_flight_;
  if (host.silent) --silent_in_flight_;
  HostChange change = HostChange::kNone;
  if (answer == HostAnswer::kTimedOut && !host.silent) {
    host.silent = true;
    // Syncs still running against the host count as silent ones from here on: with two in flight,
    // the first to time out adds the other one.
    silent_in_flight_ += host.in_flight;
    change = HostChange::kTurnedSilent;
  } else if (answer == HostAnswer::kAnswered && host.silent) {
    host.silent = false;
    silent_in_flight_ -= host.in_flight;
    change = HostChange::kAnswersAgain;
  }
  Forget(it);
  return change;
}

void SourceQueue::Forget(std::map<std::string, Host>::iterator host) {
  const Host& h = host->second;
  if (h.in_flight == 0 && !h.silent && h.due.empty() && h.failing.empty()) hosts_.erase(host);
}

bool SourceQueue::IsSilent(const std::string& host) const {
  auto it = hosts_.find(host);
  return it != hosts_.end() && it->second.silent;
}

std::string SourceHost(const std::string& url) {
  std::string origin = sources::OriginOf(sources::NormaliseSourceUrl(url));
  return origin.empty() ? url : origin;
}

}  // namespace orva::service
