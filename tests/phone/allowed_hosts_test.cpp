/*
 * Checks tables of Host and Origin values against AllowedHosts, then the names its constructor
 * refuses and the text Describe() gives. Host checks need an object built from a listening address
 * and a list of further names, while IsOriginOf is called without one and compares just the two
 * strings it gets.
 */
#include "phone/allowed_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace orva::phone {
namespace {

using ::testing::HasSubstr;

TEST(AllowedHostsTest, AllowsTheListeningAddressLocalhostAndTheGivenNamesOnly) {
  struct Case {
    const char* listen;
    const char* host;
    bool allowed;
    const char* why;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8081", true, "the address it listens on"},
      {"127.0.0.1", "127.0.0.1", true, "without the port"},
      {"127.0.0.1", "LocalHost:8081", true, "localhost, in any case"},
      {"127.0.0.1", "phone.example:8081", true, "a name given"},
      {"127.0.0.1", "evil.example:8081", false, "any other name"},
      {"127.0.0.1", "localhost.:8081", false, "a name is compared as it stands"},
      {"127.0.0.1", "10.0.0.7:8081", false, "another address than the one it listens on"},
      {"127.0.0.1", "", false, "nothing"},
      {"127.0.0.1", "127.0.0.1:80x", false, "a port that is none"},
      {"127.0.0.1", "127.0.0.1:8081@evil.example", false, "anything after the port"},
      {"::1", "[::1]:8081", true, "an IPv6 address it listens on, in brackets"},
      {"::1", "::1", false, "an IPv6 address without its brackets"},
      {"::1", "[2001:db8::7]:8081", true, "an address given"},
      {"0.0.0.0", "192.0.2.1:8081", true, "listening on every address: an address in digits"},
      {"0.0.0.0", "[fe80::1]:8081", true, "in brackets too"},
      {"0.0.0.0", "0x7f.1:8081", false, "but no name, however much it looks like a number"},
      {"0.0.0.0", "192.0.2.256:8081", false, "nor a number above 255"},
      {"0.0.0.0", "evil.example:8081", false, "nor another site's name"},
      {"::", "10.1.2.3", true, "every address of IPv6 and IPv4"},
      {"orva.example", "orva.example:8081", true, "the name it listens on"},
  };
  for (const auto& c : cases) {
    // The same two names are given in every case, so phone.example passes for a listener on
    // 127.0.0.1.
    AllowedHosts hosts(c.listen, {"phone.example", "[2001:db8::7]"});
    EXPECT_EQ(hosts.AllowsHost(c.host), c.allowed) << c.listen << " " << c.host << ": " << c.why;
  }
}

TEST(AllowedHostsTest, TakesAnOriginOnlyOfTheSameHostAndPort) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8081", "127.0.0.1:8081", true},
      {"http://LOCALHOST:8081", "localhost:8081", true},
      {"http://phone.example", "phone.example:80", true},
      {"http://[::1]:8081", "[::1]:8081", true},
      {"http://evil.example:8081", "127.0.0.1:8081", false},
      {"http://127.0.0.1:8082", "127.0.0.1:8081", false},
      {"https://127.0.0.1:8081", "127.0.0.1:8081", false},
      {"http://127.0.0.1:8081/", "127.0.0.1:8081", false},
      {"null", "127.0.0.1:8081", false},
      {"", "127.0.0.1:8081", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AllowedHosts::IsOriginOf(c.origin, c.host), c.same) << c.origin << " " << c.host;
}

TEST(AllowedHostsTest, RefusesAGivenNameThatIsNone) {
  for (const char* name : {"phone.example:8081", "[::1]:8081", "", "evil.example/x", "*"}) {
    try {
      AllowedHosts({"127.0.0.1"}, {name});
      // Reached when the constructor took the name. The failure does not end the test, so the
      // names after it are still tried.
      ADD_FAILURE() << name << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("allowed host \"") + name + "\": ")) << name;
    }
  }
  // Names come out in lower case, a bare ::1 gains its brackets, and localhost is listed once
  // although it was given again.
  EXPECT_EQ(AllowedHosts("127.0.0.1", {"Phone.Example", "::1", "localhost"}).Describe(),
            "127.0.0.1, localhost, phone.example, [::1]");
  EXPECT_EQ(AllowedHosts("0.0.0.0", {}).Describe(), "any address, localhost");
}

}  // namespace
}  // namespace orva::phone
