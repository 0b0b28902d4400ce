#include "itc/tarr_itc_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "itc_test_support.h"

namespace orva::itc {
namespace {

using namespace std::chrono_literals;
using testing::PumpUntil;

// A worker that records its messages under a lock, as other threads read them.
class RecordingWorker : public TTarrItcThread {
 public:
  explicit RecordingWorker(const std::string& name, bool suspended = true)
      : TTarrItcThread(name, suspended) {}
  ~RecordingWorker() override { StopWorker(); }

  std::vector<std::string> Texts() {
    std::lock_guard guard(mutex_);
    return texts_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard guard(mutex_);
    return errors_;
  }
  std::atomic<int> delay_ms{0};
  std::atomic<bool> finished{false};

 protected:
  void DoMessage(const std::string&, const void* data, std::uint32_t size) override {
    std::string text(static_cast<const char*>(data), size);
    if (text == "raise") throw rtl::Exception("handler failed");
    if (int delay = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard guard(mutex_);
    texts_.push_back(text);
  }
  void DoFinish() override { finished = true; }
  void HandleException(const std::exception& e) override {
    std::lock_guard guard(mutex_);
    errors_.push_back(e.what());
  }

 private:
  std::mutex mutex_;  // guards texts_ and errors_
  std::vector<std::string> texts_;
  std::vector<std::string> errors_;
};

TEST(TTarrItcThreadTest, StartsConnectedHandlesInOrderAndStopsAfterWhatCameBefore) {
  RecordingWorker worker("Worker");
  ASSERT_TRUE(worker.StartAndWait());
  EXPECT_TRUE(worker.StartAndWait());  // running already: at once
  for (const char* text : {"a", "raise", "b", "c"})
    worker.SendToSelf(text, static_cast<std::uint32_t>(strlen(text)));
  worker.Terminate();
  ASSERT_TRUE(worker.WaitForEnd(10000));
  EXPECT_EQ(worker.Texts(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(worker.Errors(), std::vector<std::string>{"handler failed"});  // the loop went on
  EXPECT_TRUE(worker.finished);
  EXPECT_FALSE(worker.Endpoint()->Connected());
}

TEST(TTarrItcThreadTest, AWorkerWhoseNameIsTakenReportsAndEndsWithoutKeepingTheStarterWaiting) {
  TTarrItc taken("taken");
  taken.Connect();
  RecordingWorker worker("TAKEN");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker.StartAndWait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_TRUE(worker.WaitForEnd(10000));
  EXPECT_EQ(worker.Errors(), std::vector<std::string>{
                                 "Tarr ITC Error: Could not register myself to the dictionary"});
}

TEST(TTarrItcThreadTest, AStarterThatGaveUpIsNotSignalledThroughAFreedEvent) {
  RecordingWorker worker("Slow");
  worker.OnGetName = [](TTarrItcThread*, std::string&) { std::this_thread::sleep_for(5500ms); };
  EXPECT_FALSE(worker.StartAndWait());
  worker.Terminate();
  ASSERT_TRUE(worker.WaitForEnd(20000));  // it connected late and signalled nothing that was freed
}

TEST(TTarrItcThreadTest, DestroyingAStuckWorkerGivesItUpAndDropsItsQueue) {
  auto worker = std::make_unique<RecordingWorker>("Stuck");
  ASSERT_TRUE(worker->StartAndWait());
  worker->delay_ms = 6000;
  worker->SendToSelf("first", 5);
  std::this_thread::sleep_for(200ms);  // the worker is inside the first message now
  for (int i = 0; i < 5; ++i) worker->SendToSelf("queued", 6);
  auto start = std::chrono::steady_clock::now();
  worker.reset();  // 5000 ms for the end, then given up once the first message is done
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  // The queued records are freed by the abandoned thread (LeakSanitizer checks at exit).
  std::this_thread::sleep_for(300ms);
}

TEST(TTarrItcThreadTest, AWorkerCreatedRunningNeedsNoStart) {
  // Created running, so no derived class and no handler: nothing may change under its feet.
  TTarrItcThread worker("Running", false);
  EXPECT_TRUE(worker.StartAndWait());
  ASSERT_TRUE(PumpUntil([&] { return worker.Endpoint()->Connected(); }));
}

TEST(TTarrItcThreadTest, ManyThreadsSendToOneWorker) {
  RecordingWorker worker("Busy");
  ASSERT_TRUE(worker.StartAndWait());
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        worker.SendToSelf(text.data(), static_cast<std::uint32_t>(text.size()));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(PumpUntil([&] { return worker.Texts().size() == 800; }));
  // Each sender's texts arrive in its own order.
  std::vector<int> next(8, 0);
  for (const auto& text : worker.Texts()) {
    int t = text[0] - '0';
    EXPECT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace orva::itc
