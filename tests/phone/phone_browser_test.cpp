// The phone in a real browser: Debian's headless Chromium, driven through chromedriver by
// python3-selenium (the scripts beside this file). The rendering table runs from the source tree;
// the demo runs against the whole product: the service on a demo machine, orva-phone in front.
//
// The browser runs in a PID namespace of its own (unshare, as root, as the tests run): when the
// script ends, or the test kills it, or the test itself dies, the kernel ends every process of
// the browser with it, Chromium's helpers included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "phone/phone_program.h"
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

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has python3-selenium
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromedriver = "/usr/bin/chromedriver";
constexpr const char* kMailbox = "demo";
constexpr const char* kPassword = "Demo4Phone";
// Far above the seconds a run takes; only a browser that hangs meets it.
constexpr auto kBrowserTimeout = 120s;

std::string SourceFile(const std::string& relative) {
  return std::string(ORVA_SOURCE_DIR) + "/" + relative;
}

// A script of tests/phone run by Python in a PID namespace of its own, its temporary files (the
// browser's profile) in folder, which the test removes whatever happens; its output goes to
// output_file. Returns its exit code, -1 when it had to be killed.
int RunBrowserScript(const std::vector<std::string>& arguments, const std::string& folder,
                     const std::string& output_file) {
  for (const char* program : {kPython, kChromium, kChromedriver}) {
    if (::access(program, X_OK) != 0) {
      ADD_FAILURE() << program
                    << " is missing: scripts/install-deps installs chromium, chromium-driver and "
                       "python3-selenium";
      return -1;
    }
  }
  // -B: no __pycache__ beside the scripts in the source tree.
  std::vector<std::string> argv{"/usr/bin/env",
                                "TMPDIR=" + folder,
                                "/usr/bin/unshare",
                                "--pid",
                                "--fork",
                                "--kill-child",
                                kPython,
                                "-B"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess script(argv, output_file);
  if (!script.Wait(kBrowserTimeout)) {
    ADD_FAILURE() << "the browser script still ran after " << kBrowserTimeout.count()
                  << " s; killed";
    script.Stop(SIGKILL, 10s);
    return -1;
  }
  return script.exit_code();
}

TEST(PhoneRenderingTest, RendersTheTableOfDecks) {
  MachineFolder folder;  // for the browser's files only
  std::string output = folder.File("render.out");
  int exit_code =
      RunBrowserScript({SourceFile("tests/phone/wml_render_test.py")}, folder.path(), output);
  EXPECT_EQ(exit_code, 0) << ReadTextFile(output);
}

// run.sh's demo calendar, its @TODAY@ and @TODAY+N@ made dates around today.
std::string DemoCalendar() {
  std::string text = ReadTextFile(SourceFile("scripts/demo/calendar.ics.in"));
  static const std::regex kDay("@TODAY([+-][0-9]+)?@");
  std::string filled;
  auto at = text.cbegin();
  for (std::sregex_iterator day(text.begin(), text.end(), kDay), end; day != end; ++day) {
    filled.append(at, (*day)[0].first);
    filled += LocalDate((*day)[1].matched ? std::stoi((*day)[1].str()) : 0);
    at = (*day)[0].second;
  }
  return filled.append(at, text.cend());
}

// The demo machine as run.sh prepares it, with the service installed, but for the port.
class PhoneDemoTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
    ASSERT_NO_FATAL_FAILURE(
        Admin({"account", "add", kMailbox, "--password-stdin"}, std::string(kPassword) + "\n"));
    ASSERT_NO_FATAL_FAILURE(
        Admin({"mailbox", "add", kMailbox, "--account", kMailbox, "--display-name", "Demo User"}));
    std::ofstream(machine_.File("calendar.ics"), std::ios::binary) << DemoCalendar();
    ASSERT_NO_FATAL_FAILURE(Admin({"calendar", "import", kMailbox, machine_.File("calendar.ics")}));
    ASSERT_NO_FATAL_FAILURE(InstallOrva(machine_));
    orva_ = StartOrvaOnAFreePort(machine_, port_);
    ASSERT_TRUE(orva_);
    {
      std::ofstream credentials(machine_.File("demo-credentials"));
      credentials << kMailbox << ' ' << kPassword << '\n';
    }
    ::chmod(machine_.File("demo-credentials").c_str(), 0600);
  }

  void TearDown() override { StopOrva(orva_); }

  std::unique_ptr<ChildProcess> orva_;
  int port_ = 0;
};

TEST_F(PhoneDemoTest, GoesThroughTheDemoInChromium) {
  // Without --service: orva-phone finds the service's port in the machine folder.
  PhoneProgram phone({}, machine_.File("phone.out"));
  ASSERT_NE(phone.port(), 0);
  int exit_code = RunBrowserScript({SourceFile("tests/phone/demo_flow.py"), "--phone", phone.url(),
                                    "--credentials", machine_.File("demo-credentials")},
                                   machine_.path(), machine_.File("browser.out"));
  EXPECT_EQ(exit_code, 0) << ReadTextFile(machine_.File("browser.out"));
  ASSERT_TRUE(phone.Stop()) << phone.Output();
  EXPECT_THAT(phone.Output(),
              HasSubstr("decks from http://127.0.0.1:" + std::to_string(port_) + "/"));
  EXPECT_THAT(phone.Output(), HasSubstr("GET /?U=demo&P=********&E=CO&X="));
  EXPECT_THAT(phone.Output(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace orva::testing
