/*
 * Keeps the calendar sources synced in the background with three kinds of thread. The ticker sends
 * a message to its own endpoint, whose worker lists the due sources and adds them to Queue_; the
 * sync threads take them from there, run SyncSource and hand the result back with Done, which may
 * free a slot for another thread. Ticker and queue have a mutex each, and no store or network work
 * is done under the queue's. Shutdown follows the same path, from the ticker to the sync threads.
 */
#include "service/source_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "config/wc_config.h"
#include "logging/appl_log.h"
#include "logging/orva_events.h"
#include "logging/service_counters.h"
#include "logging/threaded_file_writer.h"
#include "logging/trace_writer.h"
#include "sources/calendar_sync.h"

namespace orva::service {
namespace {

using logging::TraceLevel;

constexpr char kTick = 'T';

// Gives "2 added, 0 changed, 1 removed"; the two left-out parts appear only when they are not
// zero.
std::string Counts(const exchange::SyncCounts& Counts) {
  return fmt::format(
      "{} added, {} changed, {} removed{}{}", Counts.added, Counts.changed, Counts.removed,
      Counts.left_out == 0 ? std::string()
                           : fmt::format(", {} left out of the window", Counts.left_out),
      Counts.outside == 0 ? std::string()
                          : fmt::format(", {} outside the calendar left out", Counts.outside));
}

}  // namespace

// Values out of range move to the nearest bound: MaxSourceSyncs 0 becomes 1 and 1000 becomes 256,
// SourceTimeOut 200 becomes 1000 milliseconds. Only these two are read; tick and per_host keep
// their defaults.
SourceSyncSettings SourceSyncSettings::FromConfig() {
  SourceSyncSettings Settings;
  if (!config::Config) return Settings;
  Settings.in_flight = std::clamp(config::Config->MaxSourceSyncs, 1, kMaxSourceSyncs);
  Settings.limits.whole =
      std::max(std::chrono::milliseconds(config::Config->SourceTimeOut), kMinSourceTimeOut);
  return Settings;
}

TSourceScheduler::TSourceScheduler(SourceSyncSettings Settings)
    : itc::TTarrItcThread(logging::UniqueName("SourceSync"), true),
      Settings_(std::move(Settings)),
      Queue_(Settings_.in_flight, Settings_.per_host) {
  // One thread for each slot of the queue, with the same lower bound of 1 as SourceQueue. The
  // ticker starts last, when the endpoint it sends to is running.
  for (int i = 0; i < std::max(Settings_.in_flight, 1); ++i)
    SyncThreads_.emplace_back([this] { RunSyncThread(); });
  StartAndWait();
  Ticker_ = std::thread([this] { RunTicker(); });
}

TSourceScheduler::~TSourceScheduler() {
  Cancel_ = true;  // every sync in flight ends at its next look at the flag
  {
    std::lock_guard lock(TickerMutex_);
    // Set under the mutex, so that the ticker cannot check the flag, miss the notification and
    // then sleep a whole tick.
    Stopping_ = true;
  }
  TickerWake_.notify_all();
  // The ticker ends before the worker it sends to, and the worker before the threads it feeds.
  if (Ticker_.joinable()) Ticker_.join();
  StopWorker();
  {
    std::lock_guard lock(QueueMutex_);
    SyncThreadsStopping_ = true;
  }
  QueueChanged_.notify_all();
  for (auto& Thread : SyncThreads_) Thread.join();
}

void TSourceScheduler::RunTicker() {
  std::unique_lock lock(TickerMutex_);
  while (!Stopping_) {
    // With a 5 second tick and a listing of 12 seconds, the tick at 5 is queued and the one at 10
    // finds it pending and sends nothing. DoMessage clears the flag before it lists, so the first
    // of them is not lost.
    if (!TickPending_.exchange(true)) SendToSelf(&kTick, 1);
    TickerWake_.wait_for(lock, Settings_.tick, [this] { return Stopping_; });
  }
}

void TSourceScheduler::DoMessage(const std::string&, const void*, std::uint32_t) {
  TickPending_ = false;
  try {
    QueueDueSources();
  } catch (const std::exception& E) {
    // The store could not be read (locked, or gone with the machine folder): the next tick tries
    // again; the trace says why.
    logging::TraceLine(std::string("Calendar sources: ") + E.what(), TraceLevel::kService);
  }
}

void TSourceScheduler::QueueDueSources() {
  const auto Now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<QueuedSource> Due;
  for (const auto& Source : exchange::CalendarSources::All())
    if (sources::SourceIsDue(Source, Now))
      Due.push_back({Source.alias, Source.url, SourceHost(Source.url), Source.failures > 0});
  if (Due.empty()) return;
  bool Added = false;
  {
    // The store was read without the lock, so sync threads do not wait for the listing. Add
    // refuses a source that still waits or syncs.
    std::lock_guard lock(QueueMutex_);
    for (auto& Source : Due) Added |= Queue_.Add(std::move(Source));
  }
  if (Added) QueueChanged_.notify_all();
}

void TSourceScheduler::RunSyncThread() {
  for (;;) {
    std::optional<QueuedSource> Source;
    {
      std::unique_lock lock(QueueMutex_);
      // The predicate takes the source itself: finding one and claiming its slot are one step
      // under the lock, so no two threads get the same one. Once stopping, nothing more is taken.
      QueueChanged_.wait(lock, [&] { return SyncThreadsStopping_ || (Source = Queue_.Take()); });
      if (SyncThreadsStopping_) return;
    }
    // Stays kNone when SyncSource throws; Done must still run, or the slot and the alias would
    // stay taken.
    HostAnswer Answer = HostAnswer::kNone;
    try {
      Answer = SyncSource(*Source);
    } catch (const std::exception& E) {
      // Its report failed (no memory for a text): the source stays due for the next tick.
      logging::TraceLine(fmt::format("Calendar source of {}: {}", Source->alias, E.what()),
                         TraceLevel::kService);
    }
    HostChange Change;
    {
      std::lock_guard lock(QueueMutex_);
      Change = Queue_.Done(*Source, Answer);
    }
    QueueChanged_.notify_all();
    if (Change == HostChange::kTurnedSilent)
      logging::TraceLine(fmt::format("Calendar sources on {}: no answer in time; one sync at a "
                                     "time until it answers",
                                     Source->host),
                         TraceLevel::kService);
    else if (Change == HostChange::kAnswersAgain)
      logging::TraceLine(fmt::format("Calendar sources on {}: it answers again", Source->host),
                         TraceLevel::kService);
  }
}

HostAnswer TSourceScheduler::SyncSource(const QueuedSource& Source) {
  if (Cancel_) return HostAnswer::kNone;
  logging::TraceLine(fmt::format("Calendar source of {}: sync from {}", Source.alias, Source.url),
                     TraceLevel::kDetail);
  sources::SyncOptions Options;
  Options.cancel = &Cancel_;
  Options.limits = Settings_.limits;
  sources::SyncOutcome Outcome;
  try {
    Outcome = sources::SyncCalendarSource(Source.alias, Options);
  } catch (const std::exception& E) {
    // Removed between the listing and its sync.
    logging::TraceLine(fmt::format("Calendar source of {}: {}", Source.alias, E.what()),
                       TraceLevel::kDetail);
    return HostAnswer::kNone;
  }
  if (!Outcome.ran) {
    logging::TraceLine(
        fmt::format("Calendar source of {}: another process syncs it now", Source.alias),
        TraceLevel::kDetail);
    return HostAnswer::kNone;
  }
  if (Outcome.cancelled) return HostAnswer::kNone;  // stopped in the middle: no failure of its own
  logging::CountSync(!Outcome.ok            ? logging::SyncResult::kFailed
                     : Outcome.not_modified ? logging::SyncResult::kUnchanged
                                            : logging::SyncResult::kChanged);
  if (!Outcome.ok) {
    logging::TraceLine(
        fmt::format("Calendar source of {}: sync failed: {}", Source.alias, Outcome.error),
        TraceLevel::kService);
    // Only the first failure of a streak is an event: with failures_before 0, 1, 2 the first alone
    // is logged.
    if (Outcome.failures_before == 0)
      logging::LogEvent(logging::eltWarning, logging::kSourceFailedEvent, Source.alias, Outcome.url,
                        Outcome.error);
    // Only a timeout turns the host silent; a failure of another kind counts as an answer and ends
    // its silence.
    return Outcome.timed_out ? HostAnswer::kTimedOut : HostAnswer::kAnswered;
  }
  if (Outcome.failures_before > 0)
    logging::LogEvent(logging::eltInformation, logging::kSourceRecoveredEvent, Source.alias,
                      Outcome.url);
  if (Outcome.not_modified)
    logging::TraceLine(fmt::format("Calendar source of {}: unchanged", Source.alias),
                       TraceLevel::kDetail);
  else
    logging::TraceLine(
        fmt::format("Calendar source of {}: {}", Source.alias, Counts(Outcome.counts)),
        TraceLevel::kService);
  return HostAnswer::kAnswered;
}

}  // namespace orva::service
