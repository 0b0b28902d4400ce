// orva-admin status and metrics against the running service: what it counts as phones use it,
// what it reports of its logs, events and calendar sources, in Prometheus' format checked line by
// line as node_exporter's parser would take it, and in JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/machine_folder.h"
#include "support/orva_service.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs orva-admin's metrics and status commands, with the service stopped and running, and checks
// what they print. The fixture prepares a store with the account and mailbox anna and installs the
// service, but leaves the start to each test, so that settings and sources can be put in place
// first. Start sets port_ and orva_, and Page needs both, as it talks to the running service.
// Metrics text goes through ParseExposition, which gives samples, types and a fault; JSON goes
// through a Python expression in StatusField.
constexpr const char* kOrvaKey = "HKLM\\Software\\TARROW\\Orva";
constexpr const char* kPassword = "Phone-Pw1";

// The text exposition format (0.0.4) as a strict scraper reads it: every sample's family has its
// TYPE before it, a family's lines come together, names and labels are well formed, values are
// numbers. Gives the samples by their full name ("family{labels}"), or the first fault.
struct Exposition {
  // Keyed by the text as printed, label order and escapes included, so a lookup must spell the
  // labels just as the program does. A sample without labels has the bare family name as its key.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  // Empty when the whole text was taken. Otherwise reading ended at the faulty line, and samples
  // and types hold only what came up to there.
  std::string fault;
};

// Tries each line as HELP, then TYPE, then a sample, and takes a line that fits none of them as a
// fault. That also refuses blank lines, free comments and samples with a timestamp after the
// value.
Exposition ParseExposition(const std::string& text) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::regex kHelp("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]*");
  // A histogram or summary matches no pattern and so ends as a fault; the sample lookup below
  // relies on that.
  static const std::regex kType("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|untyped)");
  // Group 1 is the family, group 2 the label block with its braces and group 7 the value. Groups 3
  // to 6 serve only the repetitions, but a group added before the value would shift m[7].
  static const std::regex kSample(
      "([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{([a-zA-Z_][a-zA-Z0-9_]*=\"([^\"\\\\\n]|\\\\[\\\\\"n])*\""
      "(,[a-zA-Z_][a-zA-Z0-9_]*=\"([^\"\\\\\n]|\\\\[\\\\\"n])*\")*)?\\})? ([^ ]+)");
  Exposition result;
  // Looked at before the loop, because getline returns a last line without its line feed like any
  // other. Empty text passes, with no samples.
  if (!text.empty() && text.back() != '\n') result.fault = "no line feed at the end";
  std::set<std::string> helped, closed;
  std::string current;  // the family whose lines come now
  std::istringstream lines(text);
  std::string line;
  // Makes the family the current one, or returns false if its block has ended. For lines of a, b,
  // a: the step to b puts a into closed, so the third line is refused.
  auto enter = [&](const std::string& family) {
    if (family == current) return true;
    if (closed.count(family)) return false;  // its lines came apart
    if (!current.empty()) closed.insert(current);
    current = family;
    return true;
  };
  while (result.fault.empty() && std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) {
      if (!helped.insert(m[1]).second || !enter(m[1])) result.fault = "HELP again: " + line;
    } else if (std::regex_match(line, m, kType)) {
      if (result.types.count(m[1]) || !enter(m[1])) result.fault = "TYPE again or late: " + line;
      result.types[m[1]] = m[2];
    } else if (std::regex_match(line, m, kSample)) {
      std::string family = m[1], value = m[7];
      // The sample's own name is looked up, with no suffix taken off; that fits because the types
      // taken here have no _sum or _bucket samples.
      if (!result.types.count(family)) result.fault = "a sample before its TYPE: " + line;
      if (!enter(family)) result.fault = "a family's lines apart: " + line;
      // strtod has to stop exactly at the end of the value: for "one" it takes nothing, and for
      // "1x" it would stop after the 1, so both are faults.
      char* end = nullptr;
      double number = std::strtod(value.c_str(), &end);
      if (value == "+Inf")
        number = HUGE_VAL;
      else if (end != value.c_str() + value.size() || value.empty())
        result.fault = "no number: " + line;
      // emplace refuses a key that is there already, which is how a repeated sample shows. For a
      // sample without labels m[2] is empty.
      if (!result.samples.emplace(family + std::string(m[2]), number).second)
        result.fault = "a sample twice: " + line;
    } else {
      result.fault = "no line of the format: " + line;
    }
  }
  return result;
}

// The text that must pass has all three escapes in one label value, samples with and without
// labels in one family, a family without HELP, and +Inf.
TEST(ExpositionParserTest, TakesTheFormatAndNoFaultOfIt) {
  EXPECT_EQ(ParseExposition("# HELP a_total A.\n# TYPE a_total counter\n"
                            "a_total{x=\"1\",y=\"q\\\"\\\\\\n\"} 3\na_total 4\n"
                            "# TYPE b gauge\nb +Inf\n")
                .fault,
            "");
  // Each text after the first brings its TYPE line, so that it is refused for the rule it breaks
  // and not for a missing TYPE.
  const char* faults[] = {
      "a 1\n",                                            // no TYPE
      "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na 2\n",  // a's lines apart
      "# TYPE a gauge\na{x=\"\\t\"} 1\n",                 // an escape the format lacks
      "# TYPE a gauge\na{x=1} 1\n",                       // an unquoted label
      "# TYPE a gauge\na one\n",                          // no number
      "# TYPE a gauge\na 1\na 2\n",                       // the same sample twice
      "# TYPE a gauge\na 1",                              // no last line feed
  };
  for (const char* text : faults) EXPECT_NE(ParseExposition(text).fault, "") << text;
}

class StatusMetricsTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
    ASSERT_NO_FATAL_FAILURE(
        Admin({"account", "add", "anna", "--password-stdin"}, std::string(kPassword) + "\n"));
    ASSERT_NO_FATAL_FAILURE(Admin({"mailbox", "add", "anna", "--account", "anna"}));
    ASSERT_NO_FATAL_FAILURE(InstallOrva(machine_));
  }
  // Tests that start no service come here with orva_ still empty, so StopOrva has to go on taking
  // an empty pointer.
  void TearDown() override { StopOrva(orva_); }

  // Starts the service with extra settings (NAME, TYPE, DATA) on top of the tests' own.
  void Start(const std::vector<std::vector<std::string>>& settings) {
    // A port that FreePort found can be taken by another process before the service binds it, so a
    // failed start is tried again, three times at most, with a new port and the settings written
    // anew.
    for (int attempt = 0; attempt < 3 && !orva_; ++attempt) {
      port_ = FreePort();
      WriteSettings(machine_, port_);
      for (const auto& s : settings)
        Admin({"reg", "add", kOrvaKey, "/v", s[0], "/t", s[1], "/d", s[2], "/f"});
      orva_ = StartOrva(port_, machine_.File("orva.out"));
    }
    ASSERT_TRUE(orva_) << ReadTextFile(machine_.File("orva.out"));
  }
  std::string Page(const std::string& query) {
    return Fetch(port_, "GET /" + query + " HTTP/1.0\r\n\r\n");
  }
  static ProgramResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(args);
  }
  // The checks here count in a WaitUntil condition too: one malformed page during the polling
  // fails the test, even if a later page is right.
  Exposition Metrics() {
    ProgramResult metrics = Run({"metrics"});
    EXPECT_EQ(metrics.exit_code, 0) << metrics.err;
    Exposition parsed = ParseExposition(metrics.out);
    EXPECT_EQ(parsed.fault, "") << metrics.out;
    return parsed;
  }
  // A field of status --json, by a Python expression on d.
  std::string StatusField(const std::string& expression) {
    ProgramResult status = Run({"status", "--json"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    // The expression is pasted into print(), so several values parted by commas come out on one
    // line with blanks between them, as in "trace True False". JSON's true and null arrive as True
    // and None.
    ProgramResult field =
        RunProgram({"/usr/bin/python3", "-c",
                    "import json,sys; d=json.load(sys.stdin); print(" + expression + ")"},
                   {.stdin_text = status.out, .environment = {}, .prefix = {}});
    EXPECT_EQ(field.exit_code, 0) << field.err << status.out;
    std::string text = field.out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::unique_ptr<ChildProcess> orva_;
  int port_ = 0;
};

TEST_F(StatusMetricsTest, MetricsCountWhatPhonesDidInPrometheusFormat) {
  // Two failures in a row lock the account; the third try meets the lock.
  ASSERT_NO_FATAL_FAILURE(Admin({"account", "policy", "--threshold", "2"}));
  // A source nobody answers: the service's first background sync fails.
  ASSERT_NO_FATAL_FAILURE(
      Admin({"calendar", "source", "set", "anna",
             "http://127.0.0.1:" + std::to_string(FreePort()) + "/cal.ics", "--no-check"}));
  // The log gets a folder of its own, so that the test can later remove that folder and leave the
  // rest of the machine folder alone.
  ASSERT_NO_FATAL_FAILURE(Start({{"LogFile", "REG_SZ", machine_.File("logs/orva.log")}}));

  EXPECT_THAT(Page(""), HasSubstr("200 OK"));
  EXPECT_THAT(Page(std::string("?U=anna&P=") + kPassword), HasSubstr("200 OK"));
  for (int i = 0; i < 3; ++i) Page("?U=anna&P=wrong");
  // A sample that is not printed yet reads as 0 through operator[], so the wait goes on until the
  // counter exists and has counted a failure.
  ASSERT_TRUE(WaitUntil(
      [&] { return Metrics().samples["orva_source_syncs_total{result=\"failed\"}"] >= 1; }, 30s));

  Exposition m = Metrics();
  EXPECT_EQ(m.samples["orva_up"], 1);
  EXPECT_GT(m.samples["orva_resident_memory_bytes"], 1e6);
  EXPECT_EQ(m.types["orva_requests_total"], "counter");
  // The counts are exact because just five pages were asked: the bare one, the one with the right
  // password, and three wrong tries, of which the threshold of 2 lets two be refused and the third
  // meet the lock.
  EXPECT_EQ(m.samples["orva_requests_total{view=\"logon\",result=\"ok\"}"], 1);
  EXPECT_EQ(m.samples["orva_requests_total{view=\"list\",result=\"ok\"}"], 1);
  EXPECT_EQ(m.samples["orva_requests_total{view=\"list\",result=\"refused\"}"], 2);
  EXPECT_EQ(m.samples["orva_requests_total{view=\"list\",result=\"locked_out\"}"], 1);
  EXPECT_EQ(m.samples["orva_accounts_locked_out"], 1);
  // At least 1, since a further background sync may have failed by now. The mailbox never synced,
  // so the age below is +Inf, which the parser gives as HUGE_VAL.
  EXPECT_GE(m.samples["orva_source_consecutive_failures{mailbox=\"anna\"}"], 1);
  EXPECT_EQ(m.samples["orva_source_last_success_age_seconds{mailbox=\"anna\"}"], HUGE_VAL);
  EXPECT_EQ(m.samples["orva_log_failing{log=\"request\"}"], 0);

  // The request log's folder goes: the lines that cannot be written are counted.
  std::filesystem::remove_all(machine_.File("logs"));
  // Failures are counted when a line is written, so one more page is needed to give the log
  // something to write.
  Page("");
  EXPECT_TRUE(WaitUntil(
      [&] {
        Exposition now = Metrics();
        return now.samples["orva_log_write_failures_total{log=\"request\"}"] >= 1 &&
               now.samples["orva_log_failing{log=\"request\"}"] == 1;
      },
      30s));

  // A stopped service has no counters to show, and says it is down.
  StopOrva(orva_);
  Exposition stopped = Metrics();
  EXPECT_EQ(stopped.samples["orva_up"], 0);
  // count() tells a missing sample from one that is 0; operator[] would insert a 0 and hide the
  // difference.
  EXPECT_EQ(stopped.samples.count("orva_requests_total{view=\"logon\",result=\"ok\"}"), 0u);
}

TEST_F(StatusMetricsTest, TheOutputFileIsWholeAndReadableByAllWhateverTheUmask) {
  const std::string file = machine_.File("orva.prom");
  { std::ofstream(file) << "old\n"; }
  // The old file's mode 0600 and the umask 077 below would each keep other users out, so 0644 at
  // the end shows that the mode is set explicitly.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ProgramResult written = RunProgram({"/bin/sh", "-c", "umask 077; exec \"$@\"", "sh",
                                      BuiltProgram("bin/orva-admin"), "metrics", "--output", file});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  Exposition parsed = ParseExposition(ReadTextFile(file));
  EXPECT_EQ(parsed.fault, "");
  EXPECT_EQ(parsed.samples["orva_up"], 0);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  ProgramResult nowhere = Run({"metrics", "--output", machine_.File("no/such/folder/orva.prom")});
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_THAT(nowhere.err, HasSubstr("ERROR: the metrics cannot be written: "));
}

TEST_F(StatusMetricsTest, StatusTellsStateListenerLogsEventsAndSources) {
  ProgramResult stopped = Run({"status"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("Service:     Orvandel STOPPED\n"));
  EXPECT_THAT(stopped.out, HasSubstr("(the settings; the service does not run)"));

  ASSERT_NO_FATAL_FAILURE(
      Admin({"calendar", "source", "set", "anna",
             "http://127.0.0.1:" + std::to_string(FreePort()) + "/cal.ics", "--no-check"}));
  ASSERT_NO_FATAL_FAILURE(Start({{"ListenAddress", "REG_SZ", "127.0.0.1"}}));
  Page("?U=anna&P=wrong");
  ASSERT_TRUE(WaitUntil([&] { return StatusField("d['sources'][0]['failures']") != "0"; }, 30s));

  ProgramResult status = Run({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // MatchesRegex must match the whole output, hence the free parts at both ends. The process
  // number, uptime, start time and memory differ on every run, so only their form is checked.
  EXPECT_THAT(status.out, ::testing::MatchesRegex(
                              "(.|\n)*Service:     Orvandel RUNNING, process [0-9]+, up [0-9]+ s "
                              "since [-0-9T:+]+, [0-9.]+ MB resident\n(.|\n)*"));
  EXPECT_THAT(status.out, HasSubstr("Listening:   127.0.0.1 port " + std::to_string(port_) + "\n"));
  EXPECT_THAT(status.out,
              HasSubstr("Request log: " + machine_.File("orva.log") + " (writable by "));
  EXPECT_THAT(status.out,
              HasSubstr("Trace:       " + machine_.File("orva.trace") + " (writable by "));
  EXPECT_THAT(status.out, HasSubstr("Orva 122: Logon attempt from 127.0.0.1 to the mailbox anna"));
  EXPECT_THAT(status.out, HasSubstr("    anna  http://127.0.0.1:"));
  EXPECT_THAT(status.out, HasSubstr("last success never"));
  EXPECT_THAT(status.out, HasSubstr(": FAILING, "));
  EXPECT_THAT(status.out, Not(HasSubstr("Directory:")));  // nothing to tell yet

  // Python prints an object's keys in the order of the JSON, so this comparison also fixes the
  // order address, port, from.
  EXPECT_EQ(StatusField("d['service']['state'], d['service']['running'], d['listen']"),
            "RUNNING True {'address': '127.0.0.1', 'port': " + std::to_string(port_) +
                ", 'from': 'service'}");
  EXPECT_EQ(StatusField("d['logs'][1]['log'], d['logs'][1]['writable'], d['logs'][1]['failing']"),
            "trace True False");
  EXPECT_EQ(StatusField("d['sources'][0]['mailbox'], d['sources'][0]['healthy'], d['directory']"),
            "anna False None");
  EXPECT_EQ(StatusField("d['errorEvents'][0]['id'], d['service']['uptimeSeconds'] >= 0"),
            "122 True");
}

// Stopped, the service's user is the machine folder's owner (the account a package makes): a log
// in a folder that account may not write is reported, with why.
TEST_F(StatusMetricsTest, StatusJudgesTheLogsForTheServicesUser) {
  const std::string logs = machine_.File("root-only");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  WriteSettings(machine_, FreePort());
  // Comes after WriteSettings so that this log path is the one that stands. The folder belongs to
  // the test's own user with mode 0755, so nobody may enter it but not write in it.
  Admin({"reg", "add", kOrvaKey, "/v", "LogFile", "/t", "REG_SZ", "/d", logs + "/orva.log", "/f"});
  ASSERT_EQ(::chown(machine_.path().c_str(), 65534, 65534), 0);  // nobody
  ProgramResult status = Run({"status"});
  // Given back before the first ASSERT, which could otherwise leave the test with the folder still
  // owned by nobody.
  ASSERT_EQ(::chown(machine_.path().c_str(), 0, 0), 0);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Request log: " + logs +
                                    "/orva.log (NOT writable by nobody: "
                                    "the folder " +
                                    logs + " may not be written)\n"));
  EXPECT_THAT(status.out,
              HasSubstr("Trace:       " + machine_.File("orva.trace") + " (writable by nobody)\n"));
}

}  // namespace
}  // namespace orva::testing
