/*
 * Keeps mailboxes, their events and time zones in one SQLite database, and answers windows of
 * occurrences from memory where it can. Public calls go through the single Store, whose With hands
 * a body the connection. A change to mailboxes or calendars runs in a WriteTransaction, whose
 * Commit raises the counters that kept windows are checked against. Events are stored as text
 * beside the span their instances cover, so a query picks candidates by span before any rule is
 * expanded. Import and window expansion do their slow work between two passes through With, so the
 * second pass reads again what it relies on.
 */
#include "exchange/information_store.h"

#include <libical/ical.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "exchange/ical_scan.h"
#include "exchange/ical_shared.h"
#include "exchange/occurrences.h"
#include "exchange/store_internal.h"
#include "rtl/sysutils.h"
#include "win32/machine.h"
#include "win32/sqlite_store.h"

namespace orva::exchange {

namespace store_internal {
namespace {

// Each statement can run again on a store that already exists: tables are made only when missing,
// and INSERT OR IGNORE leaves the counter at its value. For the same reason a column added to a
// CREATE TABLE here does not reach a table that is already there. The counters table has no
// reference to mailboxes, so a mailbox's counter outlives its row.
constexpr std::string_view kInformationStoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS mailboxes(
  id INTEGER PRIMARY KEY,
  alias TEXT NOT NULL UNIQUE COLLATE NOCASE,
  display_name TEXT NOT NULL,
  sid BLOB NOT NULL);
-- How a mailbox came to be and when it was last logged on to; no row: added by an administrator
-- and never used since this table exists.
CREATE TABLE IF NOT EXISTS mailbox_use(
  mailbox INTEGER PRIMARY KEY REFERENCES mailboxes(id) ON DELETE CASCADE,
  from_directory INTEGER NOT NULL DEFAULT 0,  -- made at its directory user's first logon
  last_use INTEGER NOT NULL DEFAULT 0);       -- UTC seconds; 0: never
-- One row per VEVENT: a master (recurrence_id '') or an overridden instance, as imported.
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  mailbox INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  uid TEXT NOT NULL,
  recurrence_id TEXT NOT NULL,
  component TEXT NOT NULL,
  -- Where its instances lie (see Span in occurrences.h); last_end NULL: a rule without end.
  first_start INTEGER NOT NULL,
  last_end INTEGER,
  UNIQUE(mailbox, uid, recurrence_id));
CREATE TABLE IF NOT EXISTS timezones(
  mailbox INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  tzid TEXT NOT NULL,
  component TEXT NOT NULL,
  PRIMARY KEY(mailbox, tzid));
-- 'changes' counts every change of the store; 'calendar:ID' the changes of one mailbox's calendar,
-- so that a window kept for one mailbox outlives the changes of the others.
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO counters(name, value) VALUES ('changes', 0);
-- A mailbox calendar's source and the state of its sync. revision changes with every
-- 'source set', so a sync that began before it cannot store its result over the new source.
CREATE TABLE IF NOT EXISTS sources(
  mailbox INTEGER PRIMARY KEY REFERENCES mailboxes(id) ON DELETE CASCADE,
  url TEXT NOT NULL,
  user TEXT NOT NULL,
  password TEXT NOT NULL,
  ca_file TEXT NOT NULL,
  calendar_name TEXT NOT NULL,
  every_minutes INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  collection TEXT NOT NULL DEFAULT '',
  etag TEXT NOT NULL DEFAULT '',
  last_modified TEXT NOT NULL DEFAULT '',
  sync_token TEXT NOT NULL DEFAULT '',
  last_attempt INTEGER NOT NULL DEFAULT 0,
  last_success INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  failures INTEGER NOT NULL DEFAULT 0);
-- The source's resources as last synced: a CalDAV resource (or the one iCalendar file, href '')
-- with its etag and the UIDs of the events it holds, one per line.
CREATE TABLE IF NOT EXISTS source_items(
  mailbox INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  href TEXT NOT NULL,
  etag TEXT NOT NULL,
  uids TEXT NOT NULL,
  PRIMARY KEY(mailbox, href));
-- A source read with the credentials its mailbox's user logs on with, which are never stored: a
-- page of the mailbox syncs it. follows_default: made from default_source for a directory mailbox.
CREATE TABLE IF NOT EXISTS pass_through(
  mailbox INTEGER PRIMARY KEY REFERENCES mailboxes(id) ON DELETE CASCADE,
  follows_default INTEGER NOT NULL DEFAULT 0);
-- The pass-through source of every directory mailbox without one of its own: url holds '%u'
-- where the user's name goes.
CREATE TABLE IF NOT EXISTS default_source(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  url TEXT NOT NULL,
  ca_file TEXT NOT NULL);
)sql";

}  // namespace

Store& Store::Instance() {
  static Store store;
  return store;
}

Store::Store()
    : MachineStore([](win32::WhenMissing) { return OpenWriter(); }, [this] { windows.Clear(); }) {}

// Gives callers that ask for the same mailbox the same mutex. The map holds it weakly, so it lives
// only as long as some caller keeps the returned pointer; a caller must keep that pointer for as
// long as it holds the lock, or the next one would get a different mutex.
std::shared_ptr<std::mutex> Store::ExpansionLock(std::int64_t mailbox) {
  std::lock_guard lock(expansion_locks_mutex_);
  std::weak_ptr<std::mutex>& entry = expansion_locks_[mailbox];
  std::shared_ptr<std::mutex> held = entry.lock();
  if (!held) {
    // The entries of mailboxes nobody expands are dropped now and then, not one by one.
    if (expansion_locks_.size() > 64)
      std::erase_if(expansion_locks_, [](const auto& e) { return e.second.expired(); });
    held = std::make_shared<std::mutex>();
    // Looked up by key again, not through entry: the clean-up above also erases this mailbox's own
    // expired element, which leaves that reference dangling.
    expansion_locks_[mailbox] = held;
  }
  return held;
}

// Opens the database with the schema and turns SQLite's error into a StoreError, the type that
// users of the store handle.
std::unique_ptr<win32::SqliteStore> OpenWriter() {
  try {
    return std::make_unique<win32::SqliteStore>(InformationStore::DatabasePath(),
                                                kInformationStoreSchema);
  } catch (const win32::SqliteError& e) {
    throw StoreError("the information store cannot be opened: " + std::string(e.what()));
  }
}

namespace {

win32::SqliteStore& Writable(win32::SqliteStore& db) {
  if (db.read_only()) throw StoreError(kReadOnlyMessage);
  return db;
}

}  // namespace

// A read-only store is refused here, so code that holds a WriteTransaction needs no check of its
// own.
WriteTransaction::WriteTransaction(win32::SqliteStore& db) : db_(Writable(db)), transaction_(db) {}

// The counters rise in the same transaction as the change itself, so a reader sees both or
// neither. 'changes' goes up at every commit, a calendar's own counter only for the mailboxes
// marked as changed. Leaving the scope without this call, by a return or an exception, stores
// nothing.
void WriteTransaction::Commit() {
  db_.Exec("UPDATE counters SET value = value + 1 WHERE name = 'changes'");
  for (std::int64_t mailbox : changed_) {
    // Joining text and number makes the name, so mailbox 7 counts under 'calendar:7', the same
    // name that CalendarChanges builds. The first change inserts 1, the next makes it 2.
    auto& s = db_.Prepare(
        "INSERT INTO counters(name, value) VALUES ('calendar:' || ?1, 1) "
        "ON CONFLICT(name) DO UPDATE SET value = value + 1");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox).Run();
  }
  transaction_.Commit();
}

// The columns of a Mailbox, read by MailboxAt.
constexpr std::string_view kMailboxColumns =
    "SELECT m.id, m.alias, m.display_name, m.sid, u.from_directory, u.last_use FROM mailboxes m "
    "LEFT JOIN mailbox_use u ON u.mailbox = m.id ";

// Reads by position, so the order here must match kMailboxColumns. A mailbox without a mailbox_use
// row has NULL in the last two columns, which SQLite reads as 0: not from the directory, never
// used.
Mailbox MailboxAt(win32::SqliteStatement& s) {
  return Mailbox{s.Int(0), s.Text(1), s.Text(2), std::string(s.Blob(3)), s.Int(4) != 0, s.Int(5)};
}

// The alias column is NOCASE and UNIQUE, so "Anna" also finds "anna", and there is at most one row
// to read.
std::optional<Mailbox> Find(win32::SqliteStore& db, std::string_view alias) {
  auto& s = db.Prepare(std::string(kMailboxColumns) + "WHERE m.alias = ?1");
  win32::StatementScope scope(s);
  s.Bind(1, alias);
  if (!s.Step()) return std::nullopt;
  return MailboxAt(s);
}

// Like Find, but answered from the store's kept reads when there are any. The key is folded by
// NocaseKey to agree with the column's collation, so spellings that differ only in case share an
// entry.
std::optional<Mailbox> FindKept(Store& store, std::string_view alias) {
  Store::Reads* kept = store.KeptReads();
  auto read = [&] { return Find(store.Db(), alias); };
  if (!kept) return read();
  return win32::Remembered(kept->mailboxes, Store::Reads::kMaxEntries, win32::NocaseKey(alias),
                           read);
}

StoreError NoMailbox(std::string_view alias) {
  return StoreError("there is no mailbox \"" + std::string(alias) + "\"");
}

Mailbox Require(win32::SqliteStore& db, std::string_view alias) {
  auto found = Find(db, alias);
  if (!found) throw NoMailbox(alias);
  return *found;
}

std::vector<std::string> TimeZoneTexts(win32::SqliteStore& db, std::int64_t mailbox) {
  auto& s = db.Prepare("SELECT component FROM timezones WHERE mailbox = ?1");
  win32::StatementScope scope(s);
  s.Bind(1, mailbox);
  std::vector<std::string> zones;
  while (s.Step()) zones.push_back(s.Text(0));
  return zones;
}

namespace {

// The zones scanned events may name: the texts' own over those kept before.
std::vector<std::string> ZonesFor(const std::vector<std::string>& stored_zones,
                                  const std::vector<const ScannedCalendar*>& calendars) {
  std::vector<std::string> zones;
  for (const ScannedCalendar* calendar : calendars)
    for (const auto& tz : calendar->timezones) zones.push_back(tz.text);
  zones.insert(zones.end(), stored_zones.begin(), stored_zones.end());
  return zones;
}

}  // namespace

// The spans are matched to the events by position: WriteCalendar stores spans[i] with events[i],
// so neither list may be reordered or filtered in between.
std::vector<Span> SpansOf(const std::vector<std::string>& stored_zones,
                          const ScannedCalendar& calendar,
                          const std::function<void()>& checkpoint) {
  std::vector<std::string> texts;
  for (const auto& event : calendar.events) texts.push_back(event.text);
  return ComponentSpans(ZonesFor(stored_zones, {&calendar}), texts, checkpoint);
}

// Does a trial expansion of the window from today and keeps only the list of events left out; the
// occurrences themselves are dropped. The first pass picks the UIDs that reach into the window,
// the second gathers their texts.
std::vector<LeftOutEvent> LeftOutOfServiceWindow(const std::vector<std::string>& stored_zones,
                                                 const std::vector<SpannedCalendar>& calendars) {
  common::TDateTime from = rtl::Date();
  common::TDateTime to = from + kServiceWindowDays;
  const std::int64_t from_seconds = WindowSeconds(from), to_seconds = WindowSeconds(to);
  // As a page reads them: whole UIDs, when any of their components reaches into the window.
  std::set<std::string> reaching;
  std::vector<const ScannedCalendar*> scanned;
  for (const SpannedCalendar& c : calendars) {
    scanned.push_back(&c.calendar);
    // Bounded by both sizes, so an event without a span is passed over instead of read past the
    // end.
    for (std::size_t i = 0; i < c.calendar.events.size() && i < c.spans.size(); ++i) {
      const Span& span = c.spans[i];
      // The window is half open. With a window from 1000 to 2000, a span of 400 to 1000 is
      // outside, one that starts at 1999 is inside and one that starts at 2000 is not. A span
      // without a last end reaches in whenever it starts before 2000.
      if (span.first < to_seconds && (!span.last || *span.last > from_seconds))
        reaching.insert(c.calendar.events[i].uid);
    }
  }
  std::map<std::string, EventTexts> by_uid;
  for (const ScannedCalendar* calendar : scanned) {
    for (const auto& event : calendar->events) {
      // This needs a pass of its own, since a UID may qualify through a later component. If only a
      // moved instance lies in the window, its master, seen earlier, must still be expanded with
      // it. The map also joins the components of one UID that come from different calendars.
      if (!reaching.count(event.uid)) continue;
      EventTexts& e = by_uid[event.uid];
      e.uid = event.uid;
      e.components.push_back(event.text);
    }
  }
  std::vector<EventTexts> events;
  events.reserve(by_uid.size());
  for (auto& [uid, e] : by_uid) events.push_back(std::move(e));
  std::vector<LeftOutEvent> left_out;
  ExpandOccurrences(ZonesFor(stored_zones, scanned), events, from, to, &left_out);
  return left_out;
}

// Runs inside the caller's transaction and commits nothing itself. spans must hold one entry for
// each event, as it is indexed without a check; either callback may be empty.
void WriteCalendar(win32::SqliteStore& db, std::int64_t mailbox, const ScannedCalendar& calendar,
                   const std::vector<Span>& spans,
                   const std::function<void(const ScannedComponent&)>& before_event,
                   const std::function<void()>& after_event) {
  for (const auto& tz : calendar.timezones) {
    // A zone with a TZID already stored takes the new text. Zones the calendar does not bring are
    // left alone, since events stored earlier may still name them.
    auto& s = db.Prepare(
        "INSERT OR REPLACE INTO timezones(mailbox, tzid, component) VALUES (?1, ?2, ?3)");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox).Bind(2, tz.tzid).Bind(3, tz.text).Run();
  }
  for (std::size_t i = 0; i < calendar.events.size(); ++i) {
    const ScannedComponent& event = calendar.events[i];
    if (before_event) before_event(event);
    // A plain INSERT: a second row with the same mailbox, UID and recurrence id breaks the UNIQUE
    // rule and fails. Rows that are to be replaced must therefore be gone by now, which is what
    // before_event gives the caller a chance to do.
    auto& s = db.Prepare(
        "INSERT INTO events(mailbox, uid, recurrence_id, component, first_start, last_end) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    {
      // The scope closes before after_event runs, so the callback finds the insert finished and
      // the statement released.
      win32::StatementScope scope(s);
      s.Bind(1, mailbox).Bind(2, event.uid).Bind(3, event.recurrence_id).Bind(4, event.text);
      s.Bind(5, spans[i].first);
      if (spans[i].last)
        s.Bind(6, *spans[i].last);
      else
        s.BindNull(6);
      s.Run();
    }
    if (after_event) after_event();
  }
}

}  // namespace store_internal

namespace {

using namespace store_internal;

// The change counter of the mailbox's calendar (0 before its first change), kept with the
// store's reads; call in a body of Store::With, outside a transaction.
std::int64_t CalendarChanges(Store& store, std::int64_t mailbox) {
  auto read = [&] {
    auto& s = store.Db().Prepare("SELECT value FROM counters WHERE name = 'calendar:' || ?1");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox);
    // No row reads as 0 and the first change writes 1, so a window kept at 0 goes stale with the
    // very first change.
    return s.Step() ? s.Int(0) : std::int64_t{0};
  };
  Store::Reads* kept = store.KeptReads();
  if (!kept) return read();
  return win32::Remembered(kept->changes, Store::Reads::kMaxEntries, mailbox, read);
}

// The source a mailbox follows, if any: its URL.
std::optional<std::string> SourceUrl(win32::SqliteStore& db, std::int64_t mailbox) {
  auto& s = db.Prepare("SELECT url FROM sources WHERE mailbox = ?1");
  win32::StatementScope scope(s);
  s.Bind(1, mailbox);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

// The TZIDs that the events' properties name.
std::set<std::string> NamedTimeZones(const std::string& events) {
  // Scans the raw text for the parameter instead of parsing it:
  // "DTSTART;TZID=Europe/Berlin:20250101T090000" gives "Europe/Berlin". The set keeps each name
  // once, however many events use it.
  std::set<std::string> named;
  for (std::size_t at = events.find(";TZID="); at != std::string::npos;
       at = events.find(";TZID=", at + 1)) {
    // Steps over the six characters of ";TZID=".
    std::size_t begin = at + 6;
    std::size_t end;
    if (begin < events.size() && events[begin] == '"') {
      // A quoted value runs to its closing quote, because it may itself hold the colon, semicolon
      // or comma that ends an unquoted one. The increment leaves the opening quote out of the
      // name.
      end = events.find('"', ++begin);
    } else {
      end = events.find_first_of(";:,\r\n", begin);
    }
    if (end != std::string::npos) named.insert(events.substr(begin, end - begin));
  }
  return named;
}

std::string BuiltinTimeZoneText(const std::string& tzid) {
  icaltimezone* zone = ical::BuiltinZone(tzid);
  icalcomponent* c = zone ? icaltimezone_get_component(zone) : nullptr;
  // A name that is no built-in zone adds nothing to the export.
  if (!c) return "";
  // Under the name the events use, not libical's prefixed one.
  icalcomponent* copy = icalcomponent_new_clone(c);
  // Only the copy is renamed. The original belongs to libical's zone, which the whole process
  // shares, and a new name there would show up in every later use of it.
  if (icalproperty* p = icalcomponent_get_first_property(copy, ICAL_TZID_PROPERTY))
    icalproperty_set_tzid(p, tzid.c_str());
  // The _r form returns memory that the caller owns, hence the free below; the copied component is
  // likewise released here.
  char* text = icalcomponent_as_ical_string_r(copy);
  std::string out = text ? text : "";
  std::free(text);
  icalcomponent_free(copy);
  return out;
}

}  // namespace

std::string InformationStore::DatabasePath() { return win32::MachineFile(kInformationStoreFile); }

void InformationStore::Create() {
  // An empty body is enough, as With has to open the store before it can pass the connection on.
  Store::Instance().With([](win32::SqliteStore&) {});
}

Mailbox InformationStore::AddMailbox(std::string_view alias, std::string_view display_name,
                                     std::string_view sid) {
  if (alias.empty()) throw StoreError("a mailbox needs an alias");
  return Store::Instance().With([&](win32::SqliteStore& db) {
    WriteTransaction transaction(db);
    // Asked first so that a duplicate gets a clear message; without it the UNIQUE column would
    // refuse the insert with a bare SQLite error.
    if (Find(db, alias)) throw StoreError("the mailbox \"" + std::string(alias) + "\" exists");
    auto& s = db.Prepare("INSERT INTO mailboxes(alias, display_name, sid) VALUES (?1, ?2, ?3)");
    {
      win32::StatementScope scope(s);
      s.Bind(1, alias).Bind(2, display_name).BindBlob(3, sid.data(), sid.size()).Run();
    }
    Mailbox added{db.LastInsertRowid(), std::string(alias), std::string(display_name),
                  std::string(sid)};
    // No calendar is marked as changed, as the new mailbox has no events yet; only 'changes' goes
    // up.
    transaction.Commit();
    return added;
  });
}

bool InformationStore::RemoveMailbox(std::string_view alias) {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    WriteTransaction transaction(db);
    auto found = Find(db, alias);
    if (!found) return false;
    auto& s = db.Prepare("DELETE FROM mailboxes WHERE id = ?1");
    {
      win32::StatementScope scope(s);
      s.Bind(1, found->id).Run();
    }
    // Read before Commit, whose own updates would replace the count of the DELETE.
    bool removed = db.Changes() > 0;
    // SQLite may give the id to the next mailbox: its windows must not be taken for that one's.
    transaction.CalendarChanged(found->id);
    // The mailbox's counter stays behind and goes on from its old value. If it stood at 3 it is
    // now 4, so a new mailbox with the same id starts at 4 and cannot match a window kept at 3.
    transaction.Commit();
    return removed;
  });
}

std::optional<Mailbox> InformationStore::FindMailbox(std::string_view alias) {
  Store& store = Store::Instance();
  return store.With([&](win32::SqliteStore&) { return FindKept(store, alias); });
}

std::vector<Mailbox> InformationStore::Mailboxes() {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    auto& s = db.Prepare(std::string(kMailboxColumns) + "ORDER BY m.alias COLLATE NOCASE");
    win32::StatementScope scope(s);
    std::vector<Mailbox> all;
    while (s.Step()) all.push_back(MailboxAt(s));
    return all;
  });
}

Mailbox InformationStore::AddDirectoryMailbox(std::string_view alias, std::string_view sid) {
  if (alias.empty()) throw StoreError("a mailbox needs an alias");
  return Store::Instance().With([&](win32::SqliteStore& db) {
    WriteTransaction transaction(db);
    // The same owner gets the mailbox back as it is stored, even one that an administrator added
    // for that sid. That return skips Commit, so no counter moves.
    if (auto found = Find(db, alias)) {
      // Another logon of the same user made it a moment ago.
      if (found->sid == sid) return *found;
      throw StoreError("the mailbox \"" + std::string(alias) + "\" exists");
    }
    // The alias is bound once and used twice, since a directory mailbox starts with its alias as
    // display name.
    auto& s = db.Prepare("INSERT INTO mailboxes(alias, display_name, sid) VALUES (?1, ?1, ?2)");
    {
      win32::StatementScope scope(s);
      s.Bind(1, alias).BindBlob(2, sid.data(), sid.size()).Run();
    }
    std::int64_t id = db.LastInsertRowid();
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    auto& use =
        db.Prepare("INSERT INTO mailbox_use(mailbox, from_directory, last_use) VALUES (?1, 1, ?2)");
    {
      win32::StatementScope scope(use);
      use.Bind(1, id).Bind(2, now).Run();
    }
    transaction.Commit();
    return Mailbox{id, std::string(alias), std::string(alias), std::string(sid), true, now};
  });
}

void InformationStore::NoteMailboxUse(std::string_view alias) {
  Store& store = Store::Instance();
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  store.With([&](win32::SqliteStore& db) {
    auto found = FindKept(store, alias);
    // With a precision of 300 and a last use at 1000, a logon at 1299 writes nothing and one at
    // 1300 does. A time before the last use is written too: after the clock is set back, uses
    // would otherwise go unnoted until it caught up. An unknown alias is ignored.
    if (!found || (now >= found->last_use && now - found->last_use < kMailboxUsePrecision)) return;
    // Not a change of any calendar: no window is made again for it.
    win32::SqliteTransaction transaction(Writable(db));
    // A conflict changes last_use alone, so a directory mailbox keeps its mark; a row made here
    // gets from_directory 0 from the column's default.
    auto& s = db.Prepare(
        "INSERT INTO mailbox_use(mailbox, last_use) VALUES (?1, ?2) "
        "ON CONFLICT(mailbox) DO UPDATE SET last_use = excluded.last_use");
    {
      win32::StatementScope scope(s);
      s.Bind(1, found->id).Bind(2, now).Run();
    }
    transaction.Commit();
  });
}

// Works in three steps: read the stored zones under the lock, scan and expand the text without it,
// then write everything in one transaction. An error in the first two steps leaves the store
// untouched.
ImportResult InformationStore::ImportCalendar(std::string_view alias, std::string_view ics,
                                              const std::string& file,
                                              const ImportProgress& progress) {
  Store& store = Store::Instance();
  // A calendar that follows a source refuses an import (asked again right before the write).
  auto refuse_followed = [](win32::SqliteStore& db, const Mailbox& mailbox) {
    if (auto url = SourceUrl(db, mailbox.id)) {
      throw StoreError("the calendar of \"" + mailbox.alias + "\" follows its source " + *url +
                       ", and the next sync would undo an import (orva-admin calendar source "
                       "remove " +
                       mailbox.alias + " ends that)");
    }
  };
  std::vector<std::string> stored_zones;
  std::set<std::string> stored_tzids;
  {
    store.With([&](win32::SqliteStore& db) {
      Mailbox mailbox = Require(db, alias);
      refuse_followed(db, mailbox);
      stored_zones = TimeZoneTexts(db, mailbox.id);
      auto& s = db.Prepare("SELECT tzid FROM timezones WHERE mailbox = ?1");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id);
      while (s.Step()) stored_tzids.insert(s.Text(0));
    });
  }

  // Read, checked and expanded without the store's lock: pages go on meanwhile.
  ScannedCalendar calendar = ScanCalendar(ics, file, [&](const std::string& tzid) {
    // Tells the scanner whether a zone that the text names without defining it is known. It uses
    // the copied names, so the store is not needed during the scan.
    return stored_tzids.count(tzid) > 0 || IsBuiltinTimeZone(tzid);
  });
  std::vector<Span> spans = SpansOf(stored_zones, calendar);
  ImportResult result;
  result.left_out = LeftOutOfServiceWindow(stored_zones, {{calendar, spans}});

  return store.With([&](win32::SqliteStore& db) {
    // The mailbox is looked up again because the lock was free during the scan: it may have been
    // removed since, or made anew under another id.
    Mailbox mailbox = Require(db, alias);
    refuse_followed(db, mailbox);
    WriteTransaction transaction(db);
    std::set<std::string> cleared;
    WriteCalendar(
        db, mailbox.id, calendar, spans,
        [&](const ScannedComponent& event) {
          // Old rows of a UID go only when the file first names it; deleting at each event would
          // remove components this import has just stored. A master with two overridden instances,
          // imported over an existing event, counts 3 events and 1 replaced.
          if (cleared.insert(event.uid).second) {
            auto& s = db.Prepare("DELETE FROM events WHERE mailbox = ?1 AND uid = ?2");
            win32::StatementScope scope(s);
            s.Bind(1, mailbox.id).Bind(2, event.uid).Run();
            if (db.Changes() > 0) ++result.replaced;
          }
        },
        [&] {
          ++result.events;
          // Progress is reported before the commit, so a failure later on still undoes events
          // already counted here. The transaction stays open while the callback runs.
          if (progress) progress(result.events, calendar.events.size());
        });
    transaction.CalendarChanged(mailbox.id);
    transaction.Commit();
    return result;
  });
}

std::string InformationStore::ExportCalendar(std::string_view alias) {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    Mailbox mailbox = Require(db, alias);
    // The events are collected first, although they are written last, because they decide which
    // zones the export needs.
    std::string events;
    {
      auto& s = db.Prepare("SELECT component FROM events WHERE mailbox = ?1 ORDER BY id");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id);
      while (s.Step()) events += s.Text(0);
    }
    std::string out =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//TARROW//Orva information store//EN\r\n";
    std::set<std::string> named = NamedTimeZones(events);
    {
      auto& s =
          db.Prepare("SELECT tzid, component FROM timezones WHERE mailbox = ?1 ORDER BY tzid");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id);
      while (s.Step()) {
        // The erase both tests and ticks off: a stored zone goes out only if an event names it,
        // and the names left afterwards are those without a stored definition.
        if (named.erase(s.Text(0))) out += s.Text(1);
      }
    }
    // Zones named from the system's database get their definitions too, for other readers.
    for (const auto& tzid : named) out += BuiltinTimeZoneText(tzid);
    out += events;
    out += "END:VCALENDAR\r\n";
    return out;
  });
}

std::vector<Occurrence> InformationStore::Occurrences(std::string_view alias,
                                                      common::TDateTime from,
                                                      common::TDateTime to) {
  return Window(alias, from, to)->All();
}

// Looks for a kept window, waits its turn for the mailbox, looks once more and only then expands.
// The second look lets a request that waited take the window just made instead of expanding it
// again.
std::shared_ptr<const OccurrenceWindow> InformationStore::Window(std::string_view alias,
                                                                 common::TDateTime from,
                                                                 common::TDateTime to) {
  Store& store = Store::Instance();
  const char* tz_variable = std::getenv("TZ");
  // TZ is part of the key because the same dates mean other moments in another zone. The mailbox
  // id, change counter and generation are filled in by kept_or_read.
  WindowCache::Key key{0, from, to, tz_variable ? tz_variable : "", 0, 0};
  std::vector<std::string> timezones;
  std::vector<EventTexts> events;
  // The window kept for key, or null once the events to expand are read (when asked to).
  auto kept_or_read = [&](bool read) {
    return store.With([&](win32::SqliteStore& db) -> std::shared_ptr<const OccurrenceWindow> {
      key.generation = store.generation();
      // The mailbox and its calendar's change counter, read (or kept) before the events: a
      // change committed in between makes the window kept below look stale at the next request,
      // never a stale window look fresh.
      auto mailbox = FindKept(store, alias);
      if (!mailbox) throw NoMailbox(alias);
      key.mailbox = mailbox->id;
      key.changes = CalendarChanges(store, key.mailbox);
      if (auto kept = store.windows.Find(key)) return kept;
      if (!read) return nullptr;
      timezones = TimeZoneTexts(db, key.mailbox);
      // Whole UIDs, when any of their components may reach into the window: an overridden
      // instance moved into the window must still replace its original.
      auto& s = db.Prepare(
          "SELECT uid, component FROM events WHERE mailbox = ?1 AND uid IN ("
          "  SELECT uid FROM events WHERE mailbox = ?1 AND first_start < ?3"
          "  AND (last_end IS NULL OR last_end > ?2)) "
          "ORDER BY uid, recurrence_id");
      win32::StatementScope scope(s);
      s.Bind(1, key.mailbox).Bind(2, WindowSeconds(from)).Bind(3, WindowSeconds(to));
      while (s.Step()) {
        std::string uid = s.Text(0);
        // The rows come ordered by UID, so comparing with the last group is enough to collect each
        // event. Within a group the master comes first, as its empty recurrence_id sorts before
        // the others.
        if (events.empty() || events.back().uid != uid) events.push_back({uid, {}});
        events.back().components.push_back(s.Text(1));
      }
      return nullptr;
    });
  };
  // This call must come before ExpansionLock, as it also sets key.mailbox. It reads no events, so
  // a hit stays cheap.
  if (auto found = kept_or_read(false)) return found;
  // A page of this mailbox that came first may be making this very window: it is waited for.
  std::shared_ptr<std::mutex> expansion = store.ExpansionLock(key.mailbox);
  std::lock_guard one_at_a_time(*expansion);
  // Sets the key afresh together with the events, so the counter in the key belongs to the texts
  // that are expanded below.
  if (auto found = kept_or_read(true)) return found;

  // Expanded without the store's lock, so the pages of other mailboxes go on meanwhile.
  std::vector<LeftOutEvent> left_out;
  std::vector<Occurrence> expanded = ExpandOccurrences(timezones, events, from, to, &left_out);
  auto window = std::make_shared<const OccurrenceWindow>(expanded, std::move(left_out));

  store.Locked([&] {
    // After a reopening, the id and counter in the key belong to the earlier store and could match
    // something else in the new one. The window is then not kept, though this caller still gets
    // it.
    if (key.generation == store.generation()) store.windows.Keep(key, window);
  });
  return window;
}

std::int64_t InformationStore::ChangeCounter() {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    auto& s = db.Prepare("SELECT value FROM counters WHERE name = 'changes'");
    win32::StatementScope scope(s);
    // The schema inserts this row, so 0 here normally means that nothing has changed yet.
    return s.Step() ? s.Int(0) : 0;
  });
}

std::string InformationStore::Check() {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    auto& s = db.Prepare("PRAGMA quick_check");
    win32::StatementScope scope(s);
    // Only the first row is read: it holds "ok" for a sound file and otherwise the first fault.
    return s.Step() ? s.Text(0) : std::string("ok");
  });
}

}  // namespace orva::exchange
