#include "logging/threaded_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/win32_error_text.h"
#include "itc_test_support.h"
#include "support/machine_folder.h"

namespace orva::logging {
namespace {

using itc::testing::PumpUntil;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class TThreadedFileWriterTest : public orva::testing::MachineTest {
 protected:
  std::string file_ = machine_.File("writer.log");
};

TEST(UniqueNameTest, IsThirtyTwoUpperCaseHexDigitsBehindTheOptionalPrefix) {
  std::string plain = UniqueName("");
  EXPECT_TRUE(std::regex_match(plain, std::regex("[0-9A-F]{32}"))) << plain;
  EXPECT_TRUE(std::regex_match(UniqueName("Trace"), std::regex("Trace_[0-9A-F]{32}")));
  EXPECT_NE(UniqueName(""), UniqueName(""));
}

TEST_F(TThreadedFileWriterTest, CreatesTheFileWithTheFirstTextAndAppendsTheRest) {
  {
    TThreadedFileWriter writer(file_);
    writer.Write("");
    writer.Write("first\r\n");
    writer.Write("second\r\n");
  }  // destruction writes what is queued before the worker ends
  EXPECT_EQ(ReadAll(file_), "first\r\nsecond\r\n");
  {
    TThreadedFileWriter writer(file_);
    writer.Write("third");
  }
  EXPECT_EQ(ReadAll(file_), "first\r\nsecond\r\nthird");
}

TEST_F(TThreadedFileWriterTest, AnEmptyTextWritesNothing) {
  {
    TThreadedFileWriter writer(file_);
    writer.Write("");
  }
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(TThreadedFileWriterTest, ALockedFileDropsTheTextReportsItAndTheNextTextGetsThrough) {
  { std::ofstream(file_) << "old\n"; }
  int holder = ::open(file_.c_str(), O_RDWR);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  TThreadedFileWriter writer(file_);
  std::vector<std::pair<std::string, std::string>> reports;
  writer.OnError = [&](TThreadedFileWriter* sender, const std::string& message,
                       const std::string& class_name) {
    EXPECT_EQ(sender, &writer);
    reports.emplace_back(message, class_name);
  };
  writer.Write("lost\n");
  ASSERT_TRUE(PumpUntil([&] { return !reports.empty(); }, 15s));
  EXPECT_EQ(reports[0].first, "Cannot open trace file \"" + file_ + "\". LastError: 32 (" +
                                  common::Win32ErrorText(32) + ")");
  EXPECT_EQ(reports[0].second, "Exception");

  ::close(holder);
  writer.Write("kept\n");
  ASSERT_TRUE(PumpUntil([&] { return ReadAll(file_) == "old\nkept\n"; }));
}

// A message queue refuses its 10,001st message; texts that wait for a busy worker are not
// messages, so no Write fails and none is lost, however many wait. The worker is held in its
// retries at a locked file while more texts than that arrive from several threads.
TEST_F(TThreadedFileWriterTest, TextsBeyondAFullMessageQueueWaitAndAreAllWritten) {
  { std::ofstream(file_) << ""; }
  int holder = ::open(file_.c_str(), O_RDWR);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 4000;
  {
    TThreadedFileWriter writer(file_);
    writer.Write("first\n");
    std::this_thread::sleep_for(100ms);  // the worker now retries the locked file
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          try {
            writer.Write("line\n");
          } catch (const std::exception&) {
            ++failed;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
    ::close(holder);  // within the worker's 5 s of retries: nothing is lost
  }
  std::string written = ReadAll(file_);
  EXPECT_EQ(written.rfind("first\n", 0), 0u);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1 + kThreads * kPerThread);
}

TEST_F(TThreadedFileWriterTest, AMissingFolderIsReportedEveryTime) {
  TThreadedFileWriter writer(machine_.File("missing/file.log"));
  int reports = 0;
  writer.OnError = [&](TThreadedFileWriter*, const std::string& message, const std::string&) {
    EXPECT_NE(message.find("LastError: 3 ("), std::string::npos) << message;
    ++reports;
  };
  writer.Write("a");
  writer.Write("b");
  EXPECT_TRUE(PumpUntil([&] { return reports == 2; }, 20s));  // each text tries for 5 s
}

TEST_F(TThreadedFileWriterTest, TwoWritersKeepTheirTextsApartAndWholeFromManyThreads) {
  std::string other = machine_.File("other.log");
  {
    TThreadedFileWriter one(file_), two(other);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          one.Write("one " + std::to_string(t) + " " + std::to_string(i) + "\n");
          two.Write("two\n");
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  std::istringstream lines(ReadAll(file_));
  std::vector<int> next(4, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = line[4] - '0';
    EXPECT_EQ(line, "one " + std::to_string(t) + " " + std::to_string(next[t]++));
    ++count;
  }
  EXPECT_EQ(count, 200);
  EXPECT_EQ(ReadAll(other).size(), 200u * 4);
}

}  // namespace
}  // namespace orva::logging
