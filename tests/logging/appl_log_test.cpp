/*
 * Checks the event log writer against a private machine folder that holds both the registry and
 * the event log. Constructing a TWCEventLog registers its source in the local registry and then
 * opens the log; Log and Write add records, which the tests read back through Events and compare
 * field by field. SourceValues shows what registration left behind, and RaisedBy captures the text
 * of a raised error. Failures are provoked by making files read-only or by changing the writer's
 * Handle.
 */
#include "logging/appl_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/win32_error_text.h"
#include "rtl/exceptions.h"
#include "rtl/sysutils.h"
#include "support/machine_folder.h"
#include "win32/eventlog.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace orva::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using win32::EventRecord;

// The registry path, below HKEY_LOCAL_MACHINE, at which a source is registered.
std::string SourceKey(const std::string& source) {
  return std::string(win32::kEventSourcesKey) + "\\" + source;
}

// The base class supplies machine_, the folder standing in for the computer, so a test starts
// without sources or events from another one.
class ApplLogTest : public testing::MachineTest {
 protected:
  static void SetString(const std::string& key_path, const char* name, const std::string& text) {
    win32::HKEY key = nullptr;
    ASSERT_EQ(win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, 0,
                                    win32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              win32::ERROR_SUCCESS);
    // The stored size includes the terminating zero, as REG_SZ data does: "kept" is written as 5
    // bytes. SourceValues takes that byte off again.
    ASSERT_EQ(win32::RegSetValueEx(key, name, 0, win32::REG_SZ,
                                   reinterpret_cast<const win32::BYTE*>(text.c_str()),
                                   static_cast<win32::DWORD>(text.size() + 1)),
              win32::ERROR_SUCCESS);
    win32::RegCloseKey(key);
  }

  // The source key's values as name=data, in the order they were set; empty when there is no key.
  static std::vector<std::string> SourceValues(const std::string& source) {
    std::vector<std::string> values;
    win32::HKEY key = nullptr;
    if (win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, SourceKey(source).c_str(), 0,
                            win32::KEY_READ, &key) != win32::ERROR_SUCCESS) {
      return values;
    }
    // The loop has no upper bound of its own and ends at the first call that does not succeed,
    // normally because no value has index i. Both sizes are set anew in each round, since the call
    // overwrites them with the lengths it returned.
    for (win32::DWORD i = 0;; ++i) {
      char name[256];
      win32::DWORD name_size = sizeof name;
      char data[4096];
      win32::DWORD data_size = sizeof data;
      win32::DWORD type = 0;
      if (win32::RegEnumValue(key, i, name, &name_size, nullptr, &type,
                              reinterpret_cast<win32::BYTE*>(data),
                              &data_size) != win32::ERROR_SUCCESS) {
        break;
      }
      EXPECT_EQ(type, win32::REG_SZ) << name;
      // Drops the terminating zero from the data; the test for 0 keeps the subtraction from
      // wrapping round when a value is empty.
      values.push_back(std::string(name) + "=" + std::string(data, data_size ? data_size - 1 : 0));
    }
    win32::RegCloseKey(key);
    return values;
  }

  // The newest record comes first, so Events().front() is the one just written.
  static std::vector<EventRecord> Events() { return win32::ReadEventLog({}); }

  // The file name without folder and last extension: "/opt/bin/demo.exe" gives "demo". With no
  // slash or no dot, npos makes the respective cut keep the whole text.
  static std::string ProgramStem() {
    std::string name = rtl::ProgramFileName();
    name = name.substr(name.rfind('/') + 1);
    return name.substr(0, name.rfind('.'));
  }

  // Catches rtl::Exception only; another kind of exception passes through and fails the test. The
  // fallback text makes a missing exception visible in the comparison.
  template <typename Body>
  static std::string RaisedBy(Body body) {
    try {
      body();
    } catch (const rtl::Exception& e) {
      return e.Message();
    }
    return "nothing raised";
  }
};

TEST_F(ApplLogTest, AnEmptySourceNameIsTheProgramsFileStem) {
  TWCEventLog log("", "");
  ASSERT_NE(ProgramStem(), "");
  EXPECT_EQ(log.SourceName, ProgramStem());
  EXPECT_EQ(log.ServerName, "");
  EXPECT_NE(log.Handle, nullptr);
  ASSERT_TRUE(log.Log(eltInformation, 0, 1, "started"));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, ProgramStem());
  EXPECT_THAT(SourceValues(ProgramStem()),
              ElementsAre("EventMessageFile=" + rtl::ProgramFileName()));
}

TEST_F(ApplLogTest, RegistrationGivesTheProgramAsMessageFileOnlyWhereThereIsNone) {
  std::string program = rtl::ProgramFileName();
  struct Case {
    const char* what;
    std::vector<std::string> before;  // value name and data pairs set first; none: no key
    std::vector<std::string> after;
  };
  // The last case writes the value name in lower case: it must count as present, so nothing is
  // added and the other file stays registered.
  const Case cases[] = {
      {"no key", {}, {"EventMessageFile=" + program}},
      {"a key without the value", {"Other", "kept"}, {"Other=kept", "EventMessageFile=" + program}},
      {"a value naming another file",
       {"eventmessagefile", "/opt/other/messages.dll"},
       {"eventmessagefile=/opt/other/messages.dll"}},
  };
  for (const auto& c : cases) {
    // Gives each case an empty registry of its own, so a key made by one case cannot satisfy the
    // next.
    testing::MachineFolder machine;
    // Takes name and data two at a time; an empty list sets nothing, and so the key does not exist
    // either.
    for (std::size_t i = 0; i + 1 < c.before.size(); i += 2) {
      SetString(SourceKey("Orva"), c.before[i].c_str(), c.before[i + 1]);
    }
    TWCEventLog log("", "Orva");
    EXPECT_THAT(SourceValues("Orva"), ElementsAreArray(c.after)) << c.what;
  }
}

TEST_F(ApplLogTest, TheSourceIsRegisteredLocallyWhateverTheServerName) {
  // The constructor raises because the named server cannot be reached, yet the key is there
  // afterwards: registration comes before the log is opened and does not depend on the server.
  std::string message = RaisedBy([] { TWCEventLog log("elsewhere", "Orva"); });
  EXPECT_THAT(SourceValues("Orva"), ElementsAre("EventMessageFile=" + rtl::ProgramFileName()));
  auto code = static_cast<int>(win32::RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(message, "Cannot register at EventViewer. LastError: " + std::to_string(code) + " (" +
                         common::Win32ErrorText(code) + ")");
}

TEST_F(ApplLogTest, ARegistryThatCannotBeWrittenDoesNotStopTheWriter) {
  // The key opens, and writing the missing value fails.
  SetString(SourceKey("Orva"), "Other", "kept");
  ASSERT_EQ(chmod(machine_.File("registry.db").c_str(), 0444), 0);
  win32::SetMachineFolder(machine_.path());  // the hive is opened anew, read-only
  TWCEventLog log("", "Orva");
  EXPECT_THAT(SourceValues("Orva"), ElementsAre("Other=kept"));
  EXPECT_TRUE(log.Log(eltWarning, 0, 101));
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(ApplLogTest, EachFormWritesItsStringsInOrderWithTheMappedType) {
  TWCEventLog log("", "Orva");
  struct Case {
    EventLogType type;
    std::uint16_t category;
    std::uint32_t id;
    std::vector<std::string> strings;
    win32::WORD written_type;
  };
  // The values reach the edges of the fields: category 0xFFFF fills 16 bits, 0xC0000064 uses the
  // top bits of the id, an empty string sits between two others, and \xe9 is a byte beyond ASCII.
  // They must come back unchanged.
  const Case cases[] = {
      {eltError, 0, 101, {}, win32::EVENTLOG_ERROR_TYPE},
      {eltWarning, 0, 1, {"started"}, win32::EVENTLOG_WARNING_TYPE},
      {eltInformation, 7, 50, {"location", "message"}, win32::EVENTLOG_INFORMATION_TYPE},
      {eltAuditSuccess, 0xFFFF, 0xC0000064, {"a", "", "c"}, win32::EVENTLOG_AUDIT_SUCCESS},
      {eltAuditFailure, 0, 0, {"caf\xe9"}, win32::EVENTLOG_AUDIT_FAILURE},
  };
  for (const auto& c : cases) {
    bool written = false;
    // The number of strings selects the overload at compile time, so each length needs a call of
    // its own.
    switch (c.strings.size()) {
      case 0:
        written = log.Log(c.type, c.category, c.id);
        break;
      case 1:
        written = log.Log(c.type, c.category, c.id, c.strings[0]);
        break;
      case 2:
        written = log.Log(c.type, c.category, c.id, c.strings[0], c.strings[1]);
        break;
      case 3:
        written = log.Log(c.type, c.category, c.id, c.strings[0], c.strings[1], c.strings[2]);
        break;
    }
    ASSERT_TRUE(written) << c.id;
    EventRecord r = Events().front();
    EXPECT_EQ(r.type, c.written_type) << c.id;
    EXPECT_EQ(r.category, c.category) << c.id;
    EXPECT_EQ(r.event_id, c.id);
    EXPECT_EQ(r.strings, c.strings) << c.id;
    EXPECT_EQ(r.source, "Orva");
    EXPECT_EQ(r.data, "");
  }
}

TEST_F(ApplLogTest, WriteTakesAListOneTextOrRawData) {
  TWCEventLog log("", "Orva");
  const std::vector<std::string> list{"one", "two"};
  ASSERT_TRUE(log.Write(eltError, 0, 1, list));
  EXPECT_EQ(Events().front().strings, list);
  ASSERT_TRUE(log.Write(eltError, 0, 2, std::string("only")));
  EXPECT_THAT(Events().front().strings, ElementsAre("only"));
  // The zero in the middle shows that the data is taken by its size and not cut at the first zero
  // byte; the expected text is built by size for the same reason.
  const char data[] = {1, 2, 0, 3};
  ASSERT_TRUE(log.Write(eltError, 0, 3, nullptr, data, sizeof data));
  EXPECT_THAT(Events().front().strings, IsEmpty());
  EXPECT_EQ(Events().front().data, std::string(data, sizeof data));
}

TEST_F(ApplLogTest, TheEventTextComesFromTheProgramsMessageTable) {
  TWCEventLog log("", "Orva");
  ASSERT_TRUE(log.Log(eltError, 0, 50, "location", "message"));
  EventRecord r = Events().front();
  EXPECT_THAT(r.strings, ElementsAre("location", "message"));
  // Looks up the message file through the source the constructor registered, then puts the two
  // strings into the text for event 50.
  win32::EventMessage text = win32::FormatEventMessage(r.source, r.event_id, r.strings);
  ASSERT_EQ(text.status, win32::EventMessageStatus::kFormatted) << text.file << " " << text.reason;
  EXPECT_EQ(text.text,
            "A Exception occurred at location.\r\nThe error message reads:\r\nmessage\r\n");
}

TEST_F(ApplLogTest, AnUnknownTypeRaisesAndWritesNothing) {
  TWCEventLog log("", "Orva");
  // Numbers that match no event type, forced in by the cast; the error names the number and no
  // record is written.
  for (int type : {5, 255}) {
    EXPECT_EQ(RaisedBy([&] { log.Log(static_cast<EventLogType>(type), 0, 1, "x"); }),
              "Invalid EventLogType supplied: " + std::to_string(type));
  }
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(ApplLogTest, AZeroHandleRaises) {
  TWCEventLog log("", "Orva");
  // The opened handle is kept and put back before log is destroyed, so that it is not lost.
  win32::HANDLE opened = log.Handle;
  log.Handle = nullptr;
  EXPECT_EQ(RaisedBy([&] { log.Log(eltError, 0, 1); }),
            "Cannot write to event log, because Handle is zero");
  log.Handle = opened;
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(ApplLogTest, AnEventTheLogRefusesIsReportedAsFalse) {
  TWCEventLog log("", "Orva");
  // One accepted event first, so that the log file exists and can be made read-only.
  ASSERT_TRUE(log.Log(eltInformation, 0, 1, "started"));
  ASSERT_EQ(chmod(machine_.File(win32::kEventLogFile).c_str(), 0444), 0);
  // Clears the last error, so that the access error found below must have been set by the refused
  // call.
  win32::SetLastError(win32::ERROR_SUCCESS);
  EXPECT_FALSE(log.Log(eltError, 0, 100, "refused"));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(ApplLogTest, ManyThreadsLogAtOnceWithoutALock) {
  // The shared writer is created before the threads start and released after they are joined; in
  // between they use it without any lock of their own.
  EventLog = std::make_unique<TWCEventLog>("", kServiceSourceName);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(EventLog->Log(eltWarning, 0, 110, "Client Error: " + std::to_string(t),
                                  "RemoteAddress: " + std::to_string(i), "ErrorEvent: Read"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EventLog.reset();

  // Each record is identified by its thread and round, such as "Client Error: 3 RemoteAddress: 7".
  // A failed insert means a duplicate, and the loops at the end look for all 8 x 25 = 200 pairs,
  // so a lost or mixed-up record shows as well.
  std::set<std::string> seen;
  for (const auto& r : Events()) {
    ASSERT_EQ(r.strings.size(), 3u);
    EXPECT_EQ(r.strings[2], "ErrorEvent: Read");
    EXPECT_TRUE(seen.insert(r.strings[0] + " " + r.strings[1]).second);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(seen.count("Client Error: " + std::to_string(t) +
                             " RemoteAddress: " + std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace orva::logging
