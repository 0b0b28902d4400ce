// The information store: mailboxes and their calendars, kept in store.db in the machine folder
// (SQLite in WAL mode, like every store of the machine).
//
// A calendar has iCalendar meaning. Each VEVENT is kept as the text it was imported with (masters
// and overridden instances alike, keyed by UID and RECURRENCE-ID), each VTIMEZONE likewise per
// mailbox, so an export gives back what was imported. Texts are UTF-8 as in the .ics file; the
// CDO layer converts them to the machine's ANSI code page (exchange/ansi_text.h).
//
// One connection per process, guarded by a mutex, reopened when the machine folder changes; a
// store file this process may not write is opened read-only and every change is refused.
// All functions are thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time_text.h"

namespace orva::exchange {

// A refused request: unknown or duplicate mailbox, read-only store, malformed file.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A malformed iCalendar file: what() is "FILE:LINE: reason".
class ImportError : public StoreError {
 public:
  ImportError(const std::string& file, int line, const std::string& reason)
      : StoreError(file + ":" + std::to_string(line) + ": " + reason), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

struct Mailbox {
  std::int64_t id = 0;
  std::string alias;  // the mailbox name, unique without regard to case
  std::string display_name;
  std::string sid;              // the associated account's binary security identifier
  bool from_directory = false;  // made at its directory user's first logon
  std::int64_t last_use =
      0;  // UTC seconds of the last logon to it (kMailboxUsePrecision); 0: never
};

// How far behind a mailbox's last use may be: a logon writes it only when it is older.
inline constexpr std::int64_t kMailboxUsePrecision = 300;

// One occurrence of an event as the service sees it.
struct Occurrence {
  common::TDateTime start = 0;  // local OLE date; all-day: local midnight of the first day
  common::TDateTime end = 0;    // local OLE date; all-day: midnight after the last day
  bool all_day = false;
  std::string subject;   // SUMMARY (UTF-8)
  std::string location;  // LOCATION
  std::string text;      // DESCRIPTION
  // Stable across queries and imports: UID, "/" and the instance's RECURRENCE-ID in UTC
  // (yyyymmddThhmmssZ; a date or floating time as written), e.g. "abc@x/20250101T090000Z".
  std::string id;
};

// The days from today that the service's window covers: what its pages show, what `orva-admin
// calendar list` shows, and what an import or a sync counts the events left out of.
inline constexpr int kServiceWindowDays = 365;

// An event that a window leaves out whole, because expanding it would cost more than a window
// may spend (see ExpandOccurrences): its UID and why, e.g. `its RRULE "FREQ=MINUTELY" needs more
// than 250000 steps to expand over the window (...); left out`.
struct LeftOutEvent {
  std::string uid;
  std::string reason;
};

// A window's occurrences as a process keeps them: the times of each, and the texts in one block,
// each distinct text once (a series' occurrences share theirs), so that one process can keep the
// windows of many mailboxes, with the events it left out. Immutable once made, but for who has
// reported the events left out; safe to use from any thread.
class OccurrenceWindow {
 public:
  // Throws StoreError when the texts exceed what a window may hold (4 GiB).
  explicit OccurrenceWindow(const std::vector<Occurrence>& occurrences,
                            std::vector<LeftOutEvent> left_out = {});

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  common::TDateTime start(std::size_t index) const { return items_[index].start; }
  common::TDateTime end(std::size_t index) const { return items_[index].end; }
  bool all_day(std::size_t index) const { return items_[index].all_day; }
  std::string_view subject(std::size_t index) const { return View(items_[index].subject); }
  std::string_view location(std::size_t index) const { return View(items_[index].location); }
  std::string_view text(std::size_t index) const { return View(items_[index].text); }
  std::string_view id(std::size_t index) const { return View(items_[index].id); }
  // The occurrence at index (< size()) as a copy of its own.
  Occurrence at(std::size_t index) const;
  std::vector<Occurrence> All() const;

  // The events left out of the window, by UID.
  const std::vector<LeftOutEvent>& left_out() const { return left_out_; }
  // True for the first caller only: whoever shows a shared window reports what it left out once.
  bool ClaimLeftOutReport() const { return !left_out_reported_.exchange(true); }

  // The memory the window holds.
  std::size_t bytes() const;

 private:
  struct Text {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct Item {
    common::TDateTime start = 0;
    common::TDateTime end = 0;
    Text subject, location, text, id;
    bool all_day = false;
  };
  std::string_view View(Text t) const { return std::string_view(texts_).substr(t.offset, t.size); }

  std::vector<Item> items_;
  std::string texts_;
  std::vector<LeftOutEvent> left_out_;
  mutable std::atomic<bool> left_out_reported_{false};
};

// Called during an import with the events stored so far and the file's number of events.
using ImportProgress = std::function<void(std::size_t done, std::size_t total)>;

struct ImportResult {
  std::size_t events = 0;    // VEVENT components stored (masters and overridden instances)
  std::size_t replaced = 0;  // UIDs that were there before and were replaced
  // The file's events that the service's window from today leaves out, expanded as a page would.
  std::vector<LeftOutEvent> left_out;
};

// The store's file in the machine folder.
inline constexpr const char* kInformationStoreFile = "store.db";

class InformationStore {
 public:
  // The path of the store's database file (store.db in the machine folder).
  static std::string DatabasePath();
  // Creates the database when missing; throws StoreError when it cannot be opened.
  static void Create();

  // Mailboxes. Add throws StoreError when the alias exists (in any case) or is empty.
  static Mailbox AddMailbox(std::string_view alias, std::string_view display_name,
                            std::string_view sid);
  // Removes the mailbox with its calendar; false when there is none.
  static bool RemoveMailbox(std::string_view alias);
  static std::optional<Mailbox> FindMailbox(std::string_view alias);
  static std::vector<Mailbox> Mailboxes();  // by alias
  // The mailbox a directory user gets at the first logon: the alias typed, owned by sid, marked
  // as from the directory. Returns the mailbox that another logon of the same owner made a moment
  // before; throws StoreError when the alias is another's.
  static Mailbox AddDirectoryMailbox(std::string_view alias, std::string_view sid);
  // Notes a logon to the mailbox, writing it when the last one noted is kMailboxUsePrecision old.
  static void NoteMailboxUse(std::string_view alias);

  // Imports an iCalendar text into the mailbox's calendar in one transaction: each UID of the file
  // replaces that UID's event with its overridden instances. file names the text in errors.
  // Throws ImportError (nothing imported) for a malformed text, StoreError for an unknown mailbox.
  // The text is read and its events expanded without the store's lock.
  static ImportResult ImportCalendar(std::string_view alias, std::string_view ics,
                                     const std::string& file, const ImportProgress& progress = {});
  // The mailbox's calendar as one VCALENDAR with the time zones its events use.
  static std::string ExportCalendar(std::string_view alias);

  // Every occurrence overlapping [from, to) (local OLE dates in the process's TZ): recurrences
  // expanded, EXDATEs removed, RDATEs added, overridden instances in place of their originals;
  // ascending by start, then end, then id. The occurrences are materialised into the vector once
  // per query, so the caller reaches item N in O(1) (the CDO collection keeps the vector).
  // Events whose expansion would cost more than a window may spend are left out (Window tells).
  static std::vector<Occurrence> Occurrences(std::string_view alias, common::TDateTime from,
                                             common::TDateTime to);
  // The same window shared, without a copy. The process keeps one window per mailbox, checked
  // against the window's days, the local time zone and that mailbox's change counter, within a
  // budget of memory (the least recently used go first): asking again for an unchanged window,
  // as every page of the service does, costs one lookup, and a change to one mailbox's calendar
  // costs only that mailbox's next window. A window is made by one page of its mailbox at a time
  // (another page of it waits for that window), and never waits for another mailbox's; its
  // expansion spends at most about kWindowExpansionTime (occurrences.h) in all.
  static std::shared_ptr<const OccurrenceWindow> Window(std::string_view alias,
                                                        common::TDateTime from,
                                                        common::TDateTime to);

  // Changes with every change of any calendar, so a caller may tell that a kept window is stale.
  static std::int64_t ChangeCounter();

  // Verifies the database file (SQLite's integrity check); the text of the first fault or "ok".
  static std::string Check();
};

}  // namespace orva::exchange
