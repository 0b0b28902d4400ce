/*
 * Checks the trace and request logs from registry settings to the bytes in the files, and the
 * events written when a log loses its folder. LoadConfig stores settings and builds Config from
 * them; a writer is created after that, takes lines, and writes out what is queued when it is
 * destroyed, which is why many tests put it in an inner block and read the file afterwards. The
 * writers, EventLog and Config are process-wide objects, released in reverse order of dependence.
 * The last tests cover ProcessObjects, which creates and frees all four together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/win32_error_text.h"
#include "config/wc_config.h"
#include "itc_test_support.h"
#include "logging/appl_log.h"
#include "logging/html_log_writer.h"
#include "logging/log_writer.h"
#include "logging/process_objects.h"
#include "logging/trace_writer.h"
#include "rtl/registry.h"
#include "support/child_process.h"
#include "support/event_log.h"
#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/eventlog.h"

namespace orva::logging {
namespace {

using namespace std::chrono_literals;
using orva::testing::EventInsertions;
using orva::testing::ReadTextFile;

// The settings a test needs in the registry, then Config loaded from them.
class LogWritersTest : public orva::testing::MachineTest {
 protected:
  // Fixes the locale, because the date and time at the start of a line follow it and the patterns
  // below expect the C forms.
  static void SetUpTestSuite() { setenv("LC_ALL", "C", 1); }

  // The settings must be stored before the TWCConfig is built, since it loads them from the
  // registry. A test creates its writers after this call.
  void LoadConfig(std::int32_t trace_detailness, bool logging) {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteInteger("TraceDetailness", trace_detailness);
    registry.WriteBool("logging", logging);
    config::Config = std::make_unique<config::TWCConfig>();
  }
  // The writers go first, because they report lost lines through EventLog; Config goes last. This
  // also runs after a failed assertion, so no object is left for the next test.
  void TearDown() override {
    HtmlLog.reset();
    TraceWriter.reset();
    EventLog.reset();
    config::Config.reset();
  }

  // The logs folder does not exist in a new machine folder, so a writer given this name has to
  // make it.
  std::string file_ = machine_.File("logs/orva.trace");
};

// Slash, backslash and colon all end a folder, and the separator stays part of the result:
// "C:Orva.log" gives "C:". A bare file name gives an empty text.
TEST(FolderOfTest, EndsAtTheLastSeparatorOfAnyKind) {
  struct Case {
    const char* name;
    const char* folder;
  } cases[] = {
      {"/var/log/orva.trace", "/var/log/"},
      {"C:\\Orva\\Orva.log", "C:\\Orva\\"},
      {"C:Orva.log", "C:"},
      {"Orva.log", ""},
      {"/orva.log", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderOf(c.name), c.folder) << c.name;
}

TEST_F(LogWritersTest, AMissingFolderIsMadeOneLevelDeepOnly) {
  LoadConfig(3, true);
  {
    TLogWriter one_level(file_);
    EXPECT_TRUE(one_level.Enabled());
    one_level.WriteLine("line");
  }
  EXPECT_EQ(ReadTextFile(file_), "line\r\n");

  // Both a and b are missing, and a writer makes one folder only, so it stays disabled.
  TLogWriter two_levels(machine_.File("a/b/orva.trace"));
  EXPECT_FALSE(two_levels.Enabled());
  TLogWriter bare("orva.trace");
  EXPECT_FALSE(bare.Enabled());
  // A disabled writer accepts the line and drops it, and no file appears in the working directory.
  bare.WriteLine("nothing");
  EXPECT_FALSE(std::filesystem::exists("orva.trace"));
}

// A writer that would write but has no folder says so at the service's start, naming the file and
// the reason; one that is off loses nothing and says nothing.
TEST_F(LogWritersTest, AFolderThatCannotBeMadeIsOneEventAtTheStartForAWriterThatIsOn) {
  // An ordinary file where a folder is wanted, used by two of the cases: once as the parent and
  // once as the folder itself.
  std::ofstream(machine_.File("plain")) << "a file, no folder\n";
  struct Case {
    const char* why;
    std::string file;
    std::string reason;
  } cases[] = {
      {"two levels missing", machine_.File("a/b/orva.trace"),
       "Cannot create the folder \"" + machine_.File("a/b") + "\". LastError: 3 (" +
           common::Win32ErrorText(3) + ")"},
      {"under a file", machine_.File("plain/sub/orva.trace"),
       "Cannot create the folder \"" + machine_.File("plain/sub") + "\". LastError: 3 (" +
           common::Win32ErrorText(3) + ")"},
      {"a file in the folder's place", machine_.File("plain/orva.trace"),
       "Cannot create the folder \"" + machine_.File("plain") + "\". LastError: 183 (" +
           common::Win32ErrorText(183) + ")"},
      {"no folder part", "orva.trace", "The file name has no folder part."},
  };
  EventLog = std::make_unique<TWCEventLog>("", kServiceSourceName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Events pile up over the cases, so each one counts from here instead of expecting an empty
    // log.
    const auto before = EventInsertions(140).size();
    LoadConfig(0, false);
    TraceWriter = std::make_unique<TWCTraceWriter>(c.file);
    HtmlLog = std::make_unique<THtmlLogWriter>(c.file);
    EXPECT_FALSE(TraceWriter->Enabled());
    // The reason is recorded for a writer that is switched off as well; only the report depends on
    // its being on.
    EXPECT_EQ(TraceWriter->FolderError(), c.reason);
    ReportMissingLogFolders();
    EXPECT_EQ(EventInsertions(140).size(), before);

    LoadConfig(1, true);
    TraceWriter = std::make_unique<TWCTraceWriter>(c.file);
    HtmlLog = std::make_unique<THtmlLogWriter>(c.file);
    EXPECT_EQ(EventInsertions(140).size(), before);  // not at creation: an install writes no log
    ReportMissingLogFolders();
    HtmlLog.reset();
    TraceWriter.reset();
    auto events = EventInsertions(140);
    // One event from the trace and one from the request log. Both were given the same file, so
    // their strings are equal.
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before], (std::vector<std::string>{c.file, c.reason}));
    EXPECT_EQ(events[before + 1], (std::vector<std::string>{c.file, c.reason}));
  }
}

// The folder goes while the writer runs: its first lost line is one event, however many follow,
// and the first line written once the folder is back is another; the lines go on by themselves.
TEST_F(LogWritersTest, AStreakOfLostLinesIsOneEventAndTheFirstLineWrittenAfterItAnother) {
  LoadConfig(3, true);
  EventLog = std::make_unique<TWCEventLog>("", kServiceSourceName);
  const std::string folder = machine_.File("logs");
  {
    TLogWriter writer(file_);
    int reports = 0;
    writer.OnError = [&](TThreadedFileWriter*, const std::string&, const std::string&) {
      ++reports;
    };
    writer.WriteLine("before");
    // Waits until the first line is in the file; otherwise the folder might vanish before that
    // line was written, and it would count as lost as well.
    ASSERT_TRUE(itc::testing::PumpUntil([&] { return ReadTextFile(file_) == "before\r\n"; }));

    std::filesystem::remove_all(folder);
    writer.WriteLine("lost");
    writer.WriteLine("lost too");
    // Two failures at 5 seconds each take about 10, so the limit of 20 leaves room.
    ASSERT_TRUE(itc::testing::PumpUntil([&] { return reports == 2; }, 20s));  // 5 s each
    // While lines are still being lost, nothing may announce that writing works again.
    EXPECT_TRUE(EventInsertions(142).empty());

    std::filesystem::create_directory(folder);
    writer.WriteLine("after");
    ASSERT_TRUE(itc::testing::PumpUntil([&] { return !EventInsertions(142).empty(); }));
    // The file starts anew with "after": "before" went with the deleted folder, and the two lost
    // lines are not written later.
    EXPECT_EQ(ReadTextFile(file_), "after\r\n");
  }
  // Read once the writer is gone, so the count is final: two lost lines gave one event 141, and
  // the recovery gave one event 142.
  EXPECT_EQ(EventInsertions(141),
            (std::vector<std::vector<std::string>>{{file_, "Cannot open trace file \"" + file_ +
                                                               "\". LastError: 3 (" +
                                                               common::Win32ErrorText(3) + ")"}}));
  EXPECT_EQ(EventInsertions(142), (std::vector<std::vector<std::string>>{{file_}}));
}

TEST_F(LogWritersTest, TraceWritesTheLevelsUpToTheDetailWithDateAndTime) {
  // With detail 2 the error and service levels pass and the detail level is held back, so two of
  // the three lines are expected.
  LoadConfig(2, true);
  {
    TWCTraceWriter writer(file_);
    EXPECT_EQ(writer.Detail(), 2);
    writer.Trace("error", TraceLevel::kError);
    writer.Trace("session", TraceLevel::kService);
    writer.Trace("detail", TraceLevel::kDetail);
  }
  std::string content = ReadTextFile(file_);
  // The C locale's short date and long time.
  std::regex line(R"(\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)? (\w+)\r\n)");
  // Collects the word after the date from each matching line. The time is optional in the pattern,
  // and a line of another form would be missing from the list.
  std::vector<std::string> texts;
  for (std::sregex_iterator it(content.begin(), content.end(), line), end; it != end; ++it)
    texts.push_back((*it)[2]);
  EXPECT_EQ(texts, (std::vector<std::string>{"error", "session"})) << content;
}

// The date and time text is kept for a second, but a machine folder with other regional
// settings shows in the next line at once.
TEST_F(LogWritersTest, TheLineTimeFollowsAnotherMachineFoldersRegionalSettingsAtOnce) {
  const std::string before = LineTimeText();
  EXPECT_TRUE(std::regex_match(before, std::regex(R"(\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)?)")))
      << before;
  orva::testing::MachineFolder other;  // now the process's machine folder
  rtl::TRegistry registry;
  registry.SetRootKey(win32::HKEY_CURRENT_USER);
  ASSERT_TRUE(registry.OpenKey("\\Control Panel\\International", true));
  // Under the C locale 9 March 2024 reads 03/09/24, with this setting 09.03.2024. The second
  // pattern cannot match a text kept from before the switch, even within the same second.
  registry.WriteString("sShortDate", "dd.MM.yyyy");
  const std::string after = LineTimeText();
  EXPECT_TRUE(std::regex_match(after, std::regex(R"(\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)?)")))
      << after;
}

// At detail 0 even an error is not traced. The file is opened only to write a line, so it does not
// come into being.
TEST_F(LogWritersTest, DetailZeroNeverCreatesTheTraceFile) {
  LoadConfig(0, true);
  {
    TWCTraceWriter writer(file_);
    writer.Trace("error", TraceLevel::kError);
  }
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(LogWritersTest, TheRequestLogHidesEveryPasswordAndHonoursTheSwitch) {
  LoadConfig(0, true);
  std::string log = machine_.File("logs/orva.log");
  {
    THtmlLogWriter writer(log);
    // The value of P is replaced up to the next & or space, whichever case the name has, and the
    // name keeps its case. The mask is eight stars for "secret", for "lower" and for an empty
    // value alike, so it does not give away the length.
    writer.LogRequest("10.0.0.7", "GET /?U=anna&P=secret&E=CA HTTP/1.0");
    writer.LogRequest("10.0.0.7", "GET /?U=anna&p=lower HTTP/1.0");
    writer.LogRequest("10.0.0.7", "GET /?U=anna&P=&E=CO HTTP/1.0");
    writer.LogRequest("10.0.0.7", "GET / HTTP/1.0");
    // A request line cut from a header with CR LF lines keeps its CR; the log's line does not.
    writer.LogRequest("10.0.0.8", "GET /?U=anna&P=secret HTTP/1.1\r");
  }
  std::string content = ReadTextFile(log);
  EXPECT_EQ(content.find("secret"), std::string::npos);
  // The carriage return that came with the request must be removed, or it would stand before the
  // one that ends the log line.
  EXPECT_EQ(content.find("\r\r"), std::string::npos) << content;
  EXPECT_NE(content.find(" 10.0.0.8 GET /?U=anna&P=******** HTTP/1.1\r\n"), std::string::npos)
      << content;
  EXPECT_NE(content.find(" 10.0.0.7 GET /?U=anna&P=********&E=CA HTTP/1.0\r\n"), std::string::npos)
      << content;
  EXPECT_NE(content.find(" 10.0.0.7 GET /?U=anna&p=******** HTTP/1.0\r\n"), std::string::npos);
  EXPECT_NE(content.find(" 10.0.0.7 GET /?U=anna&P=********&E=CO HTTP/1.0\r\n"), std::string::npos);
  EXPECT_NE(content.find(" 10.0.0.7 GET / HTTP/1.0\r\n"), std::string::npos);

  // The same request with logging switched off: the setting is taken from a newly loaded Config,
  // and no file is created.
  config::Config.reset();
  LoadConfig(0, false);
  std::string off = machine_.File("logs/off.log");
  {
    THtmlLogWriter writer(off);
    writer.LogRequest("10.0.0.7", "GET / HTTP/1.0");
  }
  EXPECT_FALSE(std::filesystem::exists(off));
}

// The logrotate configuration we ship, pointed at this test's folder: the writers, which open
// their file for every write, go on in a fresh file, and the rotated one keeps what came before.
TEST_F(LogWritersTest, TheShippedRotationLetsBothWritersGoOnInAFreshFile) {
  if (!orva::testing::HaveProgram("logrotate"))
    GTEST_SKIP() << "no logrotate (scripts/install-deps installs it)";
  LoadConfig(1, true);
  std::string config = ReadTextFile(ORVA_SOURCE_DIR "/scripts/logrotate.d/orva");
  // Makes sure the shipped text still names the folder replaced below; without a match, logrotate
  // would work on the wrong place.
  ASSERT_NE(config.find("/var/log/orva/"), std::string::npos);
  std::string folder = machine_.File("logs");
  for (auto at = config.find("/var/log/orva/"); at != std::string::npos;
       at = config.find("/var/log/orva/", at)) {
    // 14 is the length of "/var/log/orva/"; the loop replaces each occurrence with this test's
    // folder.
    config.replace(at, 14, folder + "/");
  }
  std::string config_file = machine_.File("logrotate.conf");
  std::ofstream(config_file) << config;

  // Polls up to 500 times with 10 ms between, about 5 seconds, because the writers write in the
  // background. The final read decides the result, so text arriving during the last pause still
  // counts.
  auto wait_for = [](const std::string& path, const std::string& text) {
    for (int i = 0; i < 500 && ReadTextFile(path).find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ReadTextFile(path).find(text) != std::string::npos;
  };
  std::string log = folder + "/orva.log", trace = folder + "/orva.trace";
  {
    THtmlLogWriter requests(log);
    TWCTraceWriter tracer(trace);
    requests.LogRequest("10.0.0.1", "GET /before HTTP/1.0");
    tracer.Trace("before", TraceLevel::kError);
    // Both first lines must be in their files before the rotation, or a late one would end up in
    // the fresh file.
    ASSERT_TRUE(wait_for(log, "/before") && wait_for(trace, "before"));

    // --force rotates even though the files are small and new, and the separate state file keeps
    // the machine's own rotation record out of the test.
    auto rotated = orva::testing::RunProgram(
        {"logrotate", "--force", "--state", machine_.File("logrotate.state"), config_file});
    ASSERT_EQ(rotated.exit_code, 0) << rotated.err;

    requests.LogRequest("10.0.0.1", "GET /after HTTP/1.0");
    tracer.Trace("after", TraceLevel::kError);
  }
  // The block above has ended, so the writers have written their last lines. The rotated copy is
  // looked for under the same name with ".1" added.
  for (const auto& path : {log, trace}) {
    std::string now = ReadTextFile(path), old = ReadTextFile(path + ".1");
    EXPECT_NE(now.find("after"), std::string::npos) << path;
    EXPECT_EQ(now.find("before"), std::string::npos) << path;
    EXPECT_NE(old.find("before"), std::string::npos) << path;
    EXPECT_EQ(old.find("after"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace orva::logging

namespace orva::logging {
namespace {

// Needs no clean-up of its own, unlike the fixture above: the tests themselves check that the
// process-wide objects are gone at the end.
class ProcessObjectsTest : public orva::testing::MachineTest {
 protected:
  static void SetUpTestSuite() { setenv("LC_ALL", "C", 1); }
};

TEST_F(ProcessObjectsTest, MakesEveryObjectFromTheSettingsAndFreesThemAll) {
  {
    // The inner block releases the registry object before the settings are read.
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteString("TraceFile", machine_.File("orva.trace"));
    registry.WriteString("LogFile", machine_.File("orva.log"));
    registry.WriteInteger("TraceDetailness", 2);
  }
  {
    // The constructor fills the four process-wide pointers and the destructor empties them. Lines
    // still queued at that point must reach the files, which the checks after the block confirm.
    ProcessObjects objects;
    ASSERT_TRUE(config::Config && EventLog && TraceWriter && HtmlLog);
    EXPECT_EQ(TraceWriter->FileName(), machine_.File("orva.trace"));
    EXPECT_EQ(TraceWriter->Detail(), 2);
    TraceWriter->Trace("started", TraceLevel::kService);
    HtmlLog->LogRequest("127.0.0.1", "GET / HTTP/1.0");
  }
  EXPECT_FALSE(config::Config || EventLog || TraceWriter || HtmlLog);
  EXPECT_NE(ReadTextFile(machine_.File("orva.trace")).find(" started\r\n"), std::string::npos);
  EXPECT_NE(ReadTextFile(machine_.File("orva.log")).find(" 127.0.0.1 GET / HTTP/1.0\r\n"),
            std::string::npos);
}

TEST_F(ProcessObjectsTest, AWrongTypedSettingStopsTheStartBeforeAnyFileExists) {
  {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteString("TraceFile", machine_.File("orva.trace"));
    // Stores the number as text: the value exists but has the wrong type, so reading it as an
    // integer raises instead of falling back to a default.
    registry.WriteString("TraceDetailness", "3");
  }
  // A constructor that throws gets no destructor call, so the next check matters: none of the four
  // pointers may be left set by a start that failed.
  EXPECT_THROW(ProcessObjects objects, rtl::ERegistryException);
  EXPECT_FALSE(config::Config || EventLog || TraceWriter || HtmlLog);
  EXPECT_FALSE(std::filesystem::exists(machine_.File("orva.trace")));
}

}  // namespace
}  // namespace orva::logging
