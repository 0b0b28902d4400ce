// The sync of a mailbox calendar with its source. An iCalendar URL is fetched with a conditional
// GET (an unchanged file costs no import); a CalDAV calendar is asked for what changed since the
// last sync (sync-collection with the stored token) and only the changed resources are fetched,
// or, where the server has no sync-collection or refuses the token, their etags are compared with
// the stored ones. A CalDAV account URL is followed to its calendar (current-user-principal,
// calendar-home-set). Everything a sync reads is checked before anything is stored, and then
// stored in one transaction: a failed, cut or malformed sync changes nothing.
//
// One sync per source at a time, across processes (a lock file per mailbox in the machine folder).
// Thread-safe: syncs of different sources may run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "exchange/calendar_source.h"
#include "sources/web_client.h"

namespace orva::sources {

struct SyncOptions {
  // Another process syncs the same source: wait for it (after on_wait) or give up at once.
  bool wait_if_busy = false;
  std::function<void()> on_wait;
  // What the sync is doing, for a terminal: a stage ("Fetching 120 changed events") and, where
  // known, done of total.
  std::function<void(const std::string& stage, std::size_t done, std::size_t total)> progress;
  const std::atomic<bool>* cancel = nullptr;  // ends the sync in flight (the service stops)
  WebLimits limits;
  // The user's name and password for a pass-through source, which keeps none: held by the
  // caller for the length of the sync. A source with stored credentials ignores them.
  std::string_view user, password;
  // Where the requests go; nullptr: a WebClient for the source, with its credentials and
  // certificates. Another transport answers in place of the server and keeps the sync's time and
  // cancel itself; limits still bound what the sync keeps of its answers.
  WebTransport* transport = nullptr;
};

struct SyncOutcome {
  bool ran = false;  // false: another process was syncing it (and we did not wait)
  bool ok = false;
  bool cancelled = false;     // stopped by SyncOptions::cancel: nothing recorded
  bool not_modified = false;  // the source said nothing changed
  bool refused = false;       // the server refused the user name or password (401)
  bool timed_out = false;     // failed for its server did not answer in time (SourceTimedOut)
  exchange::SyncCounts counts;
  std::string error;                 // when !ok: what went wrong, for a person
  std::int64_t failures_before = 0;  // the streak before this sync: 0 on a first failure
  std::string url;
};

// Syncs the mailbox's source now. Throws StoreError only when the mailbox or its source is
// missing; every failure of the sync itself is recorded with the source and returned. A sync
// cancelled through options.cancel records nothing: it is no failure of the source's.
SyncOutcome SyncCalendarSource(std::string_view alias, const SyncOptions& options = {});

// Reads a source once without storing anything, as `source set` does before it keeps one:
// returns the kind and the calendar collection found, throws SourceError with the server's
// answer when it cannot be read.
struct SourceCheck {
  exchange::SourceKind kind = exchange::SourceKind::kUnknown;
  std::string collection;
  std::size_t resources = 0;
};
SourceCheck CheckCalendarSource(const exchange::CalendarSource& source,
                                const WebLimits& limits = {});

// Whether the source is due for the background at now (Unix seconds): never synced, or its
// interval has passed since the last attempt. A pass-through source never is: only a page that
// holds its user's password can sync it.
bool SourceIsDue(const exchange::CalendarSource& source, std::int64_t now);

}  // namespace orva::sources
