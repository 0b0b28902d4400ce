#include "service/source_scheduler.h"

#include <fmt/format.h>

#include <ctime>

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

void Event(logging::EventLogType Type, std::uint32_t Id, const std::string& S1,
           const std::string& S2, const std::string& S3 = {}) {
  if (!logging::EventLog) return;
  if (S3.empty())
    logging::EventLog->Log(Type, 0, Id, S1, S2);
  else
    logging::EventLog->Log(Type, 0, Id, S1, S2, S3);
}

}  // namespace

TSourceScheduler::TSourceScheduler(std::chrono::milliseconds Tick)
    : itc::TTarrItcThread(logging::UniqueName("SourceSync"), true), Tick_(Tick) {
  StartAndWait();
  Ticker_ = std::thread([this] { RunTicker(); });
}

TSourceScheduler::~TSourceScheduler() {
  Cancel_ = true;  // a sync in flight ends at its next transfer step
  {
    std::lock_guard lock(TickerMutex_);
    Stopping_ = true;
  }
  TickerWake_.notify_all();
  if (Ticker_.joinable()) Ticker_.join();
  StopWorker();
}

void TSourceScheduler::RunTicker() {
  std::unique_lock lock(TickerMutex_);
  while (!Stopping_) {
    if (!TickPending_.exchange(true)) SendToSelf(&kTick, 1);
    TickerWake_.wait_for(lock, Tick_, [this] { return Stopping_; });
  }
}

void TSourceScheduler::DoMessage(const std::string&, const void*, std::uint32_t) {
  TickPending_ = false;
  try {
    SyncDueSources();
  } catch (const std::exception& E) {
    // The store could not be read (locked, or gone with the machine folder): the next tick tries
    // again; the trace says why.
    logging::TraceLine(std::string("Calendar sources: ") + E.what(), TraceLevel::kService);
  }
}

void TSourceScheduler::SyncDueSources() {
  for (const auto& Source : exchange::CalendarSources::All()) {
    if (Cancel_) return;
    if (!sources::SourceIsDue(Source, static_cast<std::int64_t>(std::time(nullptr)))) continue;
    logging::TraceLine(fmt::format("Calendar source of {}: sync from {}", Source.alias, Source.url),
                       TraceLevel::kDetail);
    sources::SyncOptions Options;
    Options.cancel = &Cancel_;
    sources::SyncOutcome Outcome;
    try {
      Outcome = sources::SyncCalendarSource(Source.alias, Options);
    } catch (const std::exception& E) {
      // Removed between the listing and its sync.
      logging::TraceLine(fmt::format("Calendar source of {}: {}", Source.alias, E.what()),
                         TraceLevel::kDetail);
      continue;
    }
    if (!Outcome.ran) {
      logging::TraceLine(
          fmt::format("Calendar source of {}: another process syncs it now", Source.alias),
          TraceLevel::kDetail);
      continue;
    }
    if (Outcome.cancelled) return;  // stopped in the middle: no failure of the source's own
    logging::CountSync(!Outcome.ok            ? logging::SyncResult::kFailed
                       : Outcome.not_modified ? logging::SyncResult::kUnchanged
                                              : logging::SyncResult::kChanged);
    if (!Outcome.ok) {
      logging::TraceLine(
          fmt::format("Calendar source of {}: sync failed: {}", Source.alias, Outcome.error),
          TraceLevel::kService);
      if (Outcome.failures_before == 0)
        Event(logging::eltWarning, logging::kSourceFailedEvent, Source.alias, Outcome.url,
              Outcome.error);
      continue;
    }
    if (Outcome.failures_before > 0)
      Event(logging::eltInformation, logging::kSourceRecoveredEvent, Source.alias, Outcome.url);
    logging::TraceLine(
        Outcome.not_modified
            ? fmt::format("Calendar source of {}: unchanged", Source.alias)
            : fmt::format(
                  "Calendar source of {}: {} added, {} changed, {} removed{}{}", Source.alias,
                  Outcome.counts.added, Outcome.counts.changed, Outcome.counts.removed,
                  Outcome.counts.left_out == 0
                      ? std::string()
                      : fmt::format(", {} left out of the window", Outcome.counts.left_out),
                  Outcome.counts.outside == 0
                      ? std::string()
                      : fmt::format(", {} outside the calendar left out", Outcome.counts.outside)),
        Outcome.not_modified ? TraceLevel::kDetail : TraceLevel::kService);
  }
}

}  // namespace orva::service
