// A mailbox calendar's source: an iCalendar URL or a CalDAV calendar, which the information store
// mirrors. The source and the state of its sync live in store.db beside the calendar; its password
// is a secret of the machine folder (the store is owner-only) that leaves the store only for the
// requests of a sync and is never shown.
//
// All functions are thread-safe and safe across processes (each change is one transaction).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/ical_scan.h"
#include "exchange/information_store.h"

namespace orva::exchange {

inline constexpr int kDefaultSyncMinutes = 15;

// What a source's URL turned out to be when it was first read.
enum class SourceKind {
  kUnknown,  // not read yet: the next sync finds out
  kIcs,      // an iCalendar file
  kCalDav,   // a CalDAV calendar collection
};

// The kind as store.db keeps it: "ics", "caldav", or empty when not read yet.
std::string_view SourceKindText(SourceKind kind);
// The kind of a stored text; kUnknown for any other text, so that the next sync reads anew.
SourceKind SourceKindOf(std::string_view text);

// A source as one sync holds it: its mailbox, resolved once, and the revision the sync started
// from. The store calls that follow take it instead of the alias, and store a sync's result only
// while the source is still that revision.
struct SourceHandle {
  std::int64_t mailbox = 0;
  std::int64_t revision = 0;
};

struct CalendarSource {
  std::string alias;  // the mailbox (as stored)
  std::int64_t mailbox_id = 0;
  std::string url;  // as the administrator gave it, without credentials
  std::string user;
  std::string password;  // empty unless asked for with the secret
  bool has_password = false;
  std::string ca_file;        // PEM file of the certificates to trust instead of the system's
  std::string calendar_name;  // CalDAV account URL: which of its calendars
  int every_minutes = kDefaultSyncMinutes;
  // Read with the name and password its mailbox's user logs on with, handed to each sync and
  // never stored (user and password stay empty): a page of the mailbox syncs it, the background
  // never does.
  bool pass_through = false;
  bool follows_default = false;  // made from the default source (DefaultSource)
  std::int64_t revision = 0;  // changes with every set: a sync stores its result for its own only

  // What the last read found and the state of the sync.
  SourceKind kind = SourceKind::kUnknown;
  std::string collection;           // CalDAV: the calendar collection's URL
  std::string etag, last_modified;  // iCalendar URL: for the conditional GET
  std::string sync_token;           // CalDAV: RFC 6578
  std::int64_t last_attempt = 0;    // Unix seconds; 0: never
  std::int64_t last_success = 0;
  std::string last_error;     // of the last failed sync, kept after a success
  std::int64_t failures = 0;  // failed syncs since the last success

  SourceHandle handle() const { return {mailbox_id, revision}; }
};

// One resource of a sync's result: its events and zones, read and checked before anything is
// stored. href is empty for an iCalendar URL's one file.
struct SourceItem {
  std::string href;
  std::string etag;
  ScannedCalendar calendar;
};

// What a sync found; applied all at once by ApplySync.
struct SyncChanges {
  bool reset = false;                // drop the whole calendar first (first sync, or a whole file)
  std::vector<SourceItem> changed;   // new and changed resources
  std::vector<std::string> removed;  // hrefs gone from the source
  std::size_t outside = 0;           // hrefs outside the collection, left out
  // The state to keep for the next sync.
  SourceKind kind = SourceKind::kUnknown;
  std::string collection, etag, last_modified, sync_token;
};

// The pass-through source of every mailbox made for a directory user that has no source of its
// own: the URL with kUserPlaceholder where the user's name goes (ExpandSourceTemplate).
struct DefaultSource {
  std::string url_template;
  std::string ca_file;
};

inline constexpr std::string_view kUserPlaceholder = "%u";

// The template with each kUserPlaceholder replaced by user as one path segment: every byte but
// letters, digits and -._~ percent-encoded, and a name of dots encoded whole, so that no name
// reaches another path than its own.
std::string ExpandSourceTemplate(std::string_view url_template, std::string_view user);

// What a page needs to know of its mailbox's pass-through source before it reads the calendar.
struct PassThroughState {
  std::int64_t mailbox = 0;
  std::string url;                // the source's; empty while adopt_default
  std::int64_t last_success = 0;  // of the last good sync (Unix seconds); 0: no mirror yet
  std::int64_t last_attempt = 0;  // of the last sync, good or failed
  std::int64_t failures = 0;      // failed syncs since the last good one
  // The default source applies and the mailbox does not follow it yet (none made, or made from
  // a default since changed): AdoptDefault makes it.
  bool adopt_default = false;
};

struct SyncCounts {
  // Resources; an event the mailbox held from before its source (an import, another source)
  // counts as one removed resource when the first sync replaces it.
  std::size_t added = 0, changed = 0, removed = 0;
  std::size_t events = 0;   // VEVENTs written
  std::size_t outside = 0;  // resources the server named outside the collection, left out
  // Events written that the service's window from today leaves out (LeftOutEvent).
  std::size_t left_out = 0;
};

class CalendarSources {
 public:
  // Sets the mailbox's source (replacing any, with a fresh sync state: the next sync mirrors it
  // anew). Throws StoreError for an unknown mailbox.
  static CalendarSource Set(const CalendarSource& source);
  static std::optional<CalendarSource> Find(std::string_view alias, bool with_password = false);
  // The source of the mailbox with that identifier (MailboxId), as a sync reads it.
  static std::optional<CalendarSource> Find(std::int64_t mailbox, bool with_password);
  static bool Remove(std::string_view alias);
  static std::vector<CalendarSource> All();  // without passwords, by alias
  // The mailbox's identifier, for the lock of its source's sync.
  static std::int64_t MailboxId(std::string_view alias);

  // The resources of the last good sync (an iCalendar URL's file counts one).
  static std::int64_t ItemCount(std::string_view alias);
  // The etag of every stored resource, by href.
  static std::map<std::string, std::string> ItemEtags(std::string_view alias);
  static std::map<std::string, std::string> ItemEtags(const SourceHandle& source);
  // Stores the kind and collection that discovery found, when the source is still its revision.
  static void RecordDiscovery(const SourceHandle& source, SourceKind kind,
                              const std::string& collection);
  // Applies a sync's result in one transaction, when the source is still its revision (else
  // throws StoreError: it was changed meanwhile). Counts the calendar as changed only when it did.
  // checkpoint, when given, is called before the work on each event, and may end it by throwing;
  // nothing is then stored.
  static SyncCounts Apply(const SourceHandle& source, const SyncChanges& changes, std::int64_t now,
                          const std::function<void()>& checkpoint = {});
  // Records a failed sync: the error, the time, one more failure.
  static void RecordFailure(const SourceHandle& source, const std::string& error, std::int64_t now);

  // The mailbox's pass-through source as a page sees it, through the store's kept reads (a page
  // of a mailbox nobody changed reads nothing); none for an unknown mailbox, one without a source
  // (and no default that applies) or one whose source has a stored password.
  static std::optional<PassThroughState> PassThroughOf(std::string_view alias);
  // Makes the mailbox follow the default source, in place of a source made from an earlier
  // default; nothing when no default applies any more (it was removed, the mailbox was given a
  // source of its own). Returns the state after it.
  static std::optional<PassThroughState> AdoptDefault(std::string_view alias);

  // The default source of directory mailboxes: set, read, removed. Removing it removes the
  // sources made from it too (their mailboxes keep what was synced last); returns how many.
  static void SetDefault(const DefaultSource& source);
  static std::optional<DefaultSource> Default();
  static std::optional<std::size_t> RemoveDefault();

  // Drops the mirror of every pass-through mailbox not logged on to since before now -
  // unused_seconds: its events and sync state go, so that the store holds the calendars of the
  // users who use it. The next page waits for a whole sync again. Returns the mailboxes dropped.
  static std::vector<std::string> DropUnusedMirrors(std::int64_t now, std::int64_t unused_seconds);
};

}  // namespace orva::exchange
