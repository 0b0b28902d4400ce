#include "win32/eventlog_syslog.h"

#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <set>

#include "win32/event_message_file.h"
#include "win32/eventlog.h"

namespace orva::win32::eventlog_detail {
namespace {

constexpr const char* kSyslogSocket = "/dev/log";  // where glibc's syslog sends
constexpr int kSyslogFacility = LOG_DAEMON;
constexpr std::size_t kMaxQueuedEvents = 1000;
constexpr auto kDrainTimeAtExit = std::chrono::seconds(2);

struct TypePriority {
  WORD type;
  int priority;
};
// Every other type is LOG_INFO.
constexpr TypePriority kTypePriorities[] = {
    {EVENTLOG_ERROR_TYPE, LOG_ERR},
    {EVENTLOG_WARNING_TYPE, LOG_WARNING},
};

std::atomic<SyslogWriter> g_writer{nullptr};

// One line for syslog: line breaks become blanks, trailing ones go.
std::string OneLine(const std::string& text) {
  std::string line;
  bool pending_blank = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      pending_blank = true;
      continue;
    }
    if (pending_blank && !line.empty()) line += ' ';
    pending_blank = false;
    line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The queue of events for syslog and the detached thread that empties it.
class SyslogSender {
 public:
  static SyslogSender& Instance() {
    // Never destroyed: the detached sender thread may still use it while the process exits.
    static SyslogSender* const sender = new SyslogSender;
    return *sender;
  }

  void Post(SyslogEvent event) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueuedEvents || !StartLocked()) return;
    queue_.push_back(std::move(event));
    wake_.notify_one();
  }

 private:
  SyslogSender() {
    // A forked child has no sender thread, and the lock must not be held across the fork.
    pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                   [] {
                     SyslogSender& self = Instance();
                     self.started_ = false;
                     self.sending_ = false;
                     self.queue_.clear();
                     self.mutex_.unlock();
                   });
  }

  bool StartLocked() {
    if (started_) return true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, &SyslogSender::ThreadMain, this);
    pthread_attr_destroy(&attributes);
    if (rc != 0) return false;  // no thread, no syslog copy; the log itself has the event
    started_ = true;
    if (!exit_hook_) {
      exit_hook_ = true;
      std::atexit([] { Instance().DrainAtExit(); });
    }
    return true;
  }

  // The last events of an ending process (a service's "stopped") are worth a short wait.
  void DrainAtExit() {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, kDrainTimeAtExit, [this] { return queue_.empty() && !sending_; });
  }

  static void* ThreadMain(void* self) {
    static_cast<SyslogSender*>(self)->Run();
    return nullptr;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      SyslogEvent event = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
      lock.unlock();
      Send(event);
      lock.lock();
      sending_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  void Send(const SyslogEvent& event) {
    try {
      std::string text = SyslogText(event);
      int priority = kSyslogFacility | SyslogPriority(event.type);
      if (SyslogWriter writer = g_writer.load()) {
        writer(priority, event.source, text);
        return;
      }
      // openlog keeps the pointer, so each ident lives as long as the process.
      const std::string& ident = *idents_.insert(event.source).first;
      if (&ident != current_ident_) {
        openlog(ident.c_str(), LOG_PID, kSyslogFacility);
        current_ident_ = &ident;
      }
      syslog(priority, "%s", text.c_str());
    } catch (const std::exception&) {
      // Out of memory for one syslog line: the event is in the log; the thread must go on.
    }
  }

  std::mutex mutex_;              // guards queue_, started_, sending_ and exit_hook_
  std::condition_variable wake_;  // an event was queued
  std::condition_variable idle_;  // the queue ran empty
  std::deque<SyslogEvent> queue_;
  bool started_ = false;
  bool sending_ = false;
  bool exit_hook_ = false;
  // The sender thread's own.
  std::set<std::string> idents_;
  const std::string* current_ident_ = nullptr;
};

}  // namespace

bool SyslogAvailable() {
  if (g_writer.load()) return true;
  struct stat st {};
  return stat(kSyslogSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

void SetSyslogWriter(SyslogWriter writer) { g_writer.store(writer); }

void SendToSyslog(SyslogEvent event) { SyslogSender::Instance().Post(std::move(event)); }

std::string SyslogText(const SyslogEvent& event) {
  if (event.message_files) {
    EventMessage message =
        FormatFromMessageFiles(*event.message_files, event.event_id, event.strings);
    if (message.status == EventMessageStatus::kFormatted) return OneLine(message.text);
  }
  std::string text = event.source + ": event id " + std::to_string(event.event_id);
  const char* separator = ": ";
  for (const auto& s : event.strings) {
    text += separator;
    text += '"' + s + '"';
    separator = ", ";
  }
  return text;
}

int SyslogPriority(WORD type) {
  for (const auto& entry : kTypePriorities) {
    if (entry.type == type) return entry.priority;
  }
  return LOG_INFO;
}

}  // namespace orva::win32::eventlog_detail
