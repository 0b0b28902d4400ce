// The information store's own machinery, shared by its source files (the calendars and their
// sources): the process's connection, the write transaction, the mapping of SQLite's failures.
// Not for use outside src/exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exchange/calendar_source.h"
#include "exchange/ical_scan.h"
#include "exchange/information_store.h"
#include "exchange/occurrences.h"
#include "win32/machine_store.h"
#include "win32/sqlite_store.h"

namespace orva::exchange::store_internal {

// The windows a process keeps: one per mailbox, the least recently used dropped first once the
// windows hold more than a budget of memory. Not thread-safe: the store's lock guards it.
class WindowCache {
 public:
  struct Key {
    std::int64_t mailbox = 0;
    common::TDateTime from = 0, to = 0;
    std::string tz;
    std::int64_t changes = 0;  // the mailbox's own change counter when the window was made
    std::uint64_t generation = 0;
    bool operator==(const Key&) const = default;
  };

  explicit WindowCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

  // The window kept for key's mailbox when it was made for exactly key; none otherwise.
  std::shared_ptr<const OccurrenceWindow> Find(const Key& key);
  // Keeps window for key's mailbox in place of the one kept before, then drops the least
  // recently used windows until the rest fit the budget; a window larger than the budget on its
  // own is not kept.
  void Keep(const Key& key, std::shared_ptr<const OccurrenceWindow> window);
  void Clear();

  std::size_t size() const { return windows_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const OccurrenceWindow> window;
    std::size_t bytes = 0;
    std::list<std::int64_t>::iterator used;  // its place in used_
  };
  void Drop(std::unordered_map<std::int64_t, Entry>::iterator it);

  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::int64_t, Entry> windows_;  // by mailbox
  std::list<std::int64_t> used_;                     // mailboxes, least recently used first
};

// A refused write, by this process's rights or the file's.
inline constexpr const char* kReadOnlyMessage =
    "the information store is read-only: Access is denied";
// Only a refused write has a message of its own: the other codes are not told apart.
inline constexpr win32::StoreErrorCodes kSqliteCodes{win32::ERROR_CANTOPEN, win32::ERROR_BADDB,
                                                     win32::ERROR_BADDB};

// Runs f, turning SQLite's failures into StoreError.
template <typename F>
auto Guarded(F&& f) {
  return win32::TranslateSqliteErrors(
      kSqliteCodes,
      [](const win32::SqliteError& e, win32::DWORD code) {
        return code == win32::ERROR_ACCESS_DENIED
                   ? StoreError(kReadOnlyMessage)
                   : StoreError(std::string("information store: ") + e.what());
      },
      std::forward<F>(f));
}

// What a page reads of a mailbox's source.
struct PageSource {
  std::string url, ca_file;
  std::int64_t last_success = 0, last_attempt = 0, failures = 0;
  bool pass_through = false, follows_default = false;
};

// What every page reads of store.db, kept while the file is unchanged (win32::VersionedReads):
// a page of a mailbox that nobody changed reads nothing. Absent mailboxes are kept too.
struct StoreReads {
  static constexpr std::size_t kMaxEntries = 4096;
  std::unordered_map<std::string, std::optional<Mailbox>> mailboxes;  // by win32::NocaseKey
  std::unordered_map<std::int64_t, std::int64_t> changes;  // each calendar's change counter
  std::unordered_map<std::int64_t, std::optional<PageSource>> sources;  // by mailbox
  std::optional<std::optional<DefaultSource>> default_source;           // once read
  void Clear() {
    mailboxes.clear();
    changes.clear();
    sources.clear();
    default_source.reset();
  }
};

// Guarded as the machine store's guard.
struct GuardStoreErrors {
  template <typename F>
  auto operator()(F&& f) const {
    return Guarded(std::forward<F>(f));
  }
};

// The process's connection to store.db, its kept reads and windows, and the lock that guards
// them (win32::MachineStore): With runs a call of the store, its failures as StoreError.
class Store : public win32::MachineStore<GuardStoreErrors, StoreReads> {
 public:
  using Reads = StoreReads;

  static Store& Instance();

  // The lock of a mailbox's expansion: one page of a mailbox makes its window while the others
  // of that mailbox wait for it, and no page waits for another mailbox's. Taken without the
  // store's lock held (that may be taken while it is). Thread-safe.
  std::shared_ptr<std::mutex> ExpansionLock(std::int64_t mailbox);

  // Enough for about a thousand mailboxes of 500 appointments in the coming year.
  static constexpr std::size_t kWindowBudgetBytes = std::size_t{64} << 20;
  WindowCache windows{kWindowBudgetBytes};  // guarded by the store's lock

 private:
  Store();

  std::mutex expansion_locks_mutex_;  // guards expansion_locks_
  // By mailbox; an entry lives while a page holds or waits for its lock.
  std::unordered_map<std::int64_t, std::weak_ptr<std::mutex>> expansion_locks_;
};

// A connection of its own to store.db, for a writer that must not hold the store's lock while it
// writes (a sync): the pages' reads go on beside its transaction, as WAL allows. Throws StoreError.
std::unique_ptr<win32::SqliteStore> OpenWriter();

// One write transaction of the store (the machine's SqliteTransaction, refused on a read-only
// store); rolled back unless committed. Commit counts the change.
class WriteTransaction {
 public:
  explicit WriteTransaction(win32::SqliteStore& db);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // Commits; the calendar of each mailbox named by CalendarChanged counts as changed.
  void Commit();
  void CalendarChanged(std::int64_t mailbox) { changed_.push_back(mailbox); }

 private:
  win32::SqliteStore& db_;
  win32::SqliteTransaction transaction_;
  std::vector<std::int64_t> changed_;
};

std::optional<Mailbox> Find(win32::SqliteStore& db, std::string_view alias);
// Find through the store's kept reads; call in a body of Store::With, outside a transaction.
std::optional<Mailbox> FindKept(Store& store, std::string_view alias);
// The refusal of an unknown mailbox.
StoreError NoMailbox(std::string_view alias);
// Throws NoMailbox for an unknown mailbox.
Mailbox Require(win32::SqliteStore& db, std::string_view alias);
// The mailbox's stored VTIMEZONE texts.
std::vector<std::string> TimeZoneTexts(win32::SqliteStore& db, std::int64_t mailbox);

// Where the scanned events' instances lie, with the mailbox's stored zones read beforehand.
std::vector<Span> SpansOf(const std::vector<std::string>& stored_zones,
                          const ScannedCalendar& calendar,
                          const std::function<void()>& checkpoint = {});
// A scanned calendar with the spans that SpansOf found for its events.
struct SpannedCalendar {
  const ScannedCalendar& calendar;
  const std::vector<Span>& spans;
};
// The events of the calendars that the service's window from today (kServiceWindowDays) leaves
// out: the UIDs that reach into it, each with its components, expanded as a page would within
// one window's time; zones as for SpansOf. Holds no lock: call it before a write transaction.
std::vector<LeftOutEvent> LeftOutOfServiceWindow(const std::vector<std::string>& stored_zones,
                                                 const std::vector<SpannedCalendar>& calendars);
// Stores the scanned zones and events (spans from SpansOf) inside the caller's transaction;
// before_event runs before each event is inserted (to clear what it replaces), after_event after.
void WriteCalendar(win32::SqliteStore& db, std::int64_t mailbox, const ScannedCalendar& calendar,
                   const std::vector<Span>& spans,
                   const std::function<void(const ScannedComponent&)>& before_event,
                   const std::function<void()>& after_event);

}  // namespace orva::exchange::store_internal
