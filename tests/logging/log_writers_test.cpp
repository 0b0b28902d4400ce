#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "config/wc_config.h"
#include "logging/appl_log.h"
#include "logging/html_log_writer.h"
#include "logging/log_writer.h"
#include "logging/process_objects.h"
#include "logging/trace_writer.h"
#include "rtl/registry.h"
#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::logging {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The settings a test needs in the registry, then Config loaded from them.
class LogWritersTest : public orva::testing::MachineTest {
 protected:
  static void SetUpTestSuite() { setenv("LC_ALL", "C", 1); }

  void LoadConfig(std::int32_t trace_detailness, bool logging) {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteInteger("TraceDetailness", trace_detailness);
    registry.WriteBool("logging", logging);
    config::Config = std::make_unique<config::TWCConfig>();
  }
  void TearDown() override { config::Config.reset(); }

  std::string file_ = machine_.File("logs/orva.trace");
};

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
  EXPECT_EQ(ReadAll(file_), "line\r\n");

  TLogWriter two_levels(machine_.File("a/b/orva.trace"));
  EXPECT_FALSE(two_levels.Enabled());
  TLogWriter bare("orva.trace");
  EXPECT_FALSE(bare.Enabled());
  bare.WriteLine("nothing");
  EXPECT_FALSE(std::filesystem::exists("orva.trace"));
}

TEST_F(LogWritersTest, TraceWritesTheLevelsUpToTheDetailWithDateAndTime) {
  LoadConfig(2, true);
  {
    TWCTraceWriter writer(file_);
    EXPECT_EQ(writer.Detail(), 2);
    writer.Trace("error", TraceLevel::kError);
    writer.Trace("session", TraceLevel::kService);
    writer.Trace("detail", TraceLevel::kDetail);
  }
  std::string content = ReadAll(file_);
  // The C locale's short date and long time.
  std::regex line(R"(\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)? (\w+)\r\n)");
  std::vector<std::string> texts;
  for (std::sregex_iterator it(content.begin(), content.end(), line), end; it != end; ++it)
    texts.push_back((*it)[2]);
  EXPECT_EQ(texts, (std::vector<std::string>{"error", "session"})) << content;
}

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
    writer.LogRequest("10.0.0.7", "GET /?U=anna&P=secret&E=CA HTTP/1.0");
    writer.LogRequest("10.0.0.7", "GET /?U=anna&p=lower HTTP/1.0");
    writer.LogRequest("10.0.0.7", "GET /?U=anna&P=&E=CO HTTP/1.0");
    writer.LogRequest("10.0.0.7", "GET / HTTP/1.0");
    // A request line cut from a header with CR LF lines keeps its CR; the log's line does not.
    writer.LogRequest("10.0.0.8", "GET /?U=anna&P=secret HTTP/1.1\r");
  }
  std::string content = ReadAll(log);
  EXPECT_EQ(content.find("secret"), std::string::npos);
  EXPECT_EQ(content.find("\r\r"), std::string::npos) << content;
  EXPECT_NE(content.find(" 10.0.0.8 GET /?U=anna&P=******** HTTP/1.1\r\n"), std::string::npos)
      << content;
  EXPECT_NE(content.find(" 10.0.0.7 GET /?U=anna&P=********&E=CA HTTP/1.0\r\n"), std::string::npos)
      << content;
  EXPECT_NE(content.find(" 10.0.0.7 GET /?U=anna&p=******** HTTP/1.0\r\n"), std::string::npos);
  EXPECT_NE(content.find(" 10.0.0.7 GET /?U=anna&P=********&E=CO HTTP/1.0\r\n"), std::string::npos);
  EXPECT_NE(content.find(" 10.0.0.7 GET / HTTP/1.0\r\n"), std::string::npos);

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
  std::string config = ReadAll(ORVA_SOURCE_DIR "/scripts/logrotate.d/orva");
  ASSERT_NE(config.find("/var/log/orva/"), std::string::npos);
  std::string folder = machine_.File("logs");
  for (auto at = config.find("/var/log/orva/"); at != std::string::npos;
       at = config.find("/var/log/orva/", at)) {
    config.replace(at, 14, folder + "/");
  }
  std::string config_file = machine_.File("logrotate.conf");
  std::ofstream(config_file) << config;

  auto wait_for = [](const std::string& path, const std::string& text) {
    for (int i = 0; i < 500 && ReadAll(path).find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ReadAll(path).find(text) != std::string::npos;
  };
  std::string log = folder + "/orva.log", trace = folder + "/orva.trace";
  {
    THtmlLogWriter requests(log);
    TWCTraceWriter tracer(trace);
    requests.LogRequest("10.0.0.1", "GET /before HTTP/1.0");
    tracer.Trace("before", TraceLevel::kError);
    ASSERT_TRUE(wait_for(log, "/before") && wait_for(trace, "before"));

    auto rotated = orva::testing::RunProgram(
        {"logrotate", "--force", "--state", machine_.File("logrotate.state"), config_file});
    ASSERT_EQ(rotated.exit_code, 0) << rotated.err;

    requests.LogRequest("10.0.0.1", "GET /after HTTP/1.0");
    tracer.Trace("after", TraceLevel::kError);
  }
  for (const auto& path : {log, trace}) {
    std::string now = ReadAll(path), old = ReadAll(path + ".1");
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

class ProcessObjectsTest : public orva::testing::MachineTest {
 protected:
  static void SetUpTestSuite() { setenv("LC_ALL", "C", 1); }
};

TEST_F(ProcessObjectsTest, MakesEveryObjectFromTheSettingsAndFreesThemAll) {
  {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteString("TraceFile", machine_.File("orva.trace"));
    registry.WriteString("LogFile", machine_.File("orva.log"));
    registry.WriteInteger("TraceDetailness", 2);
  }
  {
    ProcessObjects objects;
    ASSERT_TRUE(config::Config && EventLog && TraceWriter && HtmlLog);
    EXPECT_EQ(TraceWriter->FileName(), machine_.File("orva.trace"));
    EXPECT_EQ(TraceWriter->Detail(), 2);
    TraceWriter->Trace("started", TraceLevel::kService);
    HtmlLog->LogRequest("127.0.0.1", "GET / HTTP/1.0");
  }
  EXPECT_FALSE(config::Config || EventLog || TraceWriter || HtmlLog);
  EXPECT_NE(ReadAll(machine_.File("orva.trace")).find(" started\r\n"), std::string::npos);
  EXPECT_NE(ReadAll(machine_.File("orva.log")).find(" 127.0.0.1 GET / HTTP/1.0\r\n"),
            std::string::npos);
}

TEST_F(ProcessObjectsTest, AWrongTypedSettingStopsTheStartBeforeAnyFileExists) {
  {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteString("TraceFile", machine_.File("orva.trace"));
    registry.WriteString("TraceDetailness", "3");
  }
  EXPECT_THROW(ProcessObjects objects, rtl::ERegistryException);
  EXPECT_FALSE(config::Config || EventLog || TraceWriter || HtmlLog);
  EXPECT_FALSE(std::filesystem::exists(machine_.File("orva.trace")));
}

}  // namespace
}  // namespace orva::logging
