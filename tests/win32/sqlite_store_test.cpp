// The way every store runs a call: the write transaction (nested by savepoint, refused on a
// read-only file), the runner that turns what a call raised into its Win32 code, and the one
// mapping of a machine folder that cannot be created, seen through the stores themselves.
#include "win32/sqlite_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "store_test_table.h"
#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/accounts.h"
#include "win32/errno_error.h"
#include "win32/eventlog.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace orva::win32 {
namespace {

using orva::testing::MachineTest;
using Level = SqliteTransaction::Level;

class SqliteStoreTest : public MachineTest {
 protected:
  void Insert(SqliteStore& store, std::string_view v) {
    store.Prepare("INSERT INTO t(v) VALUES (?1)").Bind(1, v).Run();
  }

  std::string Rows(SqliteStore& store) {
    auto& s = store.Prepare("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY v)");
    StatementScope scope(s);
    s.Step();
    return s.Text(0);
  }
};

TEST_F(SqliteStoreTest, ANestedStepFailsAloneAndKeepsWithTheTransactionAroundIt) {
  SqliteStore store(machine_.File("t.db"), kTestTableSchema);
  SqliteStore reader(machine_.File("t.db"),
                     kTestTableSchema);  // opened first: opening writes the schema
  {
    SqliteTransaction outer(store);
    Insert(store, "a");
    DWORD rc = CaptureWin32Error(kTestErrorCodes, [&] {
      SqliteTransaction step(store, Level::kNested);
      Insert(store, "b");
      throw Win32Failure(ERROR_KEY_DELETED);
    });
    EXPECT_EQ(rc, ERROR_KEY_DELETED);
    {
      SqliteTransaction step(store, Level::kNested);
      Insert(store, "c");
      step.Commit();
    }
    EXPECT_EQ(Rows(store), "a,c");
    EXPECT_EQ(Rows(reader), "") << "seen before the outermost commit";
    outer.Commit();
  }
  EXPECT_EQ(Rows(reader), "a,c");

  {
    SqliteTransaction dropped(store);
    SqliteTransaction step(store, Level::kNested);
    Insert(store, "d");
    step.Commit();  // kept only as long as the transaction around it
  }
  EXPECT_EQ(Rows(store), "a,c");
  EXPECT_TRUE(sqlite3_get_autocommit(store.db())) << "a transaction was left open";
}

TEST_F(SqliteStoreTest, AReadOnlyStoreIsRefusedBeforeAnythingBegins) {
  const std::string path = machine_.File("t.db");
  {
    SqliteStore writable(path, kTestTableSchema);
    Insert(writable, "a");
  }
  // Refused for root too: nobody may write the file.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  SqliteStore store(path, kTestTableSchema);
  ASSERT_TRUE(store.read_only());
  for (Level level : {Level::kOutermost, Level::kNested}) {
    EXPECT_EQ(
        CaptureWin32Error(kTestErrorCodes, [&] { SqliteTransaction transaction(store, level); }),
        ERROR_ACCESS_DENIED);
    EXPECT_TRUE(sqlite3_get_autocommit(store.db()));
  }
  EXPECT_EQ(Rows(store), "a");
}

TEST_F(SqliteStoreTest, TheDataVersionMovesWithEveryCommitOfAnyConnectionAndOnlyThen) {
  const std::string path = machine_.File("t.db");
  SqliteStore reader(path, kTestTableSchema);
  SqliteStore writer(path, kTestTableSchema);  // another connection, as another program would have
  auto before = reader.DataVersion();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(Rows(reader), "");
  EXPECT_EQ(reader.DataVersion(), before) << "a read is no change";
  {
    SqliteTransaction dropped(writer);
    Insert(writer, "rolled back");
  }
  EXPECT_EQ(reader.DataVersion(), before) << "a change rolled back is no change";

  struct Step {
    const char* what;
    std::function<void()> commit;
  } steps[] = {
      {"another connection", [&] { Insert(writer, "a"); }},
      {"the connection itself", [&] { Insert(reader, "b"); }},
      {"another process",
       [&] {
         pid_t child = fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           SqliteStore own(path, kTestTableSchema);
           Insert(own, "c");
           _exit(0);
         }
         int status = 0;
         ASSERT_EQ(waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto version = reader.DataVersion();
    step.commit();
    auto after = reader.DataVersion();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after, version) << "committed, and the version did not move";
  }
  EXPECT_EQ(Rows(reader), "a,b,c");
}

// Closing any descriptor of a file drops every POSIX lock the process holds on it, SQLite's own
// included. Opening a second connection must not do that to the first: another process would
// then take itself for the last one, remove the write-ahead log and its index under the first
// connection's feet, and the process's next connection would find the store broken.
TEST_F(SqliteStoreTest, ASecondConnectionKeepsTheFirstOnesLocks) {
  const std::string path = machine_.File("t.db");
  SqliteStore first(path, kTestTableSchema);
  Insert(first, "a");
  { SqliteStore second(path, kTestTableSchema); }
  // Another program (not a fork, which would share this process's idea of its locks) writes and
  // closes: as the last connection it would remove the log.
  orva::testing::ProgramResult other = orva::testing::RunProgram(
      {"/usr/bin/python3", "-c",
       "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
       "c.execute(\"INSERT INTO t(v) VALUES ('b')\")\nc.commit()\nc.close()\n",
       path});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(access((path + "-wal").c_str(), F_OK), 0) << "the log went while a connection lives";
  SqliteStore third(path, kTestTableSchema);
  Insert(first, "c");
  EXPECT_EQ(Rows(third), "a,b,c");
}

TEST_F(SqliteStoreTest, AReadOnlyStoreCannotTellItsDataVersion) {
  const std::string path = machine_.File("t.db");
  { SqliteStore writable(path, kTestTableSchema); }
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  SqliteStore store(path, kTestTableSchema);
  ASSERT_TRUE(store.read_only());
  EXPECT_FALSE(store.DataVersion().has_value()) << "it may read the file as immutable";
}

TEST_F(SqliteStoreTest, AnEmptyTextIsBoundAsTextNotNull) {
  SqliteStore store(machine_.File("t.db"), kTestTableSchema);
  auto& s = store.Prepare("SELECT typeof(?1), length(?1)");
  StatementScope scope(s);
  ASSERT_TRUE(s.Bind(1, std::string_view()).Step());
  EXPECT_EQ(s.Text(0), "text");
  EXPECT_EQ(s.Int(1), 0);
}

// A store tells the data's fault from the file's by the type alone, whichever call met it.
TEST_F(SqliteStoreTest, ARefusalByAConstraintComesAsItsOwnType) {
  SqliteStore store(machine_.File("t.db"),
                    "CREATE TABLE IF NOT EXISTS u(k TEXT PRIMARY KEY, v TEXT NOT NULL "
                    "CHECK (v <> 'refused'));");
  store.Prepare("INSERT INTO u(k, v) VALUES (?1, ?2)").Bind(1, "a").Bind(2, "x").Run();
  struct Row {
    const char* what;
    std::function<void()> fail;
    bool constraint;
    const char* message;  // a part of the error's text
  };
  auto insert = [&](const char* k, std::optional<const char*> v) {
    return [&store, k, v] {
      auto& s = store.Prepare("INSERT INTO u(k, v) VALUES (?1, ?2)");
      s.Bind(1, k);
      if (v) {
        s.Bind(2, *v);
      } else {
        s.BindNull(2);
      }
      s.Run();
    };
  };
  const Row rows[] = {
      {"a key twice", insert("a", "y"), true, "UNIQUE constraint failed: u.k"},
      {"a NULL where none may be", insert("b", std::nullopt), true, "NOT NULL constraint failed"},
      {"a CHECK in a script", [&] { store.Exec("INSERT INTO u VALUES ('c', 'refused')"); }, true,
       "CHECK constraint failed"},
      {"a script that is no SQL", [&] { store.Exec("SELEC 1"); }, false, "syntax error"},
      {"a statement on no table", [&] { store.Prepare("SELECT * FROM missing"); }, false,
       "no such table"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      row.fail();
      ADD_FAILURE() << "nothing thrown";
    } catch (const SqliteError& e) {
      EXPECT_EQ(dynamic_cast<const SqliteConstraintError*>(&e) != nullptr, row.constraint);
      EXPECT_EQ((e.sqlite_code() & 0xff) == SQLITE_CONSTRAINT, row.constraint);
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(sqlite3_get_autocommit(store.db()));
}

// What a body raised, and the code a call returns for it.
TEST(Win32ErrorOfCurrentExceptionTest, EveryFailureHasItsCode) {
  struct Row {
    const char* reason;
    std::function<void()> raise;
    DWORD code;
  };
  auto sqlite = [](int code) { return [code] { throw SqliteError(code, "failed"); }; };
  auto os = [](int error) {
    return [error] { throw std::system_error(error, std::generic_category(), "mkdir"); };
  };
  const Row rows[] = {
      {"nothing", [] {}, ERROR_SUCCESS},
      {"the store's own refusal", [] { throw Win32Failure(ERROR_KEY_DELETED); }, ERROR_KEY_DELETED},
      // SQLite's extended codes count by their primary code.
      {"a read-only file", sqlite(SQLITE_READONLY_DBMOVED), ERROR_ACCESS_DENIED},
      {"no right", sqlite(SQLITE_PERM), ERROR_ACCESS_DENIED},
      {"refused by an authoriser", sqlite(SQLITE_AUTH), ERROR_ACCESS_DENIED},
      {"another process's lock", sqlite(SQLITE_BUSY_SNAPSHOT), ERROR_BUSY},
      {"a lock of this connection's", sqlite(SQLITE_LOCKED), ERROR_BUSY},
      {"a full disk", sqlite(SQLITE_FULL), ERROR_DISK_FULL},
      {"SQLite out of memory", sqlite(SQLITE_NOMEM), ERROR_NOT_ENOUGH_MEMORY},
      {"a file that cannot be opened: the store's code", sqlite(SQLITE_CANTOPEN), 7001},
      {"not a database: the store's code", sqlite(SQLITE_NOTADB), 7002},
      {"a damaged database: the store's code", sqlite(SQLITE_CORRUPT), 7002},
      {"any other failure: the store's code", sqlite(SQLITE_IOERR_WRITE), 7003},
      {"out of memory", [] { throw std::bad_alloc(); }, ERROR_NOT_ENOUGH_MEMORY},
      // A machine folder that cannot be created: its errno, and a missing parent as
      // CreateDirectory says it, never as a missing key.
      {"a missing parent folder", os(ENOENT), ERROR_PATH_NOT_FOUND},
      {"a parent that is a file", os(ENOTDIR), ERROR_PATH_NOT_FOUND},
      {"a parent that may not be written", os(EACCES), ERROR_ACCESS_DENIED},
      {"a full disk for the folder", os(ENOSPC), ERROR_DISK_FULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(CaptureWin32Error(kTestErrorCodes, row.raise), row.code);
    try {
      EXPECT_EQ(WithWin32Failures(kTestErrorCodes,
                                  [&] {
                                    row.raise();
                                    return 42;
                                  }),
                42);
      EXPECT_EQ(row.code, ERROR_SUCCESS);
    } catch (const Win32Failure& f) {
      EXPECT_EQ(f.code, row.code);
    }
  }
}

TEST(Win32ErrorOfCurrentExceptionTest, WhatNoStoreRaisesIsThrownOn) {
  auto fault = [] { throw std::logic_error("a fault"); };
  EXPECT_THROW(CaptureWin32Error(kTestErrorCodes, fault), std::logic_error);
  EXPECT_THROW(WithWin32Failures(kTestErrorCodes, fault), std::logic_error);
}

TEST(TranslateSqliteErrorsTest, OnlySqliteErrorsBecomeTheStoresOwn) {
  auto translate = [](const SqliteError& e, DWORD code) {
    return std::runtime_error(std::to_string(code) + " " + e.what());
  };
  try {
    TranslateSqliteErrors(kTestErrorCodes, translate,
                          [] { throw SqliteError(SQLITE_CORRUPT, "damaged"); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "7002 damaged");
  }
  EXPECT_THROW(
      TranslateSqliteErrors(kTestErrorCodes, translate, [] { throw Win32Failure(ERROR_BUSY); }),
      Win32Failure);
  EXPECT_EQ(TranslateSqliteErrors(kTestErrorCodes, translate, [] { return 42; }), 42);
}

// A machine folder that cannot be created reads alike in every store.
TEST_F(SqliteStoreTest, EveryStoreReportsAMachineFolderThatCannotBeMadeAlike) {
  const std::string file = machine_.File("a-file");
  ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  const std::string link = machine_.File("a-dangling-link");
  ASSERT_EQ(symlink("/nonexistent-orva-target", link.c_str()), 0);
  struct Row {
    const char* reason;
    std::string folder;
  };
  const Row rows[] = {
      {"under a file", file + "/machine"},
      {"under a link to nowhere", link + "/machine"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    SetMachineFolder(row.folder);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key),
              static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    LockoutPolicy policy;
    EXPECT_EQ(GetLockoutPolicy(&policy), ERROR_PATH_NOT_FOUND);
    HANDLE source = RegisterEventSource(nullptr, "SqliteStoreTest");
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(
        ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    DeregisterEventSource(source);
  }
  SetMachineFolder(machine_.path());
}

}  // namespace
}  // namespace orva::win32
