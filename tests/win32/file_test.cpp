/*
 * Runs Win32-style file calls on a POSIX system and checks their result, the last error and what
 * is then on disk. Most tests open through a small helper that hands the raw handle to an owning
 * wrapper, then look at the file with plain streams or stat, which bypass the calls under test.
 * The last error has to be read before another call replaces it. For locks between processes, a
 * forked child takes the file, reports over one pipe whether it got it, and lets go when a second
 * pipe closes or it is killed.
 */
#include "win32/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::win32 {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives nullopt and an empty file gives "", a difference the table of
// dispositions depends on.
std::optional<std::string> Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The returned wrapper owns the handle, so an opening tested as a temporary is closed again at the
// end of its statement. The default disposition creates a missing file, which lets tests start
// without a Put.
KernelHandle Open(const std::string& path, DWORD share, DWORD disposition = OPEN_ALWAYS,
                  SECURITY_ATTRIBUTES* attributes = nullptr) {
  return KernelHandle(CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, attributes,
                                 disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// MAXDWORD in both halves of the length stands for the whole file. With flags 0 this asks for a
// shared lock and waits; LOCKFILE_EXCLUSIVE_LOCK and LOCKFILE_FAIL_IMMEDIATELY change one each.
BOOL LockWhole(HANDLE file, DWORD flags) {
  OVERLAPPED whole_file;
  return LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole_file);
}

// The range has to be the same one that LockWhole took.
BOOL UnlockWhole(HANDLE file) {
  OVERLAPPED whole_file;
  return UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole_file);
}

class FileTest : public orva::testing::MachineTest {
 protected:
  // Just a path: nothing exists there until a test calls Put or Open.
  std::string file_ = machine_.File("file");
};

TEST_F(FileTest, EachDispositionOpensCreatesOrTruncatesAsOnWindows) {
  enum Before { kMissing, kPresent, kNoFolder };
  struct Case {
    const char* name;
    DWORD disposition;
    Before before;
    DWORD error;                       // the last error, also on success
    std::optional<std::string> after;  // the file's content afterwards; none: no file
  };
  const Case cases[] = {
      {"create new", CREATE_NEW, kMissing, ERROR_SUCCESS, ""},
      {"create new over a file", CREATE_NEW, kPresent, ERROR_FILE_EXISTS, "old"},
      {"create always", CREATE_ALWAYS, kMissing, ERROR_SUCCESS, ""},
      // Success, and the last error says the file was there.
      {"create always over a file", CREATE_ALWAYS, kPresent, ERROR_ALREADY_EXISTS, ""},
      {"open existing, none there", OPEN_EXISTING, kMissing, ERROR_FILE_NOT_FOUND, std::nullopt},
      {"open existing", OPEN_EXISTING, kPresent, ERROR_SUCCESS, "old"},
      {"open always", OPEN_ALWAYS, kMissing, ERROR_SUCCESS, ""},
      {"open always, a file there", OPEN_ALWAYS, kPresent, ERROR_ALREADY_EXISTS, "old"},
      {"truncate existing, none there", TRUNCATE_EXISTING, kMissing, ERROR_FILE_NOT_FOUND,
       std::nullopt},
      {"truncate existing", TRUNCATE_EXISTING, kPresent, ERROR_SUCCESS, ""},
      // A missing folder is told from a missing file where the file would be created; an
      // opening says only that the file is not there.
      {"create new, no folder", CREATE_NEW, kNoFolder, ERROR_PATH_NOT_FOUND, std::nullopt},
      {"create always, no folder", CREATE_ALWAYS, kNoFolder, ERROR_PATH_NOT_FOUND, std::nullopt},
      {"open existing, no folder", OPEN_EXISTING, kNoFolder, ERROR_FILE_NOT_FOUND, std::nullopt},
      {"open always, no folder", OPEN_ALWAYS, kNoFolder, ERROR_PATH_NOT_FOUND, std::nullopt},
      {"truncate existing, no folder", TRUNCATE_EXISTING, kNoFolder, ERROR_FILE_NOT_FOUND,
       std::nullopt},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row with a folder gets its own name, file0, file1 and so on, so what one row leaves
    // cannot turn the next row's missing file into a present one. Rows without a folder do not
    // advance the index.
    std::string path =
        machine_.File(c.before == kNoFolder ? "missing/file" : "file" + std::to_string(index++));
    if (c.before == kPresent) Put(path, "old");
    // No row expects this value, so a row with ERROR_SUCCESS proves that a successful opening
    // resets the last error.
    SetLastError(ERROR_INVALID_FLAGS);
    KernelHandle file = Open(path, FILE_SHARE_READ, c.disposition);
    // ERROR_ALREADY_EXISTS comes with a valid handle, whereas ERROR_FILE_EXISTS, from CREATE_NEW,
    // is a refusal.
    bool opens = c.error == ERROR_SUCCESS || c.error == ERROR_ALREADY_EXISTS;
    EXPECT_EQ(file.valid(), opens);
    EXPECT_EQ(GetLastError(), c.error);
    file.Close();
    EXPECT_EQ(Content(path), c.after);
  }
}

TEST_F(FileTest, WritesAndReadsAtThePositionThatSetFilePointerMoves) {
  KernelHandle file = Open(file_, 0);
  ASSERT_TRUE(file.valid());
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(file.get(), "first\n", 6, &count, nullptr));
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN), 0u);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "first\n");  // a short read is the end of the file
  // Reading at the end of the file is a success with a count of 0, not an error.
  ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(count, 0u);

  LONG high = 0;
  // With a pointer for the high half, the low half of the new position is returned and the high
  // half stored: 0 bytes from the end of 6 gives 6 and 0.
  EXPECT_EQ(SetFilePointer(file.get(), 0, &high, FILE_END), 6u);
  EXPECT_EQ(high, 0);
  ASSERT_TRUE(WriteFile(file.get(), "second\n", 7, &count, nullptr));
  ASSERT_TRUE(FlushFileBuffers(file.get()));
  // The plain stream can read although the handle has share mode 0: that mode binds those who open
  // through CreateFile.
  EXPECT_EQ(Content(file_), "first\nsecond\n");
  // Starts at 1 so that the 0 checked below must have been written by the call; the size is 6 + 7
  // = 13.
  DWORD size_high = 1;
  EXPECT_EQ(GetFileSize(file.get(), &size_high), 13u);
  EXPECT_EQ(size_high, 0u);
  EXPECT_EQ(GetFileType(file.get()), FILE_TYPE_DISK);

  // INVALID_SET_FILE_POINTER could also be the low half of a real position, so callers need the
  // last error to tell them apart. That is why the successful call below must reset it to
  // ERROR_SUCCESS.
  EXPECT_EQ(SetFilePointer(file.get(), -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT), 13u);  // not moved
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // A handle may do only what it was opened for.
  KernelHandle reader(CreateFile(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader.valid());
  EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Release takes the handle away from the wrapper, so it is closed once, by CloseHandle, and its
  // stale value can still be tried.
  HANDLE closed = file.Release();
  ASSERT_TRUE(CloseHandle(closed));
  EXPECT_FALSE(WriteFile(closed, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, NewFilesAndFoldersAreOwnerOnlyUnlessTheirDescriptorSaysOtherwise) {
  // The umask belongs to the whole process, hence the restore below. With 022, the usual POSIX
  // modes 0666 and 0777 would come out as 0644 and 0755, which the checks for 0600 and 0700 tell
  // apart, while 0640 and 0750 pass through uncut.
  mode_t saved = umask(022);
  SECURITY_DESCRIPTOR group_reads{0640};
  SECURITY_ATTRIBUTES attributes;
  attributes.lpSecurityDescriptor = &group_reads;
  EXPECT_TRUE(Open(machine_.File("plain"), 0).valid());
  EXPECT_TRUE(Open(machine_.File("shared"), 0, CREATE_NEW, &attributes).valid());
  EXPECT_TRUE(CreateDirectory(machine_.File("folder").c_str(), nullptr));
  SECURITY_DESCRIPTOR group_lists{0750};
  attributes.lpSecurityDescriptor = &group_lists;
  EXPECT_TRUE(CreateDirectory(machine_.File("group folder").c_str(), &attributes));
  umask(saved);

  auto mode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(stat(machine_.File(name).c_str(), &st), 0) << name;
    // The mask drops the file type bits and keeps the permissions.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("plain"), 0600u);
  EXPECT_EQ(mode("shared"), 0640u);
  EXPECT_EQ(mode("folder"), 0700u);
  EXPECT_EQ(mode("group folder"), 0750u);
}

TEST_F(FileTest, OnlyAnInheritableHandleReachesTheProgramsThatTheProcessStarts) {
  for (BOOL inherit : {FALSE, TRUE}) {
    SCOPED_TRACE(inherit ? "inheritable" : "not inheritable");
    SECURITY_ATTRIBUTES attributes;
    attributes.bInheritHandle = inherit;
    KernelHandle file = Open(file_, FILE_SHARE_READ, OPEN_ALWAYS, &attributes);
    ASSERT_TRUE(file.valid());
    // In the child, /proc/self is ls itself, and the long listing shows the path behind each
    // descriptor. The file's path appears there if its descriptor survived the start of the
    // program, so the handle must stay open until ls has run.
    auto listing = orva::testing::RunProgram({"ls", "-l", "/proc/self/fd"});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_EQ(listing.out.find(file_) != std::string::npos, inherit == TRUE) << listing.out;
  }
}

TEST_F(FileTest, AttributesTellFilesFromFoldersAndMissingFilesFromMissingFolders) {
  Put(file_, "x");
  EXPECT_EQ(GetFileAttributes(file_.c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributes(machine_.path().c_str()), FILE_ATTRIBUTE_DIRECTORY);
  chmod(file_.c_str(), 0400);
  EXPECT_EQ(GetFileAttributes(file_.c_str()), FILE_ATTRIBUTE_READONLY);

  struct Case {
    const char* path;
    DWORD error;
  };
  // The first path lacks just the file, the second its folder too. Unlike OPEN_EXISTING, these
  // calls report the two differently.
  const Case missing[] = {{"none", ERROR_FILE_NOT_FOUND}, {"none/file", ERROR_PATH_NOT_FOUND}};
  for (const auto& c : missing) {
    SCOPED_TRACE(c.path);
    std::string path = machine_.File(c.path);
    EXPECT_EQ(GetFileAttributes(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(DeleteFile(path.c_str()));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(CreateDirectory(machine_.File("none/folder").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(CreateDirectory(machine_.path().c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // A folder is no file: it cannot be opened or deleted as one.
  EXPECT_FALSE(Open(machine_.path(), FILE_SHARE_READ, OPEN_EXISTING).valid());
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // Asks for reading alone, which POSIX open would grant on a folder, so write access cannot be
  // the reason for this refusal.
  EXPECT_FALSE(KernelHandle(CreateFile(machine_.path().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                       nullptr, OPEN_EXISTING, 0, nullptr))
                   .valid());
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFile(machine_.path().c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The file still has mode 0400; on POSIX, deleting depends on the permissions of the folder.
  EXPECT_TRUE(DeleteFile(file_.c_str()));
  EXPECT_EQ(Content(file_), std::nullopt);
}

TEST_F(FileTest, OpeningWithoutFollowingLinksRefusesALinkAndLeavesItsTarget) {
  Put(file_, "kept");
  std::string link = machine_.File("link");
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  // Two of these dispositions would empty the target if the link were followed, so "kept" shows
  // that the refusal comes before the truncation.
  for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    SCOPED_TRACE(disposition);
    EXPECT_FALSE(KernelHandle(CreateFile(link.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         disposition, FILE_FLAG_OPEN_REPARSE_POINT, nullptr))
                     .valid());
    EXPECT_EQ(Content(file_), "kept");
  }
  EXPECT_TRUE(Open(link, FILE_SHARE_READ, OPEN_EXISTING).valid());  // followed without the flag
}

// Another process that holds a file, with share mode 0 or with LockFileEx, until it is released
// or killed.
class Holder {
 public:
  // The child sends one byte, y or n, over ready once it has tried to take the file; release
  // carries no data, only its closing counts. When a pipe or the fork fails, held() stays false.
  Holder(const std::string& path, bool share_none) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // If the child kept its own copy of the write end, its read below would not see the end of
      // the pipe when the test closes the other copy.
      close(release[1]);
      HANDLE file = CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               share_none ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, 0, nullptr);
      bool held =
          file != INVALID_HANDLE_VALUE && (share_none || LockWhole(file, LOCKFILE_EXCLUSIVE_LOCK));
      char c = held ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      ssize_t ignored = read(release[0], &c, 1);  // returns when the test closes its end
      (void)ignored;
      // _exit skips the exit handlers and buffered output that the child inherited from the test
      // program. The file is not closed explicitly: the end of the process does that.
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = 'n';
    held_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  // Also covers a test that leaves early through a failed ASSERT; after an explicit End it does
  // nothing.
  ~Holder() { End(true); }

  bool held() const { return held_; }
  // Lets the holder end by itself, or kills it: the lock goes either way.
  void End(bool kill) {
    // Makes a second call harmless and keeps -1 away from kill, where it would mean all processes
    // that may be signalled.
    if (pid_ <= 0) return;
    if (kill) ::kill(pid_, SIGKILL);
    close(release_);
    // Reaps the child; by the time this returns its descriptors are closed and the lock is gone.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(FileTest, AFileHeldByAnotherProcessRefusesOthersAndWaitersGetItWhenTheHolderEnds) {
  struct Case {
    const char* name;
    bool share_none;  // the holder's way: share mode 0, else LockFileEx
    bool kill;        // how the holder ends
  };
  const Case cases[] = {
      {"share mode 0, ended", true, false},
      {"share mode 0, killed", true, true},
      {"LockFileEx, ended", false, false},
      {"LockFileEx, killed", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is there so that a truncation by the refused CREATE_ALWAYS would show.
    Put(file_, "kept");
    Holder holder(file_, c.share_none);
    ASSERT_TRUE(holder.held());

    // Nothing of the file is touched by the refused opening, not even by CREATE_ALWAYS.
    EXPECT_FALSE(Open(file_, 0, CREATE_ALWAYS).valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Content(file_), "kept");

    KernelHandle shared = Open(file_, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(shared.valid());  // a sharing opener takes no lock
    EXPECT_FALSE(LockWhole(shared.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(LockWhole(shared.get(), LOCKFILE_FAIL_IMMEDIATELY));  // nor a shared lock
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);

    std::atomic<bool> waited{false};
    BOOL locked = FALSE;
    // locked is a plain variable, written in the thread and read after the join; waited is atomic
    // because it is read while the thread runs.
    std::thread waiter([&] {
      locked = LockWhole(shared.get(), LOCKFILE_EXCLUSIVE_LOCK);
      waited = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waited);  // still waiting for the holder
    // Has to come before the join, since the waiter gets the lock when the holder ends.
    holder.End(c.kill);
    waiter.join();
    EXPECT_TRUE(locked);

    // Now this process's lock keeps out its own other handles as well.
    EXPECT_FALSE(Open(file_, 0).valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(UnlockWhole(shared.get()));
    // The first unlock gave up the lock, so a second finds none.
    EXPECT_FALSE(UnlockWhole(shared.get()));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_TRUE(Open(file_, 0).valid());
  }
}

TEST_F(FileTest, AHandleOfShareModeZeroKeepsItsLockAndOnlyTheWholeFileIsLocked) {
  KernelHandle alone = Open(file_, 0);
  ASSERT_TRUE(alone.valid());
  // Without the exclusive flag this asks for a shared lock, which must neither fail nor weaken the
  // hold that share mode 0 gave.
  EXPECT_TRUE(LockWhole(alone.get(), LOCKFILE_FAIL_IMMEDIATELY));  // its own lock already
  EXPECT_TRUE(UnlockWhole(alone.get()));
  EXPECT_FALSE(Open(file_, 0).valid());  // the handle still holds the file
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  alone.Close();
  EXPECT_TRUE(Open(file_, 0).valid());  // closing it let go

  // Nobody else holds the file now, so the three refusals below come from the arguments: an offset
  // of 10, a length of 10, and no OVERLAPPED.
  KernelHandle file = Open(file_, FILE_SHARE_READ);
  OVERLAPPED at_ten;
  at_ten.Offset = 10;
  EXPECT_FALSE(LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at_ten));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  OVERLAPPED whole_file;
  EXPECT_FALSE(LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &whole_file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace orva::win32
