/*
 * Decides whether a page serves a mailbox's mirror, waits for a sync or shows a card. Prepare
 * reads the sync state from the store and passes a due sync to Syncs_, whose callback hands
 * outcomes to Report. Report counts and logs them and notes refusals, which a later Prepare looks
 * up under Mutex_. A separate janitor thread drops unused mirrors until the destructor wakes and
 * joins it.
 */
#include "calendar/pass_through.h"

#include <fmt/format.h>

#include <ctime>

#include "common/ascii_case.h"
#include "config/wc_config.h"
#include "exchange/calendar_source.h"
#include "logging/appl_log.h"
#include "logging/orva_events.h"
#include "logging/service_counters.h"
#include "logging/trace_writer.h"

namespace orva::calendar {

std::unique_ptr<TPassThrough> PassThrough;

namespace {

using logging::TraceLevel;
using logging::TraceLine;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Negative values count as 0. A MaxAge of 0 makes every mirror stale at once, and a KeepDays of 0
// leaves the janitor unstarted. Workers, PerServer and DropEvery keep their defaults.
// config::Config must be set by now.
TPassThrough::TSettings ConfiguredSettings() {
  TPassThrough::TSettings settings;
  const config::TWCConfig& c = *config::Config;
  settings.MaxAge = std::chrono::seconds(std::max(0, c.CalendarMaxAge));
  settings.SyncWait = std::chrono::milliseconds(std::max(0, c.CalendarSyncWait));
  settings.FirstSyncWait = std::chrono::milliseconds(std::max(0, c.CalendarFirstSyncWait));
  settings.KeepDays = std::max(0, c.CalendarKeepDays);
  return settings;
}

}  // namespace

TPassThrough::TPassThrough() : TPassThrough(ConfiguredSettings()) {}

TPassThrough::TPassThrough(const TSettings& Settings)
    : Settings_(Settings),
      Syncs_(Settings.Workers, Settings.PerServer,
             [this](const std::string& Alias, const sources::SyncOutcome& Outcome) {
               Report(Alias, Outcome);
             }) {
  if (Settings_.KeepDays > 0) Janitor_ = std::thread([this] { RunJanitor(); });
}

TPassThrough::~TPassThrough() {
  {
    // Set under the mutex, so the janitor cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard Lock(Mutex_);
    Stopping_ = true;
  }
  Wake_.notify_all();
  if (Janitor_.joinable()) Janitor_.join();
}

// Uses the steady clock, so setting the system time does not stretch or shorten the period. The
// map lives in memory only: after a restart, a recent refusal counts as an ordinary failure.
bool TPassThrough::RefusedLately(const std::string& Mailbox) {
  std::lock_guard Lock(Mutex_);
  auto It = Refused_.find(common::AsciiLowercase(Mailbox));
  return It != Refused_.end() && std::chrono::steady_clock::now() - It->second < Settings_.MaxAge;
}

TPassThroughCard TPassThrough::Prepare(const std::string& Mailbox, const std::string& User,
                                       const std::string& Password) {
  std::optional<exchange::PassThroughState> State;
  try {
    State = exchange::CalendarSources::PassThroughOf(Mailbox);
    if (State && State->adopt_default) State = exchange::CalendarSources::AdoptDefault(Mailbox);
  } catch (const exchange::StoreError& E) {
    TraceLine("Calendar of " + Mailbox + ": " + E.what(), TraceLevel::kService);
    return TPassThroughCard::kNone;  // the page reads the store and reports what it finds
  }
  if (!State) return TPassThroughCard::kNone;
  const std::int64_t Now = calendar::Now();
  const std::int64_t MaxAge = Settings_.MaxAge.count();
  const bool Mirrored = State->last_success != 0;
  // With a MaxAge of 60, a success 59 seconds old is served as it is and one 60 seconds old starts
  // a sync. A last_success of 0 means there is no mirror yet.
  if (Mirrored && Now - State->last_success < MaxAge) return TPassThroughCard::kNone;
  // A sync that failed lately is not tried again before the age has passed.
  if (State->failures > 0 && Now - State->last_attempt < MaxAge) {
    // A refusal shows its card even when a mirror exists; after other failures the mirror is
    // served.
    if (RefusedLately(Mailbox)) return TPassThroughCard::kRefused;
    return Mirrored ? TPassThroughCard::kNone : TPassThroughCard::kUnavailable;
  }
  std::optional<sources::SyncOutcome> Outcome = Syncs_.SyncAndWait(
      Mailbox, State->url, User, Password, Mirrored ? Settings_.SyncWait : Settings_.FirstSyncWait);
  if (!Outcome) {
    TraceLine("Calendar of " + Mailbox + ": the page goes on without waiting for the sync",
              TraceLevel::kDetail);
    return Mirrored ? TPassThroughCard::kNone : TPassThroughCard::kLoading;
  }
  // Tested before Mirrored, so an old copy does not hide the refusal.
  if (Outcome->refused) return TPassThroughCard::kRefused;
  if (Outcome->ok || Mirrored) return TPassThroughCard::kNone;
  // Another process synced it (the page may find its result), or the first sync failed.
  return Outcome->ran ? TPassThroughCard::kUnavailable : TPassThroughCard::kLoading;
}

void TPassThrough::Report(const std::string& Alias, const sources::SyncOutcome& Outcome) {
  logging::CountSync(!Outcome.ok            ? logging::SyncResult::kFailed
                     : Outcome.not_modified ? logging::SyncResult::kUnchanged
                                            : logging::SyncResult::kChanged);
  {
    std::lock_guard Lock(Mutex_);
    // Any other outcome clears the entry, even a failure of another kind, so the card follows the
    // latest result.
    if (Outcome.refused)
      Refused_[common::AsciiLowercase(Alias)] = std::chrono::steady_clock::now();
    else
      Refused_.erase(common::AsciiLowercase(Alias));
  }
  if (!Outcome.ok) {
    TraceLine(fmt::format("Calendar source of {}: sync failed: {}", Alias, Outcome.error),
              TraceLevel::kService);
    // Only the first failure of a streak reaches the event log: failures_before of 0, 1, 2 gives
    // one event but three trace lines.
    if (Outcome.failures_before > 0) return;
    if (Outcome.refused)
      logging::LogEvent(logging::eltWarning, logging::kPassThroughRefusedEvent, Alias, Outcome.url);
    else
      logging::LogEvent(logging::eltWarning, logging::kSourceFailedEvent, Alias, Outcome.url,
                        Outcome.error);
    return;
  }
  if (Outcome.failures_before > 0)
    logging::LogEvent(logging::eltInformation, logging::kSourceRecoveredEvent, Alias, Outcome.url);
  TraceLine(Outcome.not_modified
                ? fmt::format("Calendar source of {}: unchanged", Alias)
                : fmt::format("Calendar source of {}: {} added, {} changed, {} removed", Alias,
                              Outcome.counts.added, Outcome.counts.changed, Outcome.counts.removed),
            Outcome.not_modified ? TraceLevel::kDetail : TraceLevel::kService);
}

void TPassThrough::DropUnusedMirrors() {
  if (Settings_.KeepDays <= 0) return;
  try {
    // Widened before multiplying: 30 days are 2592000 seconds, but from 24856 days on the product
    // would overflow 32 bits.
    for (const auto& Alias : exchange::CalendarSources::DropUnusedMirrors(
             Now(), static_cast<std::int64_t>(Settings_.KeepDays) * 24 * 60 * 60))
      TraceLine(fmt::format("Calendar of {}: unused for {} days, its copy was dropped", Alias,
                            Settings_.KeepDays),
                TraceLevel::kService);
  } catch (const exchange::StoreError& E) {
    // Caught here because an exception leaving the janitor's thread would end the process; the
    // next round tries again.
    TraceLine(std::string("Calendar copies not dropped: ") + E.what(), TraceLevel::kService);
  }
}

void TPassThrough::RunJanitor() {
  std::unique_lock Lock(Mutex_);
  // A timeout returns false and runs a round; a stop returns true and ends the loop. The flag is
  // tested before sleeping, so a stop during a round is seen at once.
  while (!Wake_.wait_for(Lock, Settings_.DropEvery, [this] { return Stopping_; })) {
    // Released during the store work, so that Prepare, Report and the destructor need not wait for
    // it.
    Lock.unlock();
    DropUnusedMirrors();
    Lock.lock();
  }
}

}  // namespace orva::calendar
