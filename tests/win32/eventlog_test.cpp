/*
 * Puts the event log through its whole path: a source is registered, events are reported, and the
 * tests read back the records, the last error, the file's size and mode, or the lines meant for
 * syslog. The log lies in the current machine folder, and a handle stops working once another
 * folder takes its place. Size limits, retention and message files come from the registry, so a
 * test sets them before the calls that must obey them. The syslog tests install a writer that
 * collects lines under a mutex, because they arrive on the sender's own thread.
 */
#include "win32/eventlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_folder.h"
#include "win32/eventlog_syslog.h"
#include "win32/machine.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace orva::win32 {
namespace {

using orva::testing::MachineTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An event source opened for one test.
class Source {
 public:
  // A refused registration leaves the handle null, which a test can see through get() and the
  // destructor skips.
  explicit Source(const char* name, const char* server = nullptr)
      : handle_(RegisterEventSource(server, name)) {}
  // Closes the handle also when an ASSERT leaves the test early. The result is not looked at,
  // since the handle may have become invalid with its machine folder.
  ~Source() {
    if (handle_) DeregisterEventSource(handle_);
  }
  // Two copies would deregister the same handle twice.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  HANDLE get() const { return handle_; }

  // An empty list becomes a count of 0 with a null array. Category, SID and data are left out
  // here; the tests that need them call ReportEvent directly.
  BOOL Report(WORD type, DWORD id, std::vector<const char*> strings = {}) const {
    return ReportEvent(handle_, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                       strings.empty() ? nullptr : strings.data(), nullptr);
  }

 private:
  HANDLE handle_;
};

// Gives the name up to its first dot: "box.example.org" becomes "box", and a name without a dot
// stays whole because substr accepts npos as a length. The zeroed buffer and the length of one
// less keep the text terminated even if the name is cut.
std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::string host(name);
  return host.substr(0, host.find('.'));
}

std::string Upper(std::string text) {
  // toupper takes values in the range of unsigned char; a plain char above 0x7f may be negative,
  // hence the cast.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Registers the file under the source's own subkey. The size counts the terminating null, which
// belongs to a registry string. The type is a parameter because it decides whether environment
// variables in the name are expanded.
void SetMessageFile(const std::string& source, const std::string& file, DWORD type = REG_SZ) {
  HKEY key = nullptr;
  std::string path = std::string(kEventSourcesKey) + "\\" + source;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, kEventMessageFileValue, 0, type,
                          reinterpret_cast<const BYTE*>(file.c_str()),
                          static_cast<DWORD>(file.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Keeps the order of the records, so comparing the result checks the newest-first order as well as
// the selection.
std::vector<DWORD> Ids(const std::vector<EventRecord>& records) {
  std::vector<DWORD> ids;
  for (const auto& r : records) ids.push_back(r.event_id);
  return ids;
}

class EventLogTest : public MachineTest {
 protected:
  std::string LogFile() const { return machine_.File(kEventLogFile); }
};

TEST_F(EventLogTest, OnlyThisMachineCanBeNamedAsTheServer) {
  std::string host = HostName();
  // The host's name in capitals behind two backslashes checks that both the case and the prefix
  // are disregarded.
  std::string unc = "\\\\" + Upper(host);
  for (const char* server : {static_cast<const char*>(nullptr), "", ".", "\\\\.", "localhost",
                             "LOCALHOST", host.c_str(), unc.c_str()}) {
    Source source("Orva", server);
    EXPECT_NE(source.get(), nullptr) << (server ? server : "(null)");
  }
  // Two backslashes with no name behind them are refused, whereas an empty string stands for this
  // machine.
  for (const char* server : {"elsewhere", "\\\\elsewhere", "\\\\"}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(RegisterEventSource(server, "Orva"), nullptr) << server;
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE) << server;
  }
}

TEST_F(EventLogTest, ASourceNeedsAName) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(RegisterEventSource(nullptr, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(EventLogTest, ARecordKeepsEverythingReportEventWasGiven) {
  Source source("Orva");
  // An empty string, a byte that is not valid UTF-8, quotes and a line break have to come back
  // unchanged, so the strings must be stored without conversion. The data below begin with a null
  // byte, which must not end them.
  const char* strings[] = {"location", "", "caf\xe9 \"quoted\"\r\nline"};
  const unsigned char data[] = {0x00, 0xff, 0x10};
  // ReportEvent takes no length for the SID, so the number of bytes to keep has to come from the
  // SID itself; the last check expects all 16.
  const unsigned char sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xe8, 0x03, 0, 0};
  // The clock is read on both sides of the call. Times are whole seconds, so the bounds below
  // allow equality.
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(ReportEvent(source.get(), EVENTLOG_AUDIT_FAILURE, 0xBEEF, 0xC0000064,
                          const_cast<unsigned char*>(sid), 3, sizeof data, strings,
                          const_cast<unsigned char*>(data)));
  std::time_t after = std::time(nullptr);

  auto records = ReadEventLog({});
  ASSERT_EQ(records.size(), 1u);
  const EventRecord& r = records[0];
  EXPECT_EQ(r.record_number, 1);
  EXPECT_GE(r.time_generated, before);
  EXPECT_LE(r.time_generated, r.time_written);
  EXPECT_LE(r.time_written, after);
  EXPECT_EQ(r.source, "Orva");
  EXPECT_EQ(r.computer, HostName());
  EXPECT_EQ(r.type, EVENTLOG_AUDIT_FAILURE);
  EXPECT_EQ(r.category, 0xBEEF);
  EXPECT_EQ(r.event_id, 0xC0000064u);
  EXPECT_THAT(r.strings, ElementsAre("location", "", "caf\xe9 \"quoted\"\r\nline"));
  // The length is given because a plain literal would end at its first byte, the null.
  EXPECT_EQ(r.data, std::string("\x00\xff\x10", 3));
  EXPECT_EQ(r.user_sid, std::string(reinterpret_cast<const char*>(sid), sizeof sid));
}

TEST_F(EventLogTest, NoStringsAndOneEmptyStringStayApart) {
  Source source("Orva");
  ASSERT_TRUE(source.Report(EVENTLOG_WARNING_TYPE, 101));
  ASSERT_TRUE(source.Report(EVENTLOG_WARNING_TYPE, 102, {""}));
  auto records = ReadEventLog({});
  ASSERT_EQ(records.size(), 2u);
  // Newest first: records[1] is event 101, reported without strings, and records[0] is event 102
  // with its empty one.
  EXPECT_THAT(records[1].strings, IsEmpty());
  EXPECT_THAT(records[0].strings, ElementsAre(""));
  EXPECT_EQ(records[1].data, "");
  EXPECT_EQ(records[1].user_sid, "");
}

TEST_F(EventLogTest, EveryEventTypeIsAcceptedAndNothingElse) {
  Source source("Orva");
  for (WORD type : {EVENTLOG_SUCCESS, EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                    EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE}) {
    EXPECT_TRUE(source.Report(type, 1)) << type;
  }
  // 3 is the error and warning values combined and 5 is error with information, so a type has to
  // be one exact value and not a set of bits.
  for (WORD type : {3, 5, 0x20, 0xFFFF}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(source.Report(type, 1)) << type;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << type;
  }
  // Six accepted types make six records: the refused ones have left nothing behind.
  EXPECT_EQ(ReadEventLog({}).size(), 6u);
}

TEST_F(EventLogTest, MalformedArgumentsWriteNothing) {
  Source source("Orva");
  // One byte over the limit. A string of exactly kMaxEventStringLength is reported at the end of
  // the test, which pins the boundary from both sides.
  std::string too_long(kMaxEventStringLength + 1, 'x');
  const char* long_string[] = {too_long.c_str()};
  const char* null_entry[] = {"a", nullptr};
  unsigned char bad_revision[] = {2, 0, 0, 0, 0, 0, 0, 5};
  // The count is one more than the 15 parts a SID may have, and the array holds none of them. It
  // has to be refused before any part is read.
  unsigned char too_many_parts[] = {1, 16, 0, 0, 0, 0, 0, 5};
  struct Case {
    const char* what;
    WORD count;
    const char** strings;
    DWORD data_size;
    void* sid;
  };
  const Case cases[] = {
      {"strings counted but missing", 1, nullptr, 0, nullptr},
      {"a null string", 2, null_entry, 0, nullptr},
      {"a string too long", 1, long_string, 0, nullptr},
      {"data counted but missing", 0, nullptr, 4, nullptr},
      {"a SID of another revision", 0, nullptr, 0, bad_revision},
      {"a SID with too many parts", 0, nullptr, 0, too_many_parts},
  };
  for (const auto& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ReportEvent(source.get(), EVENTLOG_ERROR_TYPE, 0, 1, c.sid, c.count, c.data_size,
                             c.strings, nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
  // Read once after the loop, so a record left by whichever case would show here.
  EXPECT_THAT(ReadEventLog({}), IsEmpty());

  std::string longest(kMaxEventStringLength, 'x');
  const char* longest_string[] = {longest.c_str()};
  EXPECT_TRUE(
      ReportEvent(source.get(), EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, longest_string, nullptr));
}

TEST_F(EventLogTest, OnlyOpenHandlesWrite) {
  HANDLE handle = RegisterEventSource(nullptr, "Orva");
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(DeregisterEventSource(handle));
  // The handle closed just above, a null one, and a number that was not handed out by
  // RegisterEventSource. Following the last as an address would crash, so a handle has to be
  // looked up before it is used.
  for (HANDLE bad :
       {handle, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(std::uintptr_t{0x1234})}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ReportEvent(bad, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_THAT(ReadEventLog({}), IsEmpty());
}

TEST_F(EventLogTest, HandlesDoNotOutliveTheirMachineFolder) {
  Source source("Orva");
  ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 1));
  // Creating this object makes its folder the current one. The handle belongs to the folder before
  // it and is refused, and the read finds the new folder's log empty, without event 1.
  orva::testing::MachineFolder other;
  EXPECT_FALSE(source.Report(EVENTLOG_ERROR_TYPE, 2));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_THAT(ReadEventLog({}), IsEmpty());
}

TEST_F(EventLogTest, TheLogIsOwnerOnly) {
  Source source("Orva");
  ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 1));
  struct stat st {};
  ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLogTest, AReadOnlyLogRefusesWritesAndStillReads) {
  Source source("Orva");
  ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 1));
  // The mode changes after the log has been opened and written to, so a check made just at opening
  // would miss it.
  ASSERT_EQ(chmod(LogFile().c_str(), 0444), 0);

  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(source.Report(EVENTLOG_ERROR_TYPE, 2));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_THAT(Ids(ReadEventLog({})), ElementsAre(1u));
  // Registering a source does not need a writable log; the refusal comes when an event is
  // reported.
  Source opened_while_read_only("Orva");
  EXPECT_NE(opened_while_read_only.get(), nullptr);

  ASSERT_EQ(chmod(LogFile().c_str(), 0600), 0);
  EXPECT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 3));
  // Event 2 was refused for good: it is not kept back and written once the log is writable again.
  EXPECT_THAT(Ids(ReadEventLog({})), ElementsAre(3u, 1u));
}

TEST_F(EventLogTest, ALogOpenedWhileReadOnlyIsOpenedAgainOnceWritable) {
  {
    // The block closes this source before the folder is set again, so the one below is registered
    // against the reopened log.
    Source first("Orva");
    ASSERT_TRUE(first.Report(EVENTLOG_ERROR_TYPE, 1));
  }
  ASSERT_EQ(chmod(LogFile().c_str(), 0444), 0);
  SetMachineFolder(machine_.path());  // the log is opened afresh, now read-only
  Source source("Orva");
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(source.Report(EVENTLOG_ERROR_TYPE, 2));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  ASSERT_EQ(chmod(LogFile().c_str(), 0600), 0);
  EXPECT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 3));
  // The handle belongs to the machine folder, not to the connection: it outlives the reopening.
  EXPECT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 4));
  EXPECT_THAT(Ids(ReadEventLog({})), ElementsAre(4u, 3u, 1u));
}

TEST_F(EventLogTest, ALogReplacedOrRemovedUnderTheWriterIsFollowed) {
  Source source("Orva");
  ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 1));
  // An open connection could go on writing to the file after its name is gone, where no reader
  // would find the events. The writer has to notice that the path no longer leads to its file and
  // start a new log there.
  ASSERT_EQ(unlink(LogFile().c_str()), 0);
  // These side files belong to the removed database and must not meet the new one. They may not
  // exist, so the results are ignored.
  unlink((LogFile() + "-wal").c_str());
  unlink((LogFile() + "-shm").c_str());
  ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 2));
  // The handle belongs to the machine folder, not to the file: it outlives the reopening.
  EXPECT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 3));
  EXPECT_THAT(Ids(ReadEventLog({})), ElementsAre(3u, 2u));
}

TEST_F(EventLogTest, AFileThatIsNoDatabaseIsReported) {
  {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the log is opened.
    std::ofstream(LogFile())
        << "this is not a database, but it is long enough to look like a header of one\n";
  }
  Source source("Orva");
  EXPECT_FALSE(source.Report(EVENTLOG_ERROR_TYPE, 1));
  EXPECT_EQ(GetLastError(), ERROR_EVENTLOG_FILE_CORRUPT);
  // The two sides fail differently: the writer returns false and sets the last error, while the
  // reader throws an error that names the file.
  try {
    ReadEventLog({});
    ADD_FAILURE() << "read a file that is no database";
  } catch (const EventLogError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(LogFile()));
  }
}

TEST_F(EventLogTest, AMachineWithoutALogHasNoEventsAndGetsNoFile) {
  EXPECT_THAT(ReadEventLog({}), IsEmpty());
  // Checked after the read, because it is the reading that must not create the file.
  EXPECT_NE(access(LogFile().c_str(), F_OK), 0);
}

TEST_F(EventLogTest, QueriesFilterAndListNewestFirst) {
  Source orva("Orva");
  Source other("Other");
  // Id 1 is used twice, for an error and for an information event, so the cases can tell a filter
  // on the id from one on the type.
  ASSERT_TRUE(orva.Report(EVENTLOG_ERROR_TYPE, 1));
  ASSERT_TRUE(other.Report(EVENTLOG_WARNING_TYPE, 2));
  ASSERT_TRUE(orva.Report(EVENTLOG_WARNING_TYPE, 3));
  ASSERT_TRUE(orva.Report(EVENTLOG_INFORMATION_TYPE, 1));
  std::int64_t now = std::time(nullptr);

  struct Case {
    const char* what;
    const char* source;  // null: any
    std::optional<DWORD> event_id;
    std::optional<WORD> type;
    std::optional<std::int64_t> since;
    std::optional<std::size_t> limit;
    std::vector<DWORD> ids;
  };
  // The ids were reported in the order 1, 2, 3, 1, so the whole log reads 1, 3, 2, 1. A limit of 2
  // keeps the newest two, 1 and 3, and not the first two written.
  const Case cases[] = {
      {"everything", nullptr, {}, {}, {}, {}, {1, 3, 2, 1}},
      {"source in another case", "ORVA", {}, {}, {}, {}, {1, 3, 1}},
      {"unknown source", "Nobody", {}, {}, {}, {}, {}},
      {"id", nullptr, 1, {}, {}, {}, {1, 1}},
      {"type", nullptr, {}, EVENTLOG_WARNING_TYPE, {}, {}, {3, 2}},
      {"source and type", "orva", {}, EVENTLOG_WARNING_TYPE, {}, {}, {3}},
      {"limit", nullptr, {}, {}, {}, 2, {1, 3}},
      {"since an hour ago", nullptr, {}, {}, now - 3600, {}, {1, 3, 2, 1}},
      {"since tomorrow", nullptr, {}, {}, now + 86400, {}, {}},
  };
  for (const auto& c : cases) {
    EventLogQuery query;
    if (c.source) query.source = c.source;
    query.event_id = c.event_id;
    query.type = c.type;
    query.since = c.since;
    query.limit = c.limit;
    EXPECT_EQ(Ids(ReadEventLog(query)), c.ids) << c.what;
  }

  auto records = ReadEventLog({});
  EXPECT_EQ(records.front().record_number, 4);
  EXPECT_EQ(records.back().record_number, 1);
}

TEST_F(EventLogTest, ManyThreadsShareOneHandle) {
  Source source("Orva");
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&source, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round together make each text unique, for instance "3/17", so a lost or
        // doubled event can be named.
        std::string text = std::to_string(t) + "/" + std::to_string(i);
        const char* strings[] = {text.c_str()};
        EXPECT_TRUE(ReportEvent(source.get(), EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 1, 0,
                                strings, nullptr));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> seen;
  std::set<std::int64_t> numbers;
  for (const auto& r : ReadEventLog({})) {
    ASSERT_EQ(r.strings.size(), 1u);
    // insert reports false for a text seen before, which catches doubles. The loops after this one
    // catch losses: all 8 * 40 = 320 texts have to be there.
    EXPECT_TRUE(seen.insert(r.strings[0]).second) << r.strings[0] << " twice";
    EXPECT_TRUE(numbers.insert(r.record_number).second);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(seen.count(std::to_string(t) + "/" + std::to_string(i)));
  }
}

// The log's size limit and retention, as an administrator sets them in the registry.
class EventLogLimitTest : public EventLogTest {
 protected:
  // Writes into kEventSourcesKey itself and not into a source's subkey as SetMessageFile does,
  // because the limits hold for the log as a whole.
  static void SetLimit(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kEventSourcesKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // An event of about 300 bytes, as a refused logon writes them; the last error on failure.
  static DWORD Report(const Source& source, int n) {
    // The number at the end tells the events apart, and the 280 filler bytes make their size
    // predictable: 1000 events carry over 280000 bytes, several times the limit of 65536.
    std::string text = std::string(280, 'x') + std::to_string(n);
    if (source.Report(EVENTLOG_ERROR_TYPE, 122, {"10.0.0.7", text.c_str()})) return ERROR_SUCCESS;
    return GetLastError();
  }
  // A log that cannot be found counts as 0 bytes.
  std::uint64_t FileSize() const {
    struct stat st {};
    return stat(LogFile().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // 64 KiB is the smallest limit the log takes, as the cases of 0 and 1 byte below show, so a few
  // hundred events are enough to fill it.
  static constexpr DWORD kLimit = 64 * 1024;
};

TEST_F(EventLogLimitTest, AFullLogOverwritesItsOldestEventsAndStaysWithinMaxSize) {
  SetLimit(kMaxSizeValue, kLimit);
  Source source("Orva");
  const auto started = static_cast<std::int64_t>(std::time(nullptr));
  constexpr int kEvents = 1000;
  for (int n = 0; n < kEvents; ++n) ASSERT_EQ(Report(source, n), ERROR_SUCCESS) << n;
  EXPECT_LE(FileSize(), kLimit);

  // The newest events stay, without a gap; as many as are gone were counted.
  auto records = ReadEventLog({});
  ASSERT_FALSE(records.empty());
  EXPECT_LT(records.size(), static_cast<std::size_t>(kEvents));
  // Record numbers start at 1 while n starts at 0, so the last event, n = 999, has number 1000.
  EXPECT_EQ(records.front().record_number, kEvents);
  EXPECT_EQ(records.front().strings[1], std::string(280, 'x') + std::to_string(kEvents - 1));
  // If 150 records were left, say, the oldest would have to be number 1000 - 150 + 1 = 851.
  // Another number would mean a gap.
  EXPECT_EQ(records.back().record_number, kEvents - static_cast<std::int64_t>(records.size()) + 1);
  EventLogInformation info = ReadEventLogInformation();
  EXPECT_EQ(info.limits.max_size, kLimit);
  // Kept and overwritten events have to add up to the 1000 reported.
  EXPECT_EQ(info.overwritten, kEvents - static_cast<std::int64_t>(records.size()));
  EXPECT_GE(info.last_overwrite, started);
  EXPECT_EQ(info.file_size, FileSize());
}

TEST_F(EventLogLimitTest, MaxSizeIsTakenInWhole64KBlocksAndDefaultsTo20MB) {
  // Read before a limit is set, so this is the default.
  EXPECT_EQ(ReadEventLogInformation().limits.max_size, 20u * 1024 * 1024);
  // Sizes are rounded up to whole blocks, with one block as the least: 100000 becomes two blocks,
  // 131072 bytes. 0xFFFFFFFF rounds up to 2^32, which no longer fits a DWORD, so the result needs
  // 64 bits.
  struct Case {
    DWORD max_size;
    std::uint64_t taken;
  } cases[] = {
      {0, kLimit}, {1, kLimit}, {kLimit, kLimit}, {100000, 2 * kLimit}, {0xFFFFFFFF, 0x100000000}};
  for (const auto& c : cases) {
    SetLimit(kMaxSizeValue, c.max_size);
    EXPECT_EQ(ReadEventLogInformation().limits.max_size, c.taken) << c.max_size;
  }
}

// Retention keeps the events younger than it: a log full of them refuses new events, keeps every
// old one, and takes new ones again once the oldest have aged past it.
TEST_F(EventLogLimitTest, RetentionKeepsEventsAndAFullLogRefusesNewOnes) {
  struct Case {
    const char* why;
    DWORD retention;
  } cases[] = {{"never overwritten", kEventLogNeverOverwrite},
               {"kept a day", 86400},
               {"kept three seconds", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a folder of its own, so it starts with an empty log. The limits are set after
    // this line because they have to apply to the new folder.
    orva::testing::MachineFolder machine;
    SetLimit(kMaxSizeValue, kLimit);
    SetLimit(kRetentionValue, c.retention);
    Source source("Orva");
    // Counts the accepted events up to the first refusal. The bound of 2000 just ends the loop if
    // no refusal comes; at about 300 bytes an event the log is full long before.
    int written = 0;
    DWORD rc = ERROR_SUCCESS;
    while (written < 2000 && (rc = Report(source, written)) == ERROR_SUCCESS) ++written;
    EXPECT_EQ(rc, ERROR_LOG_FILE_FULL);
    auto records = ReadEventLog({});
    EXPECT_EQ(records.size(), static_cast<std::size_t>(written));
    // The oldest record is still number 1, so nothing was given up to make room before the
    // refusal.
    EXPECT_EQ(records.back().record_number, 1);
    EXPECT_EQ(ReadEventLogInformation().overwritten, 0);
    struct stat st {};
    ASSERT_EQ(stat(machine.File(kEventLogFile).c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_size), kLimit);
    if (c.retention == 3) {
      // Seconds are whole: three of them have passed for every event after 3.1 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(3100));
      EXPECT_EQ(Report(source, written), ERROR_SUCCESS);
      EXPECT_GT(ReadEventLogInformation().overwritten, 0);
    }
  }
  // The folders made in the loop are gone by now, so the fixture's own is made current again.
  SetMachineFolder(machine_.path());
}

TEST_F(EventLogLimitTest, AnEventLargerThanTheWholeLogIsRefusedAndTakesNothing) {
  SetLimit(kMaxSizeValue, kLimit);
  Source source("Orva");
  for (int n = 0; n < 10; ++n) ASSERT_EQ(Report(source, n), ERROR_SUCCESS);
  // 128 KiB for a log of 64 KiB: giving up old events could not make enough room. Retention is not
  // set here, so overwriting would be allowed, and the ten events must survive all the same.
  std::string data(2 * kLimit, 'd');
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(ReportEvent(source.get(), EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0,
                           static_cast<DWORD>(data.size()), nullptr, data.data()));
  EXPECT_EQ(GetLastError(), ERROR_LOG_FILE_FULL);
  EXPECT_EQ(ReadEventLog({}).size(), 10u);
  EXPECT_EQ(ReadEventLogInformation().overwritten, 0);
}

// Two processes and four threads flood one small log at once: every event is taken, and the log
// stays within its limit.
TEST_F(EventLogLimitTest, WritersInSeveralProcessesKeepTheLimitTogether) {
  SetLimit(kMaxSizeValue, kLimit);
  constexpr int kEach = 300;
  // Returns false at the first refusal instead of using an assertion, because a failure recorded
  // in a forked child would not reach the parent's test result. The child passes the answer on in
  // its exit code.
  auto flood = [](int writer) {
    Source source("Orva");
    for (int n = 0; n < kEach; ++n) {
      // Gives each writer numbers of its own: writer 2 takes 600 to 899.
      if (Report(source, writer * kEach + n) != ERROR_SUCCESS) return false;
    }
    return true;
  };
  std::vector<pid_t> children;
  // The children are forked before this test starts its threads. A fork copies just the calling
  // thread, and a lock held by another at that moment would stay locked in the child.
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetMachineFolder(machine_.path());  // the child opens its own connection
      // _exit keeps the child from running the rest of the test and its teardown.
      _exit(flood(p) ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  // The elements are chars and not bools, because vector<bool> packs several into one byte and
  // threads writing to neighbours would race.
  std::vector<char> ok(4, 0);
  // Writers 0 and 1 are the child processes, so the threads go on with 2 to 5.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { ok[t] = flood(2 + t); });
  for (auto& thread : threads) thread.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (char each : ok) EXPECT_TRUE(each);
  EXPECT_LE(FileSize(), kLimit);
  EventLogInformation info = ReadEventLogInformation();
  // Six writers with 300 events each make 1800. The sum comes out just if no process loses
  // overwrites that another has counted.
  EXPECT_EQ(info.overwritten + static_cast<std::int64_t>(ReadEventLog({}).size()), 6 * kEach);
}

// The message file is read from the registry at each call.
class EventMessageTest : public EventLogTest {
 protected:
  EventMessage Format(const std::vector<std::string>& strings = {"a"}) {
    // An id no test program's message table has.
    return FormatEventMessage("Orva", 0x0FEDCBA9, strings);
  }
};

TEST_F(EventMessageTest, ASourceWithoutAMessageFileIsNotRegistered) {
  // Four states count as not registered, tried in turn: no key for the source, a key without the
  // value, a value that is a number, and a text of blanks.
  EXPECT_EQ(Format().status, EventMessageStatus::kNotRegistered);

  HKEY key = nullptr;
  std::string path = std::string(kEventSourcesKey) + "\\Orva";
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(Format().status, EventMessageStatus::kNotRegistered);
  DWORD number = 1;
  ASSERT_EQ(RegSetValueEx(key, kEventMessageFileValue, 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Format().status, EventMessageStatus::kNotRegistered);
  SetMessageFile("Orva", "  ");
  EXPECT_EQ(Format().status, EventMessageStatus::kNotRegistered);
}

TEST_F(EventMessageTest, TheRegisteredFileDecidesWhatIsMissing) {
  std::string missing = machine_.File("missing.dll");
  std::string text_file = machine_.File("notes.txt");
  { std::ofstream(text_file) << "not a program\n"; }
  // A null module stands for the running program, which gives the test a real executable to
  // register.
  char program[4096] = {};
  ASSERT_GT(GetModuleFileName(nullptr, program, sizeof program), 0u);

  struct Case {
    std::string files;
    EventMessageStatus status;
  };
  // In a list, the file that got furthest decides: an unreadable one outweighs a missing one, and
  // a program that could be read outweighs both. A blank after the semicolon is skipped when
  // looking for the file, yet message.file keeps the value as it was written.
  const Case cases[] = {
      {missing, EventMessageStatus::kFileMissing},
      {text_file, EventMessageStatus::kFileUnreadable},
      {missing + ";" + text_file, EventMessageStatus::kFileUnreadable},
      // A program with no message table, or none with the id: read, and without the message.
      {program, EventMessageStatus::kMessageMissing},
      {text_file + "; " + program, EventMessageStatus::kMessageMissing},
  };
  for (const auto& c : cases) {
    // Registered as ORVA but asked for as Orva, so the source has to be found regardless of case.
    SetMessageFile("ORVA", c.files);
    EventMessage message = Format();
    EXPECT_EQ(message.status, c.status) << c.files;
    EXPECT_EQ(message.file, c.files);
    EXPECT_EQ(message.text, "");
    // A reason accompanies an unreadable file and is empty for the other states.
    EXPECT_EQ(message.reason.empty(), c.status != EventMessageStatus::kFileUnreadable)
        << message.reason;
  }
}

TEST_F(EventMessageTest, AnExpandableFileNameTakesTheEnvironment) {
  setenv("ORVA_EVENTLOG_TEST_FOLDER", machine_.path().c_str(), 1);
  // A variable that is not set stays in the name as written, percent signs included.
  SetMessageFile("Orva", "%ORVA_EVENTLOG_TEST_FOLDER%/messages.dll;%NOT_SET_ANYWHERE%/x.dll",
                 REG_EXPAND_SZ);
  EXPECT_EQ(Format().file, machine_.File("messages.dll") + ";%NOT_SET_ANYWHERE%/x.dll");
  // The same text as a plain REG_SZ is left alone: the type decides, not the percent signs.
  SetMessageFile("Orva", "%ORVA_EVENTLOG_TEST_FOLDER%/messages.dll", REG_SZ);
  EXPECT_EQ(Format().file, "%ORVA_EVENTLOG_TEST_FOLDER%/messages.dll");
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("ORVA_EVENTLOG_TEST_FOLDER");
}

// What the syslog sender thread hands over, captured in place of syslog.
struct SyslogLine {
  // Facility and level combined, as syslog takes them, for instance LOG_DAEMON | LOG_ERR.
  int priority;
  std::string ident;
  std::string text;
  bool operator==(const SyslogLine&) const = default;
};

// Where the sender thread and the test meet: CaptureLine stores lines here, and the static helpers
// of EventLogSyslogTest read them or hold the writer back.
struct SyslogCapture {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::string source;  // the running test's: lines of earlier tests' events are ignored
  std::vector<SyslogLine> lines;
  bool entered = false;  // the writer has been called
  bool hold = false;     // the writer waits while this is set, as a stuck daemon would
};

// The object outlives the single tests, so a line that arrives late still finds a valid mutex to
// lock.
SyslogCapture& Captured() {
  static SyslogCapture capture;
  return capture;
}

// Runs on the sender's thread. It announces itself through entered before it waits, so a test can
// tell that the sender is stuck here. The wait gives up the mutex, which lets the test call
// Release or look at the lines meanwhile.
void CaptureLine(int priority, const std::string& ident, const std::string& text) {
  SyslogCapture& c = Captured();
  std::unique_lock lock(c.mutex);
  if (ident != c.source) return;
  c.entered = true;
  c.changed.notify_all();
  c.changed.wait(lock, [&c] { return !c.hold; });
  c.lines.push_back({priority, ident, text});
  c.changed.notify_all();
}

class EventLogSyslogTest : public EventLogTest {
 protected:
  void SetUp() override {
    {
      SyslogCapture& c = Captured();
      std::lock_guard lock(c.mutex);
      // The name of the running test makes the source unique, which is what lets CaptureLine drop
      // late lines of other tests.
      c.source =
          std::string("Syslog") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
      c.lines.clear();
      c.entered = false;
      c.hold = false;
    }
    // Installed after the capture has been reset, so the first line is judged by this test's
    // source, and outside the block, so the mutex is not held during the call.
    eventlog_detail::SetSyslogWriter(&CaptureLine);
  }
  static std::string SourceName() {
    std::lock_guard lock(Captured().mutex);
    return Captured().source;
  }
  void TearDown() override {
    // Comes first, because a sender still waiting in CaptureLine would not be freed by replacing
    // the writer.
    Release();
    eventlog_detail::SetSyslogWriter(nullptr);
  }

  // The lines once there are n of them; a minute without them fails the test rather than hang it.
  static std::vector<SyslogLine> Lines(std::size_t n) {
    SyslogCapture& c = Captured();
    std::unique_lock lock(c.mutex);
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. On a timeout the
    // lines that did arrive are returned.
    EXPECT_TRUE(
        c.changed.wait_for(lock, std::chrono::minutes(1), [&] { return c.lines.size() >= n; }))
        << c.lines.size() << " of " << n << " lines arrived";
    return c.lines;
  }

  static void Hold() {
    std::lock_guard lock(Captured().mutex);
    Captured().hold = true;
  }
  // entered is cleared in SetUp and stays set after the first line, so this waits for the test's
  // first event and not for later ones.
  static void WaitUntilEntered() {
    SyslogCapture& c = Captured();
    std::unique_lock lock(c.mutex);
    ASSERT_TRUE(c.changed.wait_for(lock, std::chrono::minutes(1), [&] { return c.entered; }));
  }
  // Without the notification a writer already waiting would not look at hold again.
  static void Release() {
    std::lock_guard lock(Captured().mutex);
    Captured().hold = false;
    Captured().changed.notify_all();
  }
};

TEST_F(EventLogSyslogTest, EachEventGoesToSyslogWithThePriorityOfItsType) {
  const std::string ident = SourceName();
  Source source(ident.c_str());
  ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 50, {"here", "it broke"}));
  ASSERT_TRUE(source.Report(EVENTLOG_WARNING_TYPE, 101));
  ASSERT_TRUE(source.Report(EVENTLOG_INFORMATION_TYPE, 1, {"started"}));
  // Types other than error and warning go out as LOG_INFO, failed audits included.
  ASSERT_TRUE(source.Report(EVENTLOG_SUCCESS, 2));
  ASSERT_TRUE(source.Report(EVENTLOG_AUDIT_SUCCESS, 3));
  ASSERT_TRUE(source.Report(EVENTLOG_AUDIT_FAILURE, 4));
  // Without a message file the line names the source, the id and the strings.
  EXPECT_THAT(
      Lines(6),
      ElementsAre(
          SyslogLine{LOG_DAEMON | LOG_ERR, ident, ident + ": event id 50: \"here\", \"it broke\""},
          SyslogLine{LOG_DAEMON | LOG_WARNING, ident, ident + ": event id 101"},
          SyslogLine{LOG_DAEMON | LOG_INFO, ident, ident + ": event id 1: \"started\""},
          SyslogLine{LOG_DAEMON | LOG_INFO, ident, ident + ": event id 2"},
          SyslogLine{LOG_DAEMON | LOG_INFO, ident, ident + ": event id 3"},
          SyslogLine{LOG_DAEMON | LOG_INFO, ident, ident + ": event id 4"}));
}

TEST_F(EventLogSyslogTest, AnEventTheLogRefusesStillGoesToSyslog) {
  const std::string ident = SourceName();
  Source source(ident.c_str());
  ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 1));
  ASSERT_EQ(chmod(LogFile().c_str(), 0444), 0);
  EXPECT_FALSE(source.Report(EVENTLOG_ERROR_TYPE, 2));
  // Waits for both lines; the last one belongs to the event that ReportEvent has just refused.
  EXPECT_EQ(Lines(2).back().text, ident + ": event id 2");
}

TEST_F(EventLogSyslogTest, AStuckSyslogNeverHoldsUpReportEvent) {
  constexpr int kQueued = 1000;  // what the sender keeps while syslog does not take its lines
  const std::string ident = SourceName();
  Source source(ident.c_str());
  // Set before the first report, or event 0 could pass through the writer before it is held.
  Hold();
  ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, 0));
  WaitUntilEntered();  // the sender is stuck in syslog with event 0
  // Event 0 is already with the writer, so ids 1 to 1000 fill the queue and 1001 to 1500 find it
  // full. ReportEvent has to succeed for those as well.
  for (DWORD id = 1; id <= kQueued + 500; ++id)
    ASSERT_TRUE(source.Report(EVENTLOG_ERROR_TYPE, id)) << id;
  // The log itself takes all 1501 events, 0 to 1500, whatever becomes of their lines for syslog.
  EXPECT_EQ(ReadEventLog({}).size(), kQueued + 501u);

  Release();
  // Event 0, held in the writer, and the 1000 queued ones make 1001 lines.
  auto lines = Lines(kQueued + 1);
  ASSERT_EQ(lines.size(), kQueued + 1u);
  for (int id = 0; id <= kQueued; ++id) {
    EXPECT_EQ(lines[id].text, ident + ": event id " + std::to_string(id));
  }
}

}  // namespace
}  // namespace orva::win32
