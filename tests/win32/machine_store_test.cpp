// The one skeleton of the machine's stores: the connection follows the machine folder, with what
// was kept for the old folder forgotten; the store's guard turns what a call raised (opening
// included) into its own result; and calls from many threads take their turns.
#include "win32/machine_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store_test_table.h"
#include "support/machine_folder.h"
#include "win32/machine.h"

namespace orva::win32 {
namespace {

using orva::testing::MachineTest;

struct CountedReads {
  std::optional<std::string> value;
  void Clear() { value.reset(); }
};

std::unique_ptr<SqliteStore> OpenTest(WhenMissing missing) {
  if (missing == WhenMissing::kRefuse) throw Win32Failure(ERROR_FILE_NOT_FOUND);
  return std::make_unique<SqliteStore>(MachineFile("test.db"), kTestTableSchema);
}

using TestStore = MachineStore<CapturedWin32Errors, CountedReads>;

std::string ReadValue(SqliteStore& db) {
  auto& s = db.Prepare("SELECT v FROM t");
  StatementScope scope(s);
  return s.Step() ? s.Text(0) : "";
}

TEST_F(MachineTest, StoreFollowsTheMachineFolderAndForgetsWhatItKept) {
  int forgotten = 0;
  TestStore store(
      OpenTest, [&] { ++forgotten; }, CapturedWin32Errors{kTestErrorCodes});
  std::string first_path, kept;
  ASSERT_EQ(store.With([&](SqliteStore& db) {
    db.Exec("INSERT INTO t(v) VALUES ('first')");
    first_path = db.path();
    // Kept in a read outside any change, as a store's call keeps it.
    CountedReads* reads = store.KeptReads();
    ASSERT_NE(reads, nullptr);
    reads->value = ReadValue(db);
  }),
            ERROR_SUCCESS);
  EXPECT_EQ(forgotten, 1);  // the first opening forgets nothing real, but runs the same way

  orva::testing::MachineFolder other;  // the process's machine folder from now on
  ASSERT_EQ(store.With([&](SqliteStore& db) {
    EXPECT_NE(db.path(), first_path);
    EXPECT_EQ(ReadValue(db), "");  // the other folder's file, not the first one's
    CountedReads* reads = store.KeptReads();
    ASSERT_NE(reads, nullptr);
    kept = reads->value.value_or("(nothing)");
  }),
            ERROR_SUCCESS);
  EXPECT_EQ(kept, "(nothing)");
  EXPECT_EQ(forgotten, 2);

  // The same folder again: the connection stays, nothing is forgotten.
  ASSERT_EQ(store.With([](SqliteStore&) {}), ERROR_SUCCESS);
  EXPECT_EQ(forgotten, 2);
}

TEST_F(MachineTest, AStaleConnectionIsOpenedAgainWithWhatWasKeptLeftAsItIs) {
  int opened = 0, forgotten = 0, handles = 0;
  bool stale = false;
  TestStore store(
      [&](WhenMissing missing) {
        ++opened;
        return OpenTest(missing);
      },
      [&] {
        ++forgotten;
        handles = 0;
      },
      CapturedWin32Errors{kTestErrorCodes}, [&](SqliteStore&) { return !stale; });
  // A handle taken before the store's file is first opened, as an event source is registered
  // before its first event.
  ASSERT_EQ(store.Following([&] { ++handles; }), ERROR_SUCCESS);
  ASSERT_EQ(store.With([&](SqliteStore& db) {
    db.Exec("INSERT INTO t(v) VALUES ('kept')");
    CountedReads* reads = store.KeptReads();
    ASSERT_NE(reads, nullptr);
    reads->value = ReadValue(db);
  }),
            ERROR_SUCCESS);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(handles, 1) << "the first opening in a folder keeps what was taken in it";

  stale = true;  // the file was replaced under the connection
  std::optional<std::string> read_before;
  ASSERT_EQ(store.With([&](SqliteStore&) {
    CountedReads* reads = store.KeptReads();
    ASSERT_NE(reads, nullptr);
    read_before = reads->value;
  }),
            ERROR_SUCCESS);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(read_before, std::nullopt) << "what was read came from the file left";
  EXPECT_EQ(handles, 1) << "a stale connection belongs to the same folder: nothing forgotten";
  EXPECT_EQ(forgotten, 1);

  stale = false;
  ASSERT_EQ(store.With([](SqliteStore&) {}), ERROR_SUCCESS);
  EXPECT_EQ(opened, 2) << "a current connection stays";

  orva::testing::MachineFolder other;  // only a change of folder forgets
  ASSERT_EQ(store.Following([] {}), ERROR_SUCCESS);
  EXPECT_EQ(handles, 0);
  EXPECT_EQ(forgotten, 2);
  EXPECT_EQ(opened, 2) << "following the folder opens nothing";
}

TEST_F(MachineTest, StoreGuardTranslatesWhatACallRaised) {
  struct Case {
    const char* why;
    std::function<void()> raise;
    DWORD expected;
  };
  const Case cases[] = {
      {"a refusal of the store's own keeps its code",
       [] { throw Win32Failure(ERROR_INVALID_HANDLE); }, ERROR_INVALID_HANDLE},
      {"a damaged file is the store's own corrupt code",
       [] { throw SqliteError(SQLITE_CORRUPT, "damaged"); }, kTestErrorCodes.corrupt},
      {"a time-out is busy in every store", [] { throw SqliteError(SQLITE_BUSY, "busy"); },
       ERROR_BUSY},
  };
  TestStore store(OpenTest, {}, CapturedWin32Errors{kTestErrorCodes});
  for (const Case& c : cases) {
    EXPECT_EQ(store.With([&](SqliteStore&) { c.raise(); }), c.expected) << c.why;
  }

  // Opening runs inside the guard too, and a store that may not create its file says so.
  EXPECT_EQ(store.With(WhenMissing::kRefuse, [](SqliteStore&) {}), ERROR_SUCCESS)
      << "an open connection is not opened again";
  TestStore unopened(OpenTest, {}, CapturedWin32Errors{kTestErrorCodes});
  EXPECT_EQ(unopened.With(WhenMissing::kRefuse, [](SqliteStore&) {}), ERROR_FILE_NOT_FOUND);

  // A guard of a store's own: its exception type, with the result the body gives.
  struct Refused {
    DWORD code;
  };
  auto as_refused = [](auto&& body) {
    try {
      return body();
    } catch (const SqliteError& e) {
      throw Refused{Win32ErrorFromSqlite(e, kTestErrorCodes)};
    }
  };
  MachineStore<decltype(as_refused)> own(OpenTest, {}, as_refused);
  EXPECT_EQ(own.With([](SqliteStore&) { return 42; }), 42);
  try {
    own.With([](SqliteStore& db) -> int {
      db.Exec("SELECT * FROM no_such_table");
      return 0;
    });
    ADD_FAILURE() << "a failed statement must raise the store's own exception";
  } catch (const Refused& r) {
    EXPECT_EQ(r.code, kTestErrorCodes.otherwise);
  }
}

TEST_F(MachineTest, StoreCallsFromManyThreadsTakeTurns) {
  TestStore store(OpenTest, {}, CapturedWin32Errors{kTestErrorCodes});
  constexpr int kThreads = 4, kCalls = 200;
  int unguarded = 0;  // touched only inside With: its lock is all that keeps the count whole
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        DWORD rc = store.With([&](SqliteStore& db) {
          int seen = unguarded;
          db.Prepare("SELECT count(*) FROM t").Run();
          unguarded = seen + 1;
        });
        EXPECT_EQ(rc, ERROR_SUCCESS);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unguarded, kThreads * kCalls);
}

}  // namespace
}  // namespace orva::win32
