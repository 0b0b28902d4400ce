#include "logging/threaded_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "common/win32_error_text.h"
#include "itc_test_support.h"
#include "support/child_process.h"
#include "support/machine_folder.h"

namespace orva::logging {
namespace {

using itc::testing::PumpUntil;
using orva::testing::ReadTextFile;
using namespace std::chrono_literals;

class TThreadedFileWriterTest : public orva::testing::MachineTest {
 protected:
  std::string file_ = machine_.File("writer.log");
};

// Two processes append to one file at once (the test below): each writes its lines, longer
// than a page, one at a time with short pauses, so that batches of both meet. A writer that
// kept the file open between batches would write over the other's lines; one that wrote
// without the lock would, now and then, too.
constexpr const char* kSharedFileVariable = "ORVA_TEST_SHARED_WRITER_FILE";
constexpr int kProcessLines = 400;
constexpr std::size_t kProcessLineLength = 5000;

// Line i of a process: its letter, i, a blank, its letter again up to the length, LF.
std::string ProcessLine(char letter, int i) {
  std::string line = std::string(1, letter) + std::to_string(i) + " ";
  line.resize(kProcessLineLength - 1, letter);
  return line + "\n";
}

void WriteProcessLines(const std::string& file, char letter) {
  TThreadedFileWriter writer(file);
  for (int i = 0; i < kProcessLines; ++i) {
    writer.Write(ProcessLine(letter, i));
    if (i % 4 == 3) std::this_thread::sleep_for(1ms);
  }
}

// The other process of TwoProcessesWritingAtOnceNeverCutALine; it runs only from there.
TEST(TThreadedFileWriterOtherProcess, DISABLED_WritesItsLines) {
  const char* file = std::getenv(kSharedFileVariable);
  ASSERT_NE(file, nullptr);
  WriteProcessLines(file, 'c');
}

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
  EXPECT_EQ(ReadTextFile(file_), "first\r\nsecond\r\n");
  {
    TThreadedFileWriter writer(file_);
    writer.Write("third");
  }
  EXPECT_EQ(ReadTextFile(file_), "first\r\nsecond\r\nthird");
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
  ASSERT_TRUE(PumpUntil([&] { return ReadTextFile(file_) == "old\nkept\n"; }));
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
  std::string written = ReadTextFile(file_);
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
  std::istringstream lines(ReadTextFile(file_));
  std::vector<int> next(4, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = line[4] - '0';
    EXPECT_EQ(line, "one " + std::to_string(t) + " " + std::to_string(next[t]++));
    ++count;
  }
  EXPECT_EQ(count, 200);
  EXPECT_EQ(ReadTextFile(other).size(), 200u * 4);
}

// The file's order is the order of the Write calls: lines written one after another, by turns
// from several threads, stay in that order, and all of them are there once the writer is gone
// (the last ones while its worker still gathered them).
TEST_F(TThreadedFileWriterTest, LinesWrittenByTurnsFromManyThreadsStayInThatOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  {
    TThreadedFileWriter writer(file_);
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kLines; i += kThreads) {
          while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
          writer.Write(std::to_string(i) + "\n");
          turn.store(i + 1, std::memory_order_release);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(ReadTextFile(file_), expected);
}

// Each batch is written under the file's lock, so another process that appends meanwhile
// neither cuts a line of ours nor writes over one; each process's lines keep their order.
TEST_F(TThreadedFileWriterTest, TwoProcessesWritingAtOnceNeverCutALine) {
  setenv(kSharedFileVariable, file_.c_str(), 1);
  orva::testing::ChildProcess other(
      {std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=TThreadedFileWriterOtherProcess.DISABLED_WritesItsLines",
       "--gtest_also_run_disabled_tests"},
      machine_.File("other.out"));
  // Begins once the other process has written, so that the two overlap.
  ASSERT_TRUE(orva::testing::WaitUntil([&] { return ReadTextFile(file_).size() > 0; }, 30s))
      << orva::testing::ReadTextFile(other.output_file());
  WriteProcessLines(file_, 'p');
  ASSERT_TRUE(other.Wait(60s));
  ASSERT_EQ(other.exit_code(), 0) << orva::testing::ReadTextFile(other.output_file());

  std::istringstream lines(ReadTextFile(file_));
  std::map<char, int> next{{'p', 0}, {'c', 0}};
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(!line.empty() && next.count(line[0])) << line.substr(0, 40);
    const char letter = line[0];
    ASSERT_EQ(line + "\n", ProcessLine(letter, next[letter]++)) << line.substr(0, 40);
  }
  EXPECT_EQ(next['p'], kProcessLines);
  EXPECT_EQ(next['c'], kProcessLines);
}

}  // namespace
}  // namespace orva::logging
