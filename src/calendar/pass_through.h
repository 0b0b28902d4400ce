// Pass-through calendars: a mailbox whose source is read with its user's own name and password
// (which Orva keeps nowhere) is synced by its pages. A page serves the mirror while its last good
// sync is younger than CalendarMaxAge; an older one starts a sync with the credentials the page
// just proved and waits for it at most CalendarSyncWait (CalendarFirstSyncWait while the mailbox
// has no mirror yet), then serves what the mirror holds while the sync goes on. A first sync that
// takes longer gives a card saying the calendar is being loaded; a calendar server that refuses
// the credentials the directory accepted gives a card saying so. A sync that failed is not tried
// again before CalendarMaxAge has passed: a server that is down costs one page, not every page.
//
// Each failing mailbox is reported once per streak (events 130 and 132, 131 when it recovers).
// The mirrors of mailboxes nobody logged on to for CalendarKeepDays are dropped now and then.
//
// Thread-safe. Made by the service before it listens and freed after it stopped listening; pages
// of a process without one serve the mirror as it stands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "sources/on_demand_sync.h"

namespace orva::calendar {

// What a page shows in place of the calendar.
enum class TPassThroughCard { kNone, kLoading, kUnavailable, kRefused };

class TPassThrough {
 public:
  struct TSettings {
    std::chrono::seconds MaxAge{60};
    std::chrono::milliseconds SyncWait{2000};
    std::chrono::milliseconds FirstSyncWait{20000};
    std::int32_t KeepDays = 30;  // 0: mirrors are kept for good
    std::size_t Workers = 16;
    std::size_t PerServer = 4;  // syncs at once against one calendar server
    // How often unused mirrors are looked for, the first time this long after the start.
    std::chrono::seconds DropEvery{3600};
  };

  // The settings from config::Config.
  TPassThrough();
  explicit TPassThrough(const TSettings& Settings);
  ~TPassThrough();
  TPassThrough(const TPassThrough&) = delete;
  TPassThrough& operator=(const TPassThrough&) = delete;

  // Brings the mailbox's pass-through calendar up to date as far as the page may wait, with the
  // name the user logged on with and the password the logon proved; which card, if any, the
  // page shows in place of the calendar. Nothing for a mailbox without a pass-through source.
  TPassThroughCard Prepare(const std::string& Mailbox, const std::string& User,
                           const std::string& Password);

  // Ends every page's wait at once and cancels the syncs: the service stops.
  void Stop() { Syncs_.Stop(); }

  // Drops the mirrors unused for KeepDays now (the background does it every DropEvery).
  void DropUnusedMirrors();

 private:
  void Report(const std::string& Alias, const sources::SyncOutcome& Outcome);
  void RunJanitor();
  bool RefusedLately(const std::string& Mailbox);

  TSettings Settings_;
  std::mutex Mutex_;  // guards Refused_ and Stopping_
  // When the calendar server last refused each mailbox's credentials (by mailbox, lower-cased);
  // cleared by a good sync.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> Refused_;
  bool Stopping_ = false;
  std::condition_variable Wake_;
  sources::OnDemandSyncs Syncs_;  // after the members its reports use: stopped first
  std::thread Janitor_;
};

// The process's pass-through syncs; none outside the service.
extern std::unique_ptr<TPassThrough> PassThrough;

}  // namespace orva::calendar
