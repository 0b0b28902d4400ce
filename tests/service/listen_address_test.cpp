// The running service's ListenAddress: it listens where it is told and nowhere else, and an
// address that is none stops its start with an event that names the setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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

constexpr const char* kOrvaKey = "HKLM\\Software\\TARROW\\Orva";
constexpr const char* kLogonRequest = "GET / HTTP/1.0\r\n\r\n";
constexpr int kStartAttempts = 3;

struct ListenCase {
  const char* setting;  // ListenAddress; empty: not set
  const char* reason;
  std::vector<std::string> answers;  // addresses where the logon card comes
  std::vector<std::string> refuses;  // addresses where nothing listens
  bool ipv6 = false;                 // needs the IPv6 loopback
};

// 127.0.0.2 is this machine as well (all of 127/8 is the loopback) but not 127.0.0.1. Without
// the IPv6 loopback nothing can listen on ::1, so refusing there proves nothing, but holds.
const ListenCase kListenCases[] = {
    {"", "every IPv4 address, as always", {"127.0.0.1", "127.0.0.2"}, {"::1"}},
    {"127.0.0.1", "the loopback address alone", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
    {"::1", "the IPv6 loopback alone", {"::1"}, {"127.0.0.1"}, true},
    {"::", "every address of both families", {"::1", "127.0.0.2"}, {}, true},
};

class ListenAddressTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
    ASSERT_NO_FATAL_FAILURE(InstallOrva(machine_));
  }
  void TearDown() override { StopOrva(orva_); }

  // Starts Orva with the setting, waiting until it answers at probe.
  void Start(const std::string& setting, const std::string& probe) {
    for (int attempt = 0; attempt < kStartAttempts && !orva_; ++attempt) {
      port_ = FreePort();
      WriteSettings(machine_, port_);
      if (!setting.empty())
        Admin({"reg", "add", kOrvaKey, "/v", "ListenAddress", "/t", "REG_SZ", "/d", setting, "/f"});
      orva_ = StartOrva(port_, machine_.File("orva.out"), probe);
    }
    ASSERT_TRUE(orva_) << "Orva did not start:\n" << ReadTextFile(machine_.File("orva.out"));
  }

  std::unique_ptr<ChildProcess> orva_;
  int port_ = 0;
};

TEST_F(ListenAddressTest, TheServiceListensWhereItIsToldAndNowhereElse) {
  const bool ipv6 = HaveIpv6Loopback();
  for (const auto& c : kListenCases) {
    if (c.ipv6 && !ipv6) continue;
    SCOPED_TRACE(std::string("ListenAddress \"") + c.setting + "\": " + c.reason);
    ASSERT_NO_FATAL_FAILURE(Start(c.setting, c.answers.front()));
    for (const auto& address : c.answers) {
      EXPECT_THAT(Fetch(address, port_, kLogonRequest), ::testing::StartsWith("HTTP/1.0 200 OK"))
          << "at " << address;
    }
    for (const auto& address : c.refuses) EXPECT_FALSE(Listening(address, port_)) << address;
    StopOrva(orva_);
    // The request log names each peer by its address: an IPv4 one dotted also when the service
    // listens on "::". (The kernel connects from 127.0.0.1 to any loopback address of IPv4.)
    std::string log = ReadTextFile(machine_.File("orva.log"));
    for (const auto& address : c.answers) {
      std::string peer = address.find(':') != std::string::npos ? address : "127.0.0.1";
      EXPECT_THAT(log, HasSubstr(" " + peer + " GET / "));
    }
    EXPECT_THAT(log, Not(HasSubstr("::ffff:")));
    ::unlink(machine_.File("orva.log").c_str());
  }
}

TEST_F(ListenAddressTest, AnAddressThatIsNoneStopsTheStartWithAnEventNamingTheSetting) {
  for (const char* setting : {"localhost", "127.0.0.256", "[::1]", "0.0.0.0:80"}) {
    SCOPED_TRACE(setting);
    int port = FreePort();
    WriteSettings(machine_, port);
    Admin({"reg", "add", kOrvaKey, "/v", "ListenAddress", "/t", "REG_SZ", "/d", setting, "/f"});
    ProgramResult started =
        RunProgram({BuiltProgram("bin/orva-admin"), "service", "start", "Orvandel"});
    EXPECT_NE(started.exit_code, 0);
    std::string expected = std::string("The setting ListenAddress \"") + setting + "\"";
    EXPECT_THAT(started.err, HasSubstr(expected));
    ProgramResult events =
        RunProgram({BuiltProgram("bin/orva-admin"), "events", "--source", "Orva", "--id", "100"});
    EXPECT_THAT(events.out, HasSubstr(expected));
    EXPECT_FALSE(Listening(port));
    EXPECT_THAT(RunProgram({BuiltProgram("bin/orva-admin"), "service", "query", "Orvandel"}).out,
                HasSubstr("STOPPED"));
  }
}

}  // namespace
}  // namespace orva::testing
