/*
 * Turns each counting call into a slot number in one flat array of counters, and each slot into a
 * metric name. The layout is computed from the name tables, and both the naming and the counting
 * use the same offsets, so they must change together. Calls reach the array through one atomic
 * pointer, which publishing switches from private memory to the shared file.
 */
#include "logging/service_counters.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "win32/counter_file.h"

namespace orva::logging {
namespace {

// The enum values index these tables, so each enum must match its table in order and length; an
// enumerator without a name would count in a neighbouring slot.
constexpr std::size_t kViews = std::size(kRequestViewNames);
constexpr std::size_t kResults = std::size(kRequestResultNames);
constexpr std::size_t kSyncResults = std::size(kSyncResultNames);
constexpr std::size_t kLogs = std::size(kServiceLogNames);

// Where each kind of counter begins in the file.
constexpr std::size_t kRequestsAt = 0;
// With 3 views and 4 results the requests take slots 0 to 11, so refusals are at 12, syncs from
// 13, lost lines from 16, failing flags from 18, 20 slots in all.
constexpr std::size_t kRefusedAt = kRequestsAt + kViews * kResults;
constexpr std::size_t kSyncsAt = kRefusedAt + 1;
constexpr std::size_t kLogFailuresAt = kSyncsAt + kSyncResults;
constexpr std::size_t kLogFailingAt = kLogFailuresAt + kLogs;
constexpr std::size_t kCounters = kLogFailingAt + kLogs;

std::vector<std::string> Names() {
  std::vector<std::string> names(kCounters);
  for (std::size_t v = 0; v < kViews; ++v)
    for (std::size_t r = 0; r < kResults; ++r)
      names[kRequestsAt + v * kResults + r] =
          fmt::format("orva_requests_total{{view=\"{}\",result=\"{}\"}}", kRequestViewNames[v],
                      kRequestResultNames[r]);
  names[kRefusedAt] = "orva_connections_refused_total";
  for (std::size_t s = 0; s < kSyncResults; ++s)
    names[kSyncsAt + s] =
        fmt::format("orva_source_syncs_total{{result=\"{}\"}}", kSyncResultNames[s]);
  for (std::size_t l = 0; l < kLogs; ++l) {
    names[kLogFailuresAt + l] =
        fmt::format("orva_log_write_failures_total{{log=\"{}\"}}", kServiceLogNames[l]);
    names[kLogFailingAt + l] = fmt::format("orva_log_failing{{log=\"{}\"}}", kServiceLogNames[l]);
  }
  return names;
}

// The counters in use: this process's own memory until they are published, then the file. Both
// objects live as long as the process (see the header).
win32::CounterFile* MakeLocal() {
  static const std::vector<std::string> names = Names();
  std::vector<std::string_view> counters(names.begin(), names.end());
  std::vector<std::string_view> texts(std::begin(kServiceTextNames), std::end(kServiceTextNames));
  return win32::CounterFile::InMemory(counters, texts).release();
}
// Must stay defined before g_counters, which is initialised from it.
win32::CounterFile* const g_local = MakeLocal();
std::atomic<win32::CounterFile*> g_counters{g_local};
std::mutex g_publish_mutex;  // guards g_published
bool g_published = false;

// The acquire pairs with the release in PublishServiceCounters: a thread that sees the new pointer
// also sees the finished object behind it.
win32::CounterFile& Counters() { return *g_counters.load(std::memory_order_acquire); }

}  // namespace

void CountRequest(RequestView View, RequestResult Result) {
  // A list request that is locked out gives 1 * 4 + 2, slot 6.
  Counters().Add(kRequestsAt + static_cast<std::size_t>(View) * kResults +
                 static_cast<std::size_t>(Result));
}

void CountConnectionRefused() { Counters().Add(kRefusedAt); }

void CountSync(SyncResult Result) { Counters().Add(kSyncsAt + static_cast<std::size_t>(Result)); }

void CountLogWriteFailures(ServiceLog Log, std::uint64_t Lines) {
  Counters().Add(kLogFailuresAt + static_cast<std::size_t>(Log), Lines);
}

void SetLogFailing(ServiceLog Log, bool Failing) {
  Counters().Set(kLogFailingAt + static_cast<std::size_t>(Log), Failing ? 1 : 0);
}

void SetServiceText(ServiceText Text, const std::string& Value) {
  Counters().SetText(static_cast<std::size_t>(Text), Value);
}

void PublishServiceCounters() {
  std::lock_guard guard(g_publish_mutex);
  if (g_published) return;
  // If this throws, the pointer and g_published are unchanged: counting goes on in memory and a
  // later call tries again.
  auto published = win32::CounterFile::Publish(kServiceCountersFile, Counters());
  g_counters.store(published.release(), std::memory_order_release);
  g_published = true;
}

}  // namespace orva::logging
