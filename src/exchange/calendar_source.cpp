/*
 * Keeps the outside calendar each mailbox is synced from and writes sync results into the store. A
 * sync hands its SourceHandle (mailbox and revision) to Apply, which checks the result with
 * CheckSync and then writes it with WriteSync; RecordDiscovery and RecordFailure take the same
 * handle, and RequireRevision stops all three when the revision no longer matches. The
 * source_items rows tie a resource's href to its events' UIDs, so that it can be replaced or
 * removed later. For pages, PassThroughOf only reads and decides; AdoptDefault writes the default
 * source it may call for.
 */
#include "exchange/calendar_source.h"

#include <libical/ical.h>

#include <functional>
#include <set>
#include <sstream>

#include "exchange/store_internal.h"

namespace orva::exchange {
namespace {

using namespace store_internal;

// The kinds as store.db keeps them.
constexpr std::string_view kIcsText = "ics";
constexpr std::string_view kCalDavText = "caldav";

// Read takes these columns by position, so a change here must be made there too. The text ends in
// a space because callers append their WHERE or ORDER BY. A mailbox without a pass_through row
// gets 0 for both of the last columns.
constexpr std::string_view kColumns =
    "SELECT m.alias, s.url, s.user, s.password, s.ca_file, s.calendar_name, s.every_minutes, "
    "s.revision, s.kind, s.collection, s.etag, s.last_modified, s.sync_token, s.last_attempt, "
    "s.last_success, s.last_error, s.failures, s.mailbox, p.mailbox IS NOT NULL, "
    "COALESCE(p.follows_default, 0) "
    "FROM sources s JOIN mailboxes m ON m.id = s.mailbox "
    "LEFT JOIN pass_through p ON p.mailbox = s.mailbox ";

// Reads the current row of a kColumns query. has_password is set either way, so a caller that did
// not ask for the password can still tell that there is one.
CalendarSource Read(win32::SqliteStatement& s, bool with_password) {
  CalendarSource out;
  out.alias = s.Text(0);
  out.url = s.Text(1);
  out.user = s.Text(2);
  out.has_password = !s.Text(3).empty();
  if (with_password) out.password = s.Text(3);
  out.ca_file = s.Text(4);
  out.calendar_name = s.Text(5);
  out.every_minutes = static_cast<int>(s.Int(6));
  out.revision = s.Int(7);
  out.kind = SourceKindOf(s.Text(8));
  out.collection = s.Text(9);
  out.etag = s.Text(10);
  out.last_modified = s.Text(11);
  out.sync_token = s.Text(12);
  out.last_attempt = s.Int(13);
  out.last_success = s.Int(14);
  out.last_error = s.Text(15);
  out.failures = s.Int(16);
  out.mailbox_id = s.Int(17);
  out.pass_through = s.Int(18) != 0;
  out.follows_default = s.Int(19) != 0;
  return out;
}

// The source's revision, or throws when it is gone or was set anew since the sync began.
void RequireRevision(win32::SqliteStore& db, std::int64_t mailbox, std::int64_t revision) {
  // Callers run this inside the transaction that then writes, so the source cannot change between
  // the check and the write.
  auto& s = db.Prepare("SELECT revision FROM sources WHERE mailbox = ?1");
  win32::StatementScope scope(s);
  s.Bind(1, mailbox);
  if (!s.Step()) throw StoreError("the mailbox's source was removed during the sync");
  if (s.Int(0) != revision) throw StoreError("the mailbox's source was changed during the sync");
}

// Takes apart the uids column, which WriteItem writes with one UID to a line; empty lines are
// dropped.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Removes the events of an href's UIDs and the href itself; false when it was not there.
bool RemoveItem(win32::SqliteStore& db, std::int64_t mailbox, const std::string& href) {
  std::string uids;
  {
    auto& s = db.Prepare("SELECT uids FROM source_items WHERE mailbox = ?1 AND href = ?2");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox).Bind(2, href);
    if (!s.Step()) return false;
    uids = s.Text(0);
  }
  // The row's UIDs have to be read before it is deleted further down: they are the only link from
  // the href to its events. All events with such a UID go, since several rows may share one.
  for (const auto& uid : SplitLines(uids)) {
    auto& s = db.Prepare("DELETE FROM events WHERE mailbox = ?1 AND uid = ?2");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox).Bind(2, uid).Run();
  }
  auto& s = db.Prepare("DELETE FROM source_items WHERE mailbox = ?1 AND href = ?2");
  win32::StatementScope scope(s);
  s.Bind(1, mailbox).Bind(2, href).Run();
  return true;
}

// What the mailbox holds before a reset, one name per resource: the href of each synced resource,
// and the UID of each event that came from no resource of the source (imported before, or synced
// from the source it had before). A result that has one of them again changed it; the rest are
// removed.
constexpr std::string_view kResourcePrefix = "r:";
constexpr std::string_view kEventPrefix = "u:";
// The prefixes keep an href and a UID with the same text apart. A resource "a.ics" with UIDs x and
// y, beside an imported event z, gives "r:a.ics" and "u:z": x and y are counted through their
// resource, not again as events.
std::set<std::string> HeldResources(win32::SqliteStore& db, std::int64_t mailbox) {
  std::set<std::string> held, synced_uids;
  {
    auto& s = db.Prepare("SELECT href, uids FROM source_items WHERE mailbox = ?1");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox);
    while (s.Step()) {
      held.insert(std::string(kResourcePrefix) + s.Text(0));
      for (auto& uid : SplitLines(s.Text(1))) synced_uids.insert(std::move(uid));
    }
  }
  auto& s = db.Prepare("SELECT DISTINCT uid FROM events WHERE mailbox = ?1");
  win32::StatementScope scope(s);
  s.Bind(1, mailbox);
  while (s.Step()) {
    std::string uid = s.Text(0);
    if (!synced_uids.count(uid)) held.insert(std::string(kEventPrefix) + uid);
  }
  return held;
}

// Runs one UPDATE of the mailbox's source row (?1 is the mailbox; bind sets the rest) in a
// transaction of its own, when the source is still revision.
void UpdateSource(const SourceHandle& source, std::string_view sql,
                  const std::function<void(win32::SqliteStatement&)>& bind) {
  // A source that is gone or at another revision throws StoreError before the UPDATE runs, so
  // nothing of the row changes. bind must fill the parameters from ?2 on.
  Store::Instance().With([&](win32::SqliteStore& db) {
    WriteTransaction transaction(db);
    RequireRevision(db, source.mailbox, source.revision);
    auto& s = db.Prepare(sql);
    {
      win32::StatementScope scope(s);
      s.Bind(1, source.mailbox);
      bind(s);
      s.Run();
    }
    transaction.Commit();
  });
}

// What a sync's result needs before it is written, found outside the store's lock and any
// transaction: the spans of each changed resource's events, and how many of them the service's
// window leaves out.
struct CheckedSync {
  std::int64_t mailbox_id = 0;
  std::vector<std::vector<Span>> spans;  // by the index in SyncChanges::changed
  std::size_t left_out = 0;
};

// Does the costly part of a sync without changing the store. It does not look at the revision;
// WriteSync does that when it comes to write, which also covers the time spent here.
CheckedSync CheckSync(std::int64_t mailbox, const SyncChanges& changes,
                      const std::function<void()>& checkpoint) {
  // Neither the store's lock nor libical is held for the whole sync: pages of every mailbox,
  // this one's included, go on while it is checked and written.
  CheckedSync checked;
  // Copied out under the store's lock, so that the work below needs only this copy and the lock is
  // free again.
  std::vector<std::string> stored_zones;
  {
    Store::Instance().With([&](win32::SqliteStore& db) {
      checked.mailbox_id = mailbox;
      stored_zones = TimeZoneTexts(db, mailbox);
    });
  }
  for (const auto& item : changes.changed)
    checked.spans.push_back(SpansOf(stored_zones, item.calendar, checkpoint));
  // All changed resources go into one call, so left_out is the number for the whole result rather
  // than for one resource.
  std::vector<SpannedCalendar> spanned;
  for (std::size_t i = 0; i < changes.changed.size(); ++i)
    spanned.push_back({changes.changed[i].calendar, checked.spans[i]});
  checked.left_out = LeftOutOfServiceWindow(stored_zones, spanned).size();
  return checked;
}

// Empties the mailbox's calendar for a reset, inside the caller's transaction, and returns what
// it held (HeldResources); changed is set when anything went.
std::set<std::string> ClearForReset(win32::SqliteStore& db, std::int64_t mailbox, bool& changed) {
  // Must come before the deletes, which empty both tables it reads.
  std::set<std::string> held = HeldResources(db, mailbox);
  for (const char* sql :
       {"DELETE FROM events WHERE mailbox = ?1", "DELETE FROM source_items WHERE mailbox = ?1"}) {
    auto& s = db.Prepare(sql);
    win32::StatementScope scope(s);
    s.Bind(1, mailbox).Run();
    // Read after each statement, as the next one replaces the number; changed is only ever raised
    // here, so what the caller had already set stays.
    changed = changed || db.Changes() > 0;
  }
  return held;
}

// Writes one resource of the result, its events with their spans and its row, inside the
// caller's transaction.
void WriteItem(win32::SqliteStore& db, std::int64_t mailbox, const SourceItem& item,
               const std::vector<Span>& spans, SyncCounts& counts) {
  // The same UID in two resources breaks a constraint of the store. It is reported as a fault of
  // the source's data, naming the href when there is one, and leaves WriteSync before its Commit.
  try {
    WriteCalendar(db, mailbox, item.calendar, spans, {}, [&] { ++counts.events; });
  } catch (const win32::SqliteConstraintError&) {
    throw StoreError("the source holds an event twice (the same UID in two resources" +
                     (item.href.empty() ? std::string(")") : ", one of them " + item.href + ")"));
  }
  // A UID that several events of the resource share is listed once: events a, a and b give the two
  // lines "a" and "b". RemoveItem and HeldResources later read this list through SplitLines.
  std::set<std::string> uids;
  std::string uid_lines;
  for (const auto& event : item.calendar.events)
    if (uids.insert(event.uid).second) uid_lines += event.uid + "\n";
  auto& s =
      db.Prepare("INSERT INTO source_items(mailbox, href, etag, uids) VALUES (?1, ?2, ?3, ?4)");
  win32::StatementScope scope(s);
  s.Bind(1, mailbox).Bind(2, item.href).Bind(3, item.etag).Bind(4, uid_lines).Run();
}

// Keeps the state for the next sync and the success, inside the caller's transaction.
void RecordSuccess(win32::SqliteStore& db, std::int64_t mailbox, const SyncChanges& changes,
                   std::int64_t now) {
  // ?7 serves both times, so after a success last_attempt equals last_success. failures returns to
  // 0 while last_error keeps its text, and the revision stays, so the sync's handle remains good.
  auto& s = db.Prepare(
      "UPDATE sources SET kind = ?2, collection = ?3, etag = ?4, last_modified = ?5, "
      "sync_token = ?6, last_attempt = ?7, last_success = ?7, failures = 0 WHERE mailbox = ?1");
  win32::StatementScope scope(s);
  s.Bind(1, mailbox).Bind(2, SourceKindText(changes.kind)).Bind(3, changes.collection);
  s.Bind(4, changes.etag).Bind(5, changes.last_modified).Bind(6, changes.sync_token);
  s.Bind(7, now).Run();
}

// Writes a checked result in one transaction, when the source is still revision.
SyncCounts WriteSync(const CheckedSync& checked, std::int64_t revision, const SyncChanges& changes,
                     std::int64_t now) {
  // Order matters here: the revision is checked before anything is touched, a reset empties the
  // calendar, removals come next and the new resources last. It writes through a writer of its own
  // from OpenWriter instead of Store::With, and everything, the sync state included, is committed
  // at once or not at all.
  const std::int64_t mailbox = checked.mailbox_id;
  return Guarded([&] {
    std::unique_ptr<win32::SqliteStore> writer = OpenWriter();
    auto& db = *writer;
    WriteTransaction transaction(db);
    RequireRevision(db, mailbox, revision);
    SyncCounts counts;
    counts.outside = changes.outside;
    counts.left_out = checked.left_out;
    bool changed = false;
    // A reset replaces all the mailbox held: what the new result has again counts as changed,
    // the rest as removed.
    std::set<std::string> before;
    if (changes.reset) before = ClearForReset(db, mailbox, changed);
    // Hrefs that are not held are not counted. After a reset source_items is empty, so this loop
    // finds nothing, and the removals come from what is left in before.
    for (const auto& href : changes.removed) {
      if (RemoveItem(db, mailbox, href)) {
        ++counts.removed;
        changed = true;
      }
    }
    for (std::size_t i = 0; i < changes.changed.size(); ++i) {
      const SourceItem& item = changes.changed[i];
      // A worked reset: the mailbox held r:a, r:b and u:x, and the result has resource a and a new
      // resource c with UID x. Both count as changed, c because of its event, and r:b is left over
      // as one removed.
      if (changes.reset) {
        bool again = before.erase(std::string(kResourcePrefix) + item.href) > 0;
        // erase stands before "|| again" so that it runs for each event. The other way round, the
        // first match would skip the rest, and their UIDs would stay in before and be counted as
        // removed.
        for (const auto& event : item.calendar.events)
          again = before.erase(std::string(kEventPrefix) + event.uid) > 0 || again;
        ++(again ? counts.changed : counts.added);
      } else if (RemoveItem(db, mailbox, item.href)) {
        ++counts.changed;
      } else {
        ++counts.added;
      }
      changed = true;
      WriteItem(db, mailbox, item, checked.spans[i], counts);
    }
    // Empty unless this was a reset, so an ordinary sync adds nothing here.
    counts.removed += before.size();
    // The etags and the sync token are stored together with the events they describe. Committed
    // apart, a failure in between could let the next sync skip changes that were never written.
    RecordSuccess(db, mailbox, changes, now);
    // A sync that brought nothing still records its success but does not report the calendar as
    // changed.
    if (changed) transaction.CalendarChanged(mailbox);
    transaction.Commit();
    return counts;
  });
}

// Stores the mailbox's source in place of any, with a fresh sync state, inside the caller's
// transaction; returns it as stored, without its password.
CalendarSource SetIn(win32::SqliteStore& db, const Mailbox& mailbox, const CalendarSource& source) {
  // The first source gets revision 1, a replacement one more than the row it replaces: with 4
  // stored, the new one is 5, and a sync that still holds 4 fails in RequireRevision.
  std::int64_t revision = 1;
  {
    auto& s = db.Prepare("SELECT revision FROM sources WHERE mailbox = ?1");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox.id);
    if (s.Step()) revision = s.Int(0) + 1;
  }
  // A pass-through source keeps no credentials, whatever the caller held.
  const bool pass_through = source.pass_through || source.follows_default;
  {
    // REPLACE deletes the old row and inserts a new one, so the columns not named here (etag,
    // last_modified, sync_token, the times and failures) fall back to their defaults. That is what
    // makes the sync state fresh.
    auto& s = db.Prepare(
        "INSERT OR REPLACE INTO sources(mailbox, url, user, password, ca_file, calendar_name, "
        "every_minutes, revision, kind, collection) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10)");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox.id).Bind(2, source.url);
    s.Bind(3, pass_through ? std::string() : source.user);
    s.Bind(4, pass_through ? std::string() : source.password);
    s.Bind(5, source.ca_file).Bind(6, source.calendar_name).Bind(7, source.every_minutes);
    s.Bind(8, revision).Bind(9, SourceKindText(source.kind)).Bind(10, source.collection).Run();
  }
  // What was synced from the old source says nothing about the new one.
  for (const char* sql : {"DELETE FROM source_items WHERE mailbox = ?1",
                          "DELETE FROM pass_through WHERE mailbox = ?1"}) {
    // The events themselves stay. Without their source_items rows they count as the mailbox's own,
    // and HeldResources names them by UID when a reset comes.
    auto& s = db.Prepare(sql);
    win32::StatementScope scope(s);
    s.Bind(1, mailbox.id).Run();
  }
  // A source that follows the default is a pass-through source too, even if the caller set only
  // follows_default. The row's presence marks the first, its column the second.
  if (pass_through) {
    auto& s = db.Prepare("INSERT INTO pass_through(mailbox, follows_default) VALUES (?1, ?2)");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox.id).Bind(2, source.follows_default ? 1 : 0).Run();
  }
  CalendarSource stored = source;
  stored.alias = mailbox.alias;
  stored.mailbox_id = mailbox.id;
  stored.revision = revision;
  stored.pass_through = pass_through;
  // Worked out before the password is cleared, and only true when one was really stored.
  stored.has_password = !pass_through && !source.password.empty();
  stored.password.clear();
  if (pass_through) stored.user.clear();
  return stored;
}

}  // namespace

// kUnknown is kept as an empty text, which SourceKindOf turns back into kUnknown, as it does with
// any text it does not know.
std::string_view SourceKindText(SourceKind kind) {
  switch (kind) {
    case SourceKind::kIcs:
      return kIcsText;
    case SourceKind::kCalDav:
      return kCalDavText;
    case SourceKind::kUnknown:
      break;
  }
  return {};
}

SourceKind SourceKindOf(std::string_view text) {
  if (text == kIcsText) return SourceKind::kIcs;
  if (text == kCalDavText) return SourceKind::kCalDav;
  return SourceKind::kUnknown;
}

// Replaces the mailbox's source, if it had one. The result carries the new revision, but no
// password even when one was stored.
CalendarSource CalendarSources::Set(const CalendarSource& source) {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    Mailbox mailbox = Require(db, source.alias);
    WriteTransaction transaction(db);
    CalendarSource stored = SetIn(db, mailbox, source);
    transaction.Commit();
    return stored;
  });
}

std::optional<CalendarSource> CalendarSources::Find(std::string_view alias, bool with_password) {
  return Store::Instance().With([&](win32::SqliteStore& db) -> std::optional<CalendarSource> {
    Mailbox mailbox = Require(db, alias);
    auto& s = db.Prepare(std::string(kColumns) + "WHERE s.mailbox = ?1");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox.id);
    if (!s.Step()) return std::nullopt;
    return Read(s, with_password);
  });
}

// Takes the id as it is, without looking the mailbox up first: an id without a source, or without
// a mailbox, gives nullopt.
std::optional<CalendarSource> CalendarSources::Find(std::int64_t mailbox, bool with_password) {
  return Store::Instance().With([&](win32::SqliteStore& db) -> std::optional<CalendarSource> {
    auto& s = db.Prepare(std::string(kColumns) + "WHERE s.mailbox = ?1");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox);
    if (!s.Step()) return std::nullopt;
    return Read(s, with_password);
  });
}

bool CalendarSources::Remove(std::string_view alias) {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    Mailbox mailbox = Require(db, alias);
    WriteTransaction transaction(db);
    bool removed;
    {
      auto& s = db.Prepare("DELETE FROM sources WHERE mailbox = ?1");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id).Run();
      // Has to be read before the deletes below, which would replace the number. They run even if
      // there was no source.
      removed = db.Changes() > 0;
    }
    // The calendar stays as last synced; it becomes the mailbox's own again.
    for (const char* sql : {"DELETE FROM source_items WHERE mailbox = ?1",
                            "DELETE FROM pass_through WHERE mailbox = ?1"}) {
      auto& s = db.Prepare(sql);
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id).Run();
    }
    transaction.Commit();
    return removed;
  });
}

std::vector<CalendarSource> CalendarSources::All() {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    auto& s = db.Prepare(std::string(kColumns) + "ORDER BY m.alias COLLATE NOCASE");
    win32::StatementScope scope(s);
    std::vector<CalendarSource> all;
    while (s.Step()) all.push_back(Read(s, false));
    return all;
  });
}

std::int64_t CalendarSources::MailboxId(std::string_view alias) {
  return Store::Instance().With([&](win32::SqliteStore& db) { return Require(db, alias).id; });
}

std::int64_t CalendarSources::ItemCount(std::string_view alias) {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    Mailbox mailbox = Require(db, alias);
    auto& s = db.Prepare("SELECT count(*) FROM source_items WHERE mailbox = ?1");
    win32::StatementScope scope(s);
    s.Bind(1, mailbox.id);
    return s.Step() ? s.Int(0) : 0;
  });
}

std::map<std::string, std::string> CalendarSources::ItemEtags(std::string_view alias) {
  // The revision is only a filler: the overload reads nothing but the mailbox.
  return ItemEtags(SourceHandle{MailboxId(alias), 0});
}

std::map<std::string, std::string> CalendarSources::ItemEtags(const SourceHandle& source) {
  return Store::Instance().With([&](win32::SqliteStore& db) {
    auto& s = db.Prepare("SELECT href, etag FROM source_items WHERE mailbox = ?1");
    win32::StatementScope scope(s);
    s.Bind(1, source.mailbox);
    std::map<std::string, std::string> out;
    while (s.Step()) out.emplace(s.Text(0), s.Text(1));
    return out;
  });
}

// Keeps what was found out about the address before the sync's result is there. The times,
// failures and sync token stay as they were.
void CalendarSources::RecordDiscovery(const SourceHandle& source, SourceKind kind,
                                      const std::string& collection) {
  UpdateSource(
      source, "UPDATE sources SET kind = ?2, collection = ?3 WHERE mailbox = ?1",
      [&](win32::SqliteStatement& s) { s.Bind(2, SourceKindText(kind)).Bind(3, collection); });
}

// The result is checked to the end before WriteSync opens its transaction, so a CheckSync that
// throws leaves the store as it was.
SyncCounts CalendarSources::Apply(const SourceHandle& source, const SyncChanges& changes,
                                  std::int64_t now, const std::function<void()>& checkpoint) {
  return WriteSync(CheckSync(source.mailbox, changes, checkpoint), source.revision, changes, now);
}

// last_success, the etags and the sync token are left alone, so the next sync can go on from the
// last good state. failures grows by one each time until RecordSuccess sets it to 0.
void CalendarSources::RecordFailure(const SourceHandle& source, const std::string& error,
                                    std::int64_t now) {
  UpdateSource(source,
               "UPDATE sources SET last_attempt = ?2, last_error = ?3, failures = failures + 1 "
               "WHERE mailbox = ?1",
               [&](win32::SqliteStatement& s) { s.Bind(2, now).Bind(3, error); });
}

namespace {

// The mailbox's source as a page reads it; call in a body of Store::With.
std::optional<PageSource> ReadPageSource(win32::SqliteStore& db, std::int64_t mailbox) {
  auto& s = db.Prepare(
      "SELECT s.url, s.ca_file, s.last_success, s.last_attempt, s.failures, "
      "p.mailbox IS NOT NULL, COALESCE(p.follows_default, 0) FROM sources s "
      "LEFT JOIN pass_through p ON p.mailbox = s.mailbox WHERE s.mailbox = ?1");
  win32::StatementScope scope(s);
  s.Bind(1, mailbox);
  if (!s.Step()) return std::nullopt;
  // Filled by position: the columns of the SELECT and the fields of PageSource must keep the same
  // order.
  return PageSource{s.Text(0), s.Text(1),     s.Int(2),     s.Int(3),
                    s.Int(4),  s.Int(5) != 0, s.Int(6) != 0};
}

// The table holds at most one default that counts, under the fixed id 1; nullopt means none is
// set.
std::optional<DefaultSource> ReadDefault(win32::SqliteStore& db) {
  auto& s = db.Prepare("SELECT url, ca_file FROM default_source WHERE id = 1");
  win32::StatementScope scope(s);
  if (!s.Step()) return std::nullopt;
  return DefaultSource{s.Text(0), s.Text(1)};
}

// What a page of mailbox does about its source, from what the store holds (kept or read now).
std::optional<PassThroughState> StateOf(
    const Mailbox& mailbox, const std::optional<PageSource>& source,
    const std::function<std::optional<DefaultSource>()>& defaults) {
  if (source && !source->pass_through) return std::nullopt;  // synced in the background
  // Reads through source, so it may only be called where source holds a value.
  auto followed = [&] {
    return PassThroughState{mailbox.id, source->url, source->last_success, source->last_attempt,
                            source->failures};
  };
  // A pass-through source with an address of its own never depends on the default, so defaults is
  // not called for it.
  if (source && !source->follows_default) return followed();
  // Only mailboxes that came from the directory are offered the default; any other without a
  // source has nothing to pass through.
  if (!source && !mailbox.from_directory) return std::nullopt;
  std::optional<DefaultSource> found = defaults();
  if (!found) {
    // A source made from a default removed since: removing the default removed it as well, but
    // a page may have read it just before.
    if (!source) return std::nullopt;
    return followed();
  }
  // Compares the stored source with what the default would give this mailbox now. After the
  // template or the CA file changes, the next page therefore ends up below and adopts the default
  // anew.
  if (source && source->url == ExpandSourceTemplate(found->url_template, mailbox.alias) &&
      source->ca_file == found->ca_file)
    return followed();
  // The URL stays empty: adopt_default tells the caller to go to AdoptDefault, which works it out
  // and stores it.
  PassThroughState adopt{mailbox.id, {}};
  adopt.adopt_default = true;
  return adopt;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// Puts the user, percent-encoded as one path segment, in place of each placeholder: "j/doe"
// becomes "j%2Fdoe", so a slash in the name cannot add a path level. A template without a
// placeholder comes back unchanged.
std::string ExpandSourceTemplate(std::string_view url_template, std::string_view user) {
  constexpr char kHex[] = "0123456789ABCDEF";
  // A name of dots alone, such as "..", would read as a step in the path, so its dots are written
  // as %2E; "a.b" keeps its dot.
  const bool dots_only = user.find_first_not_of('.') == std::string_view::npos;
  std::string segment;
  for (unsigned char c : user) {
    if (IsUnreserved(c) && !(dots_only && c == '.')) {
      segment += static_cast<char>(c);
    } else {
      segment += '%';
      // Each byte is encoded by itself, high half first: a space, 0x20, gives "%20". c is
      // unsigned, so bytes from 0x80 up also index kHex within its 16 digits.
      segment += kHex[c >> 4];
      segment += kHex[c & 15];
    }
  }
  std::string out;
  std::size_t at = 0;
  // The search goes on in the template after the placeholder, never in the inserted text, so a
  // name cannot bring in a placeholder of its own.
  for (std::size_t found; (found = url_template.find(kUserPlaceholder, at)) != std::string::npos;
       at = found + kUserPlaceholder.size()) {
    out.append(url_template, at, found - at);
    out += segment;
  }
  out.append(url_template, at);
  return out;
}

std::optional<PassThroughState> CalendarSources::PassThroughOf(std::string_view alias) {
  Store& store = Store::Instance();
  return store.With([&](win32::SqliteStore& db) -> std::optional<PassThroughState> {
    std::optional<Mailbox> mailbox = FindKept(store, alias);
    if (!mailbox) return std::nullopt;
    // Kept reads spare a page the queries; when there are none, the same values are read from the
    // store directly.
    Store::Reads* kept = store.KeptReads();
    std::optional<PageSource> source =
        kept ? win32::Remembered(kept->sources, Store::Reads::kMaxEntries, mailbox->id,
                                 [&] { return ReadPageSource(db, mailbox->id); })
             : ReadPageSource(db, mailbox->id);
    return StateOf(*mailbox, source, [&] {
      if (!kept) return ReadDefault(db);
      // Two levels of optional: the outer one is empty until the default has been read, the inner
      // one is empty when there is none. So "no default" is remembered as well.
      if (!kept->default_source) kept->default_source = ReadDefault(db);
      return *kept->default_source;
    });
  });
}

std::optional<PassThroughState> CalendarSources::AdoptDefault(std::string_view alias) {
  return Store::Instance().With([&](win32::SqliteStore& db) -> std::optional<PassThroughState> {
    Mailbox mailbox = Require(db, alias);
    WriteTransaction transaction(db);
    // Asked again inside the transaction: another page, or an administrator, may have been first.
    std::optional<PassThroughState> state =
        StateOf(mailbox, ReadPageSource(db, mailbox.id), [&] { return ReadDefault(db); });
    // Nothing has been written at this point, so it returns without a commit, with whatever the
    // first one left behind.
    if (!state || !state->adopt_default) return state;
    // There is a value here: adopt_default is set only after StateOf found the default within this
    // same transaction.
    DefaultSource found = *ReadDefault(db);
    CalendarSource source;
    source.url = ExpandSourceTemplate(found.url_template, mailbox.alias);
    source.ca_file = found.ca_file;
    source.pass_through = source.follows_default = true;
    // Replaces a source made from an earlier default too, which raises its revision and turns away
    // a sync still running for the old address.
    SetIn(db, mailbox, source);
    transaction.Commit();
    return PassThroughState{mailbox.id, source.url};
  });
}

// Sources made from the previous default are not touched here. StateOf notices the difference when
// a page next asks, and the mailbox then adopts the new one.
void CalendarSources::SetDefault(const DefaultSource& source) {
  Store::Instance().With([&](win32::SqliteStore& db) {
    WriteTransaction transaction(db);
    auto& s =
        db.Prepare("INSERT OR REPLACE INTO default_source(id, url, ca_file) VALUES (1, ?1, ?2)");
    {
      win32::StatementScope scope(s);
      s.Bind(1, source.url_template).Bind(2, source.ca_file).Run();
    }
    transaction.Commit();
  });
}

std::optional<DefaultSource> CalendarSources::Default() {
  return Store::Instance().With([&](win32::SqliteStore& db) { return ReadDefault(db); });
}

std::optional<std::size_t> CalendarSources::RemoveDefault() {
  return Store::Instance().With([&](win32::SqliteStore& db) -> std::optional<std::size_t> {
    WriteTransaction transaction(db);
    // nullopt means there was no default to remove; 0 means there was one, but no mailbox followed
    // it.
    if (!ReadDefault(db)) return std::nullopt;
    db.Exec("DELETE FROM default_source");
    db.Exec(
        "DELETE FROM source_items WHERE mailbox IN "
        "(SELECT mailbox FROM pass_through WHERE follows_default = 1)");
    db.Exec(
        "DELETE FROM sources WHERE mailbox IN "
        "(SELECT mailbox FROM pass_through WHERE follows_default = 1)");
    // Counts the sources just deleted, so it must stay between that delete and the next. The
    // pass_through rows go last because both deletes before choose their mailboxes from them.
    const auto removed = static_cast<std::size_t>(db.Changes());
    db.Exec("DELETE FROM pass_through WHERE follows_default = 1");
    transaction.Commit();
    return removed;
  });
}

std::vector<std::string> CalendarSources::DropUnusedMirrors(std::int64_t now,
                                                            std::int64_t unused_seconds) {
  return Guarded([&] {
    std::unique_ptr<win32::SqliteStore> writer = OpenWriter();
    auto& db = *writer;
    WriteTransaction transaction(db);
    std::vector<std::pair<std::int64_t, std::string>> unused;
    {
      // A mirror never synced, or already dropped, has last_success 0 and is passed over; one
      // without a mailbox_use row counts as last used at 0. With now 1000000 and unused_seconds
      // 86400 the limit is 913600: a last use at 913599 is dropped, one at 913600 is kept. An
      // unused_seconds of 0 does not mean "never" here.
      auto& s = db.Prepare(
          "SELECT s.mailbox, m.alias FROM sources s JOIN pass_through p ON p.mailbox = s.mailbox "
          "JOIN mailboxes m ON m.id = s.mailbox LEFT JOIN mailbox_use u ON u.mailbox = s.mailbox "
          "WHERE s.last_success > 0 AND COALESCE(u.last_use, 0) < ?1");
      win32::StatementScope scope(s);
      s.Bind(1, now - unused_seconds);
      while (s.Step()) unused.emplace_back(s.Int(0), s.Text(1));
    }
    std::vector<std::string> dropped;
    // The source row and its pass_through row remain, so the mailbox keeps its address; with
    // last_success at 0 and no sync token, it stands again like one that has not been synced yet.
    for (const auto& [mailbox, alias] : unused) {
      for (const char* sql :
           {"DELETE FROM events WHERE mailbox = ?1", "DELETE FROM timezones WHERE mailbox = ?1",
            "DELETE FROM source_items WHERE mailbox = ?1",
            // A new revision: a sync that began before cannot store its result over the drop.
            "UPDATE sources SET revision = revision + 1, etag = '', last_modified = '', "
            "sync_token = '', last_attempt = 0, last_success = 0, failures = 0 WHERE mailbox = "
            "?1"}) {
        auto& s = db.Prepare(sql);
        win32::StatementScope scope(s);
        s.Bind(1, mailbox).Run();
      }
      transaction.CalendarChanged(mailbox);
      dropped.push_back(alias);
    }
    transaction.Commit();
    return dropped;
  });
}

}  // namespace orva::exchange
