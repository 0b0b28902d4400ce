#include "itc/single_write_multi_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "win32/sync.h"

namespace orva::itc {
namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is not blocked to get through; a blocked one stays blocked.
constexpr auto kSettle = 100ms;

TEST(TSingleWriteMultiReadTest, ReadersShareTheLockAndTheLastOneReleasesIt) {
  TSingleWriteMultiRead lock;
  std::atomic<int> inside{0};
  win32::HANDLE leave = win32::CreateEvent(nullptr, win32::TRUE, win32::FALSE, nullptr);
  std::thread first([&] {
    lock.BeginRead();
    ++inside;
    win32::WaitForSingleObject(leave, win32::INFINITE);
  });
  std::thread second([&] {
    lock.BeginRead();
    ++inside;
    win32::WaitForSingleObject(leave, win32::INFINITE);
  });
  while (inside.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lock.ReaderCount(), 2);
  win32::SetEvent(leave);
  first.join();
  second.join();

  // Both leave from a third thread: the semaphore the first reader took is released by another.
  lock.EndRead();
  EXPECT_EQ(lock.ReaderCount(), 1);
  lock.EndRead();
  EXPECT_EQ(lock.ReaderCount(), 0);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    lock.BeginWrite();
    written = true;
    lock.EndWrite();
  });
  writer.join();
  EXPECT_TRUE(written);
  win32::CloseHandle(leave);
}

TEST(TSingleWriteMultiReadTest, AWriterWaitsForTheReadersAndGoesBeforeLaterReaders) {
  TSingleWriteMultiRead lock;
  lock.BeginRead();
  lock.BeginRead();  // two readers inside (the same thread stands in for two)
  std::atomic<bool> writing{false}, late_reader_in{false};
  std::thread writer([&] {
    lock.BeginWrite();
    writing = true;
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(late_reader_in.load());  // the late reader waits behind the writer
    writing = false;
    lock.EndWrite();
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(writing.load());
  std::thread late_reader([&] {
    lock.BeginRead();
    late_reader_in = true;
    EXPECT_FALSE(writing.load());
    lock.EndRead();
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(late_reader_in.load());
  lock.EndRead();
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(writing.load());  // one reader is still inside
  lock.EndRead();
  writer.join();
  late_reader.join();
  EXPECT_TRUE(late_reader_in);
}

TEST(TSingleWriteMultiReadTest, ManyReadersAndWritersNeverOverlap) {
  TSingleWriteMultiRead lock;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((t + i) % 5 == 0) {
          lock.BeginWrite();
          if (++writers != 1 || readers.load() != 0) overlap = true;
          --writers;
          lock.EndWrite();
        } else {
          lock.BeginRead();
          ++readers;
          if (writers.load() != 0) overlap = true;
          --readers;
          lock.EndRead();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(lock.ReaderCount(), 0);
}

}  // namespace
}  // namespace orva::itc
