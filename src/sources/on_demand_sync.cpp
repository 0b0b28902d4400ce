#include "sources/on_demand_sync.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "common/ascii_case.h"

namespace orva::sources {
namespace {

// A text in memory that is locked (never swapped out, never in a core dump) and wiped when freed.
class LockedText {
 public:
  explicit LockedText(std::string_view text)
      : size_(text.size()), data_(static_cast<char*>(sodium_malloc(text.size() + 1))) {
    if (!data_) throw std::bad_alloc();
    std::memcpy(data_, text.data(), text.size());
    data_[size_] = '\0';
  }
  ~LockedText() { sodium_free(data_); }  // wipes before it frees
  LockedText(const LockedText&) = delete;
  LockedText& operator=(const LockedText&) = delete;
  std::string_view view() const { return {data_, size_}; }

 private:
  std::size_t size_;
  char* data_;
};

}  // namespace

struct OnDemandSyncs::Job {
  Job(std::string alias, std::string_view user, std::string_view password)
      : alias(std::move(alias)), user(user), password(password) {}
  const std::string alias;
  std::optional<LockedText> user, password;  // until the sync ends; guarded by the owner's mutex
  bool done = false;
  std::optional<SyncOutcome> outcome;  // none: dropped, or it threw
  std::condition_variable ended;
};

OnDemandSyncs::OnDemandSyncs(std::size_t workers, Report report, WebLimits limits)
    : report_(std::move(report)), limits_(limits) {
  // Locked memory (sodium_malloc) needs the library set up; more calls do nothing.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

OnDemandSyncs::~OnDemandSyncs() {
  Stop();
  for (auto& worker : workers_) worker.join();
}

void OnDemandSyncs::Stop() {
  cancel_ = true;  // a sync in flight ends at its next transfer step
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& job : queue_) {
      job->user.reset();
      job->password.reset();
    }
    queue_.clear();
    for (auto& [mailbox, job] : jobs_) {
      job->done = true;
      job->ended.notify_all();
    }
  }
  queued_.notify_all();
}

std::optional<SyncOutcome> OnDemandSyncs::SyncAndWait(const std::string& alias,
                                                      std::string_view user,
                                                      std::string_view password,
                                                      std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (stopping_) return std::nullopt;
  std::string key = common::AsciiLowercase(alias);
  std::shared_ptr<Job> job;
  if (auto it = jobs_.find(key); it != jobs_.end()) {
    job = it->second;
  } else {
    job = std::make_shared<Job>(alias, user, password);
    jobs_.emplace(std::move(key), job);
    queue_.push_back(job);
    queued_.notify_one();
  }
  if (!job->ended.wait_for(lock, wait, [&] { return job->done; })) return std::nullopt;
  return job->outcome;
}

std::size_t OnDemandSyncs::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void OnDemandSyncs::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::optional<SyncOutcome> outcome;
    try {
      SyncOptions options;
      options.cancel = &cancel_;
      options.limits = limits_;
      options.user = job->user->view();
      options.password = job->password->view();
      outcome = SyncCalendarSource(job->alias, options);
    } catch (const std::exception&) {
      // The mailbox or its source went meanwhile: the page shows what the store holds.
    }
    if (outcome && outcome->ran && !outcome->cancelled && report_) {
      try {
        report_(job->alias, *outcome);
      } catch (const std::exception&) {
        // A report that fails (the event log, the trace) costs the sync nothing.
      }
    }
    lock.lock();
    job->user.reset();
    job->password.reset();
    job->outcome = std::move(outcome);
    job->done = true;
    job->ended.notify_all();
    jobs_.erase(common::AsciiLowercase(job->alias));
  }
}

}  // namespace orva::sources
