#include "exchange/information_store.h"

#include <libical/ical.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "exchange/ical_scan.h"
#include "exchange/occurrences.h"
#include "win32/machine.h"
#include "win32/sqlite_store.h"

namespace orva::exchange {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS mailboxes(
  id INTEGER PRIMARY KEY,
  alias TEXT NOT NULL UNIQUE COLLATE NOCASE,
  display_name TEXT NOT NULL,
  sid BLOB NOT NULL);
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
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO counters(name, value) VALUES ('changes', 0);
)sql";

// The process's connection to store.db and the lock that guards it (and libical, whose time zone
// cache is not thread-safe).
class Store {
 public:
  static Store& Instance() {
    static Store store;
    return store;
  }
  std::mutex mutex;

  struct CachedWindow {
    std::int64_t mailbox;
    common::TDateTime from, to;
    std::string tz;
    std::int64_t changes;
    std::uint64_t generation;
    std::shared_ptr<const std::vector<Occurrence>> occurrences;
  };
  std::vector<CachedWindow> windows;  // most recently used last
  static constexpr std::size_t kCachedWindows = 8;

  win32::SqliteStore& Db() {
    std::uint64_t generation = win32::MachineGeneration();
    if (!db_ || generation != generation_) {
      db_.reset();
      generation_ = generation;
      try {
        db_ = std::make_unique<win32::SqliteStore>(InformationStore::DatabasePath(), kSchema);
      } catch (const win32::SqliteError& e) {
        throw StoreError("the information store cannot be opened: " + std::string(e.what()));
      }
    }
    return *db_;
  }

 private:
  std::unique_ptr<win32::SqliteStore> db_;
  std::uint64_t generation_ = 0;

 public:
  std::uint64_t generation() const { return generation_; }
};

// One write transaction; rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(win32::SqliteStore& db) : db_(db) {
    if (db_.read_only()) throw StoreError("the information store is read-only: Access is denied");
    db_.Exec("BEGIN IMMEDIATE");
  }
  ~WriteTransaction() {
    if (!done_) {
      try {
        db_.Exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  void Commit() {
    db_.Exec("UPDATE counters SET value = value + 1 WHERE name = 'changes'");
    db_.Exec("COMMIT");
    done_ = true;
  }

 private:
  win32::SqliteStore& db_;
  bool done_ = false;
};

std::optional<Mailbox> Find(win32::SqliteStore& db, std::string_view alias) {
  auto& s = db.Prepare("SELECT id, alias, display_name, sid FROM mailboxes WHERE alias = ?1");
  win32::StatementScope scope(s);
  s.Bind(1, alias);
  if (!s.Step()) return std::nullopt;
  return Mailbox{s.Int(0), s.Text(1), s.Text(2), std::string(s.Blob(3))};
}

Mailbox Require(win32::SqliteStore& db, std::string_view alias) {
  auto found = Find(db, alias);
  if (!found) throw StoreError("there is no mailbox \"" + std::string(alias) + "\"");
  return *found;
}

bool HasTimeZone(win32::SqliteStore& db, std::int64_t mailbox, const std::string& tzid) {
  auto& s = db.Prepare("SELECT 1 FROM timezones WHERE mailbox = ?1 AND tzid = ?2");
  win32::StatementScope scope(s);
  s.Bind(1, mailbox).Bind(2, tzid);
  return s.Step();
}

// SQLite's refusal of a write as the store's own.
template <typename F>
auto Guarded(F&& f) {
  try {
    return f();
  } catch (const win32::SqliteError& e) {
    int code = e.sqlite_code() & 0xff;
    if (code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_AUTH)
      throw StoreError("the information store is read-only: Access is denied");
    throw StoreError(std::string("information store: ") + e.what());
  }
}

// The TZIDs that the events' properties name.
std::set<std::string> NamedTimeZones(const std::string& events) {
  std::set<std::string> named;
  for (std::size_t at = events.find(";TZID="); at != std::string::npos;
       at = events.find(";TZID=", at + 1)) {
    std::size_t begin = at + 6;
    std::size_t end;
    if (begin < events.size() && events[begin] == '"') {
      end = events.find('"', ++begin);
    } else {
      end = events.find_first_of(";:,\r\n", begin);
    }
    if (end != std::string::npos) named.insert(events.substr(begin, end - begin));
  }
  return named;
}

std::string BuiltinTimeZoneText(const std::string& tzid) {
  icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid.c_str());
  if (!zone) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid.c_str());
  icalcomponent* c = zone ? icaltimezone_get_component(zone) : nullptr;
  if (!c) return "";
  // Under the name the events use, not libical's prefixed one.
  icalcomponent* copy = icalcomponent_new_clone(c);
  if (icalproperty* p = icalcomponent_get_first_property(copy, ICAL_TZID_PROPERTY))
    icalproperty_set_tzid(p, tzid.c_str());
  char* text = icalcomponent_as_ical_string_r(copy);
  std::string out = text ? text : "";
  std::free(text);
  icalcomponent_free(copy);
  return out;
}

}  // namespace

std::string InformationStore::DatabasePath() { return win32::MachineFile("store.db"); }

void InformationStore::Create() {
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  store.Db();
}

Mailbox InformationStore::AddMailbox(std::string_view alias, std::string_view display_name,
                                     std::string_view sid) {
  if (alias.empty()) throw StoreError("a mailbox needs an alias");
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  return Guarded([&] {
    auto& db = store.Db();
    WriteTransaction transaction(db);
    if (Find(db, alias)) throw StoreError("the mailbox \"" + std::string(alias) + "\" exists");
    auto& s = db.Prepare("INSERT INTO mailboxes(alias, display_name, sid) VALUES (?1, ?2, ?3)");
    {
      win32::StatementScope scope(s);
      s.Bind(1, alias).Bind(2, display_name).BindBlob(3, sid.data(), sid.size()).Run();
    }
    Mailbox added{db.LastInsertRowid(), std::string(alias), std::string(display_name),
                  std::string(sid)};
    transaction.Commit();
    return added;
  });
}

bool InformationStore::RemoveMailbox(std::string_view alias) {
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  return Guarded([&] {
    auto& db = store.Db();
    WriteTransaction transaction(db);
    auto& s = db.Prepare("DELETE FROM mailboxes WHERE alias = ?1");
    {
      win32::StatementScope scope(s);
      s.Bind(1, alias).Run();
    }
    bool removed = db.Changes() > 0;
    transaction.Commit();
    return removed;
  });
}

std::optional<Mailbox> InformationStore::FindMailbox(std::string_view alias) {
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  return Guarded([&] { return Find(store.Db(), alias); });
}

std::vector<Mailbox> InformationStore::Mailboxes() {
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  return Guarded([&] {
    auto& s = store.Db().Prepare(
        "SELECT id, alias, display_name, sid FROM mailboxes ORDER BY alias COLLATE NOCASE");
    win32::StatementScope scope(s);
    std::vector<Mailbox> all;
    while (s.Step()) all.push_back({s.Int(0), s.Text(1), s.Text(2), std::string(s.Blob(3))});
    return all;
  });
}

ImportResult InformationStore::ImportCalendar(std::string_view alias, std::string_view ics,
                                              const std::string& file,
                                              const ImportProgress& progress) {
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  return Guarded([&] {
    auto& db = store.Db();
    Mailbox mailbox = Require(db, alias);
    icalerror_set_errors_are_fatal(0);
    ScannedCalendar calendar = ScanCalendar(ics, file, [&](const std::string& tzid) {
      return HasTimeZone(db, mailbox.id, tzid) || IsBuiltinTimeZone(tzid);
    });

    // The zones the events may name: the file's own over those kept before.
    std::vector<std::string> zones;
    for (const auto& tz : calendar.timezones) zones.push_back(tz.text);
    {
      auto& s = db.Prepare("SELECT component FROM timezones WHERE mailbox = ?1");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id);
      while (s.Step()) zones.push_back(s.Text(0));
    }
    std::vector<std::string> texts;
    for (const auto& event : calendar.events) texts.push_back(event.text);
    std::vector<Span> spans = ComponentSpans(zones, texts);

    WriteTransaction transaction(db);
    ImportResult result;
    for (const auto& tz : calendar.timezones) {
      auto& s = db.Prepare(
          "INSERT OR REPLACE INTO timezones(mailbox, tzid, component) VALUES (?1, ?2, ?3)");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id).Bind(2, tz.tzid).Bind(3, tz.text).Run();
    }
    std::set<std::string> cleared;
    for (std::size_t i = 0; i < calendar.events.size(); ++i) {
      const ScannedComponent& event = calendar.events[i];
      if (cleared.insert(event.uid).second) {
        auto& s = db.Prepare("DELETE FROM events WHERE mailbox = ?1 AND uid = ?2");
        win32::StatementScope scope(s);
        s.Bind(1, mailbox.id).Bind(2, event.uid).Run();
        if (db.Changes() > 0) ++result.replaced;
      }
      auto& s = db.Prepare(
          "INSERT INTO events(mailbox, uid, recurrence_id, component, first_start, last_end) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      {
        win32::StatementScope scope(s);
        s.Bind(1, mailbox.id).Bind(2, event.uid).Bind(3, event.recurrence_id).Bind(4, event.text);
        s.Bind(5, spans[i].first);
        if (spans[i].last) s.Bind(6, *spans[i].last);
        else s.BindNull(6);
        s.Run();
      }
      ++result.events;
      if (progress) progress(result.events, calendar.events.size());
    }
    transaction.Commit();
    return result;
  });
}

std::string InformationStore::ExportCalendar(std::string_view alias) {
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  return Guarded([&] {
    auto& db = store.Db();
    Mailbox mailbox = Require(db, alias);
    std::string events;
    {
      auto& s = db.Prepare("SELECT component FROM events WHERE mailbox = ?1 ORDER BY id");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id);
      while (s.Step()) events += s.Text(0);
    }
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//TARROW//Orva information store//EN\r\n";
    std::set<std::string> named = NamedTimeZones(events);
    {
      auto& s = db.Prepare("SELECT tzid, component FROM timezones WHERE mailbox = ?1 ORDER BY tzid");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id);
      while (s.Step()) {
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
  return *Window(alias, from, to);
}

std::shared_ptr<const std::vector<Occurrence>> InformationStore::Window(std::string_view alias,
                                                                        common::TDateTime from,
                                                                        common::TDateTime to) {
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  return Guarded([&] {
    auto& db = store.Db();
    Mailbox mailbox = Require(db, alias);
    std::int64_t changes = 0;
    {
      auto& s = db.Prepare("SELECT value FROM counters WHERE name = 'changes'");
      win32::StatementScope scope(s);
      if (s.Step()) changes = s.Int(0);
    }
    const char* tz_variable = std::getenv("TZ");
    std::string tz = tz_variable ? tz_variable : "";
    auto& cache = store.windows;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->mailbox == mailbox.id && it->from == from && it->to == to && it->tz == tz &&
          it->changes == changes && it->generation == store.generation()) {
        auto found = *it;
        cache.erase(it);
        cache.push_back(found);
        return found.occurrences;
      }
    }

    std::vector<std::string> timezones;
    {
      auto& s = db.Prepare("SELECT component FROM timezones WHERE mailbox = ?1");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id);
      while (s.Step()) timezones.push_back(s.Text(0));
    }
    std::vector<EventTexts> events;
    {
      // Whole UIDs, when any of their components may reach into the window: an overridden instance
      // moved into the window must still replace its original.
      auto& s = db.Prepare(
          "SELECT uid, component FROM events WHERE mailbox = ?1 AND uid IN ("
          "  SELECT uid FROM events WHERE mailbox = ?1 AND first_start < ?3"
          "  AND (last_end IS NULL OR last_end > ?2)) "
          "ORDER BY uid, recurrence_id");
      win32::StatementScope scope(s);
      s.Bind(1, mailbox.id).Bind(2, WindowSeconds(from)).Bind(3, WindowSeconds(to));
      while (s.Step()) {
        std::string uid = s.Text(0);
        if (events.empty() || events.back().uid != uid) events.push_back({uid, {}});
        events.back().components.push_back(s.Text(1));
      }
    }
    auto window = std::make_shared<const std::vector<Occurrence>>(
        ExpandOccurrences(timezones, events, from, to));
    if (cache.size() >= Store::kCachedWindows) cache.erase(cache.begin());
    cache.push_back({mailbox.id, from, to, tz, changes, store.generation(), window});
    return window;
  });
}

std::int64_t InformationStore::ChangeCounter() {
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  return Guarded([&] {
    auto& s = store.Db().Prepare("SELECT value FROM counters WHERE name = 'changes'");
    win32::StatementScope scope(s);
    return s.Step() ? s.Int(0) : 0;
  });
}

std::string InformationStore::Check() {
  Store& store = Store::Instance();
  std::lock_guard lock(store.mutex);
  return Guarded([&] {
    auto& s = store.Db().Prepare("PRAGMA quick_check");
    win32::StatementScope scope(s);
    return s.Step() ? s.Text(0) : std::string("ok");
  });
}

}  // namespace orva::exchange
