// Counters published in the machine folder: what the publisher counts from many threads, and
// the texts it sets, are what a reader finds in the file; an earlier run's file is told from a
// live one; a file that is no counter file is refused.
#include "win32/counter_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/machine_folder.h"
#include "win32/process_info.h"

namespace orva::win32 {
namespace {

using ::testing::HasSubstr;

// The tests pass an entry's index in this array to Add and Set but read it back by its full text,
// labels included, so reordering the entries changes which counter an index means.
constexpr std::string_view kCounters[] = {"requests_total{view=\"a\"}",
                                          "requests_total{view=\"b\"}", "failing"};
constexpr std::string_view kTexts[] = {"listen", "log"};

class CounterFileTest : public orva::testing::MachineTest {};

TEST_F(CounterFileTest, WhatThePublisherCountsAndSetsIsWhatAReaderFinds) {
  auto local = CounterFile::InMemory(kCounters, kTexts);
  local->Add(0, 5);  // counted before the file exists
  local->SetText(0, "before");
  // Counter 0 already holds 5 and "listen" already holds "before"; the reader finds them below
  // because publishing carries over what was set in memory.
  auto published = CounterFile::Publish("services/orva.counters", *local);

  constexpr int kThreads = 8, kEach = 10000;
  std::vector<std::thread> threads;
  // Eight threads add to one counter without a lock of their own. A single lost update would leave
  // the sum below the 80000 expected further down.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) published->Add(1);
    });
  for (auto& t : threads) t.join();
  published->Set(2, 1);
  published->SetText(1, "/var/log/orva/orva.log");
  published->Add(99);  // out of range: ignored

  auto read = ReadCounterFile("services/orva.counters");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, getpid());
  // A pid can be given to a later process, so the start time is needed as well to tell this
  // process from another with the same number.
  EXPECT_EQ(read->started, ProcessStartTime(getpid()));
  EXPECT_TRUE(read->Live());
  EXPECT_EQ(read->Counter("requests_total{view=\"a\"}"), 5u);
  EXPECT_EQ(read->Counter("requests_total{view=\"b\"}"), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(read->Counter("failing"), 1u);
  EXPECT_EQ(read->Counter("nothing"), std::nullopt);
  EXPECT_EQ(read->Text("listen"), "before");
  EXPECT_EQ(read->Text("log"), "/var/log/orva/orva.log");

  struct stat st {};
  ASSERT_EQ(::stat(machine_.File("services").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 for the folder, 0600 for
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(machine_.File("services/orva.counters").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CounterFileTest, ATextBeingChangedIsReadWholeOldOrWholeNew) {
  auto published = CounterFile::Publish("orva.counters", *CounterFile::InMemory(kCounters, kTexts));
  // The texts differ in letter and in length, so the bytes of one read with the length of the
  // other would match neither.
  const std::string a(kMaxCounterText, 'a'), b(kMaxCounterText / 2, 'b');
  published->SetText(1, a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) published->SetText(1, i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  // Ten reads are made even when the writer finishes first.
  while (!done || reads < 10) {
    std::string text = ReadCounterFile("orva.counters")->Text("log").value_or("");
    ASSERT_TRUE(text == a || text == b)
        << text.size() << " bytes, " << text.substr(0, 8) << "..." << text.substr(text.size() - 8);
    ++reads;
  }
  writer.join();
}

TEST_F(CounterFileTest, AFileOfAProcessThatEndedIsNotLive) {
  auto local = CounterFile::InMemory(kCounters, kTexts);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto published = CounterFile::Publish("orva.counters", *local);
    published->Add(0, 7);
    // _exit runs no destructors and none of the fixture's teardown, so the child leaves the file
    // as it stands for the parent to read.
    _exit(0);
  }
  int status = 0;
  // Until it is waited for, an ended child stays a zombie whose pid still exists, so it is reaped
  // before Live() is asked.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto read = ReadCounterFile("orva.counters");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, child);
  EXPECT_EQ(read->Counter("requests_total{view=\"a\"}"), 7u);
  EXPECT_FALSE(read->Live());
}

TEST_F(CounterFileTest, NoFileIsNoneAndAForeignOneIsRefused) {
  EXPECT_EQ(ReadCounterFile("orva.counters"), std::nullopt);
  for (const std::string& content : {std::string("ORVA"), std::string(4096, 'x')}) {
    // The stream is a temporary: it is closed at the end of this statement, so the content is in
    // the file before the read.
    std::ofstream(machine_.File("orva.counters"), std::ios::trunc) << content;
    try {
      ReadCounterFile("orva.counters");
      FAIL() << "read a foreign file";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(machine_.File("orva.counters") + ": it is no counter file"));
    }
  }
}

TEST_F(CounterFileTest, ALongTextIsCutAndANewPublishingReplacesTheFile) {
  auto local = CounterFile::InMemory(kCounters, kTexts);
  local->SetText(0, std::string(2000, 'a'));
  auto first = CounterFile::Publish("orva.counters", *local);
  EXPECT_EQ(ReadCounterFile("orva.counters")->Text("listen"), std::string(kMaxCounterText, 'a'));
  first->Add(0);
  // This publishing starts from fresh counters, so the reader gets 0 although the first one had
  // counted 1 by now.
  auto second = CounterFile::Publish("orva.counters", *CounterFile::InMemory(kCounters, kTexts));
  first->Add(0);  // the old mapping stays valid, unseen
  EXPECT_EQ(ReadCounterFile("orva.counters")->Counter("requests_total{view=\"a\"}"), 0u);
  EXPECT_FALSE(std::filesystem::exists(machine_.File("orva.counters.new")));
}

}  // namespace
}  // namespace orva::win32
