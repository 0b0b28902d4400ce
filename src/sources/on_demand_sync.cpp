#include "sources/on_demand_sync.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/ascii_case.h"
#include "sources/web_client.h"

namespace orva::sources {

struct OnDemandSyncs::Job {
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

  Job(std::string alias, std::string server, std::string_view user, std::string_view password)
      : alias(std::move(alias)), server(std::move(server)), user(user), password(password) {}
  const std::string alias;
  const std::string server;                  // OriginOf the source's URL
  std::optional<LockedText> user, password;  // until the sync ends; guarded by the owner's mutex
  bool done = false;
  std::optional<SyncOutcome> outcome;  // none: dropped, or it threw
  std::condition_variable ended;
};

OnDemandSyncs::OnDemandSyncs(std::size_t workers, std::size_t per_server, Report report,
                             WebLimits limits)
    : per_server_(std::max<std::size_t>(per_server, 1)),
      report_(std::move(report)),
      limits_(limits) {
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
                                                      const std::string& url, std::string_view user,
                                                      std::string_view password,
                                                      std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (stopping_) return std::nullopt;
  std::string key = common::AsciiLowercase(alias);
  std::shared_ptr<Job> job;
  if (auto it = jobs_.find(key); it != jobs_.end()) {
    job = it->second;
  } else {
    job = std::make_shared<Job>(alias, OriginOf(NormaliseSourceUrl(url)), user, password);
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

std::shared_ptr<OnDemandSyncs::Job> OnDemandSyncs::TakeJob() {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    std::size_t& running = running_[(*it)->server];
    if (running >= per_server_) continue;
    ++running;
    std::shared_ptr<Job> job = std::move(*it);
    queue_.erase(it);
    return job;
  }
  return nullptr;
}

void OnDemandSyncs::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    std::shared_ptr<Job> job;
    queued_.wait(lock, [&] { return stopping_ || (job = TakeJob()) != nullptr; });
    if (stopping_) {
      if (job && --running_[job->server] == 0) running_.erase(job->server);
      return;
    }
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
    // A cancelled sync recorded nothing: its pages were let go by the stop, or are let go now
    // with no outcome, as if the sync had been dropped.
    if (!job->done && !(outcome && outcome->cancelled)) job->outcome = std::move(outcome);
    job->done = true;
    job->ended.notify_all();
    jobs_.erase(common::AsciiLowercase(job->alias));
    if (--running_[job->server] == 0) running_.erase(job->server);
    // A job that waited for this server's room may go now.
    queued_.notify_all();
  }
}

}  // namespace orva::sources
