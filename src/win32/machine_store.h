// One SQLite store of the machine as a process holds it: the connection, what the process read of
// it (VersionedReads), and the lock that guards both. The connection is opened at first use and
// opened again after the machine folder changed (SetMachineFolder), with what was kept for the
// old folder forgotten. A store whose file may change under it (the event log's, replaced or made
// writable by an administrator) also says whether its open connection is still current; a stale
// one is opened again with what was kept left as it is, since it still belongs to this folder.
// With runs a call of the store's: the lock, the connection, and around both the store's guard,
// which turns what the call raised into what the store's callers expect (a Win32 code, a
// Win32Failure, an exception type of its own).
//
// Thread-safe: With, Following and Locked take the lock; Db, FollowMachineFolder, KeptReads,
// ForgetReads and generation are for their bodies, with the lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "win32/machine.h"
#include "win32/sqlite_store.h"

namespace orva::win32 {

// What a store that keeps no reads keeps.
struct NoReads {
  void Clear() {}
};

// Whether opening a store may create its file, or must refuse when the file is missing.
enum class WhenMissing { kCreate, kRefuse };

// A guard for a store whose calls give a Win32 code: ERROR_SUCCESS, or what the call raised.
struct CapturedWin32Errors {
  StoreErrorCodes codes;
  template <typename Body>
  DWORD operator()(Body&& body) const {
    return CaptureWin32Error(codes, std::forward<Body>(body));
  }
};

// A guard for a store whose calls give a result: what the call raised is thrown on as a
// Win32Failure with its code.
struct ThrownWin32Failures {
  StoreErrorCodes codes;
  template <typename Body>
  decltype(auto) operator()(Body&& body) const {
    return WithWin32Failures(codes, std::forward<Body>(body));
  }
};

// A guard for a store whose callers translate what a call raised themselves, each kind of caller
// its own way (the event log's Win32 calls into a code, its viewer's reads into EventLogError).
struct TranslatedByCallers {
  template <typename Body>
  decltype(auto) operator()(Body&& body) const {
    return std::forward<Body>(body)();
  }
};

template <typename Guard, typename Reads = NoReads, typename Mutex = std::mutex>
class MachineStore {
 public:
  // Opens the store's file in the current machine folder; throws what the guard translates.
  using Opener = std::function<std::unique_ptr<SqliteStore>(WhenMissing)>;
  // Forgets what the store's owner kept beside the connection for the folder left (handles,
  // caches); runs when the process first follows a machine folder, and after each change of it.
  using Forgetter = std::function<void()>;
  // Whether the open connection still stands for the store's file; a stale one is opened again
  // (the forgetter does not run). Without one, a connection stays current within its folder.
  using StillCurrent = std::function<bool(SqliteStore&)>;

  explicit MachineStore(Opener open, Forgetter forget = {}, Guard guard = {},
                        StillCurrent still_current = {})
      : open_(std::move(open)),
        forget_(std::move(forget)),
        guard_(std::move(guard)),
        still_current_(std::move(still_current)) {}
  MachineStore(const MachineStore&) = delete;
  MachineStore& operator=(const MachineStore&) = delete;

  // Runs body(SqliteStore&) under the lock, with the store opened, through the guard; gives what
  // the guard gives.
  template <typename Body>
  decltype(auto) With(Body&& body) {
    return With(WhenMissing::kCreate, std::forward<Body>(body));
  }
  template <typename Body>
  decltype(auto) With(WhenMissing missing, Body&& body) {
    std::lock_guard lock(mutex_);
    return guard_([&]() -> decltype(auto) { return std::forward<Body>(body)(Db(missing)); });
  }

  // Runs body() under the lock, through the guard, with the machine folder followed but nothing
  // opened: for calls on what the owner keeps beside the connection (handles).
  template <typename Body>
  decltype(auto) Following(Body&& body) {
    std::lock_guard lock(mutex_);
    return guard_([&]() -> decltype(auto) {
      FollowMachineFolder();
      return std::forward<Body>(body)();
    });
  }

  // Runs body() under the lock alone: nothing is opened, nothing guarded.
  template <typename Body>
  decltype(auto) Locked(Body&& body) {
    std::lock_guard lock(mutex_);
    return std::forward<Body>(body)();
  }

  // The lock, for a caller that holds it across several calls (a recursive Mutex).
  Mutex& mutex() { return mutex_; }

  // The connection, opened (or opened again, after the machine folder changed or when it went
  // stale) when needed.
  SqliteStore& Db(WhenMissing missing = WhenMissing::kCreate) {
    FollowMachineFolder();
    if (db_ && (!still_current_ || still_current_(*db_))) return *db_;
    db_.reset();
    reads_.Clear();  // what was read came from the file left
    db_ = open_(missing);
    return *db_;
  }

  // After the machine folder changed: the connection closed, what was kept forgotten.
  void FollowMachineFolder() {
    std::uint64_t generation = MachineGeneration();
    if (generation == generation_) return;
    db_.reset();
    reads_.Clear();
    if (forget_) forget_();
    generation_ = generation;
  }

  // The reads to use and fill in this call, or nullptr when nothing may be kept. Only for reads
  // outside a write transaction: a change not yet committed must never be kept.
  Reads* KeptReads() { return reads_.Begin((db_ ? *db_ : Db()).DataVersion()); }
  // Before a change: this process sees its own change at once, and one rolled back never stays.
  void ForgetReads() { reads_.Clear(); }

  // The machine folder's generation the connection was opened for.
  std::uint64_t generation() const { return generation_; }

 private:
  Mutex mutex_;  // guards everything below
  Opener open_;
  Forgetter forget_;
  Guard guard_;
  StillCurrent still_current_;
  std::unique_ptr<SqliteStore> db_;
  std::uint64_t generation_ = 0;
  VersionedReads<Reads> reads_;
};

}  // namespace orva::win32
