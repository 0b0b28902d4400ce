/*
 * Turns address text and registry settings into a host and port and checks the outcome. Tables of
 * good and bad text go through ParseListenAddress and ParseServiceUrl, where bad text must raise
 * std::invalid_argument. HttpUrl writes a parsed address back as one string, so a single
 * comparison covers host and port. The LocalService tests run on the MachineTest fixture: one
 * stores values with the win32 calls before each read, the other reads with nothing stored.
 */
#include "phone/service_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/machine_folder.h"
#include "win32/registry.h"

namespace orva::phone {
namespace {

using ::testing::HasSubstr;

TEST(ParseListenAddressTest, TakesAddressAndPortOrSaysWhatIsWrong) {
  struct Good {
    const char* text;
    const char* host;
    int port;
  } good[] = {
      {"127.0.0.1:8081", "127.0.0.1", 8081},
      {"localhost:0", "localhost", 0},  // any free port
      {"[::1]:9000", "::1", 9000},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
  };
  for (const auto& c : good) {
    HostPort address = ParseListenAddress(c.text);
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
  }
  // 65536 is one above the highest port, and it is refused with the same words as a sign or a
  // trailing letter. "::1:9000" needs brackets because its last colon could belong to the address
  // or introduce the port.
  struct Bad {
    const char* text;
    const char* reason;
  } bad[] = {
      {"127.0.0.1", "no port"},
      {"127.0.0.1:", "not a number"},
      {":8081", "no host"},
      {"127.0.0.1:65536", "not a number"},
      {"127.0.0.1:-1", "not a number"},
      {"127.0.0.1:80x", "not a number"},
      {"::1:9000", "in brackets"},
      {"[::1:9000", "not closed"},
  };
  for (const auto& c : bad) {
    try {
      ParseListenAddress(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("\"") + c.text + "\"")) << c.text;
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.text;
    }
  }
}

TEST(ParseServiceUrlTest, TakesOnlyThePlainHttpRootOfOneHost) {
  struct Good {
    const char* text;
    const char* url;
  } good[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://orva.example", "http://orva.example:80/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
  };
  // A missing port comes out as 80, a missing final slash is added, and an IPv6 host gets its
  // brackets back.
  for (const auto& c : good) EXPECT_EQ(HttpUrl(ParseServiceUrl(c.text)), c.url) << c.text;
  // Port 0 is refused here although ParseListenAddress takes it: a listener can ask for any free
  // port, but a client cannot connect to port 0.
  const char* bad[] = {
      "https://127.0.0.1/",       // no TLS to the service
      "127.0.0.1:8080",           // no scheme
      "http://127.0.0.1:8080/x",  // a path: the page's requests name the path
      "http://127.0.0.1:8080/?U=",
      "http://user@127.0.0.1/",
      "http://127.0.0.1:0/",
      "http:///",
  };
  for (const char* text : bad) EXPECT_THROW(ParseServiceUrl(text), std::invalid_argument) << text;
}

class LocalServiceTest : public testing::MachineTest {};

TEST_F(LocalServiceTest, ReadsThePortOfTheMachinesService) {
  win32::KeyHandle key;
  ASSERT_EQ(win32::RegCreateKeyEx(win32::HKEY_LOCAL_MACHINE, "Software\\TARROW\\Orva", 0, nullptr,
                                  0, win32::KEY_ALL_ACCESS, nullptr, key.Out(), nullptr),
            win32::ERROR_SUCCESS);
  win32::DWORD port = 8123;
  ASSERT_EQ(win32::RegSetValueEx(key.get(), "Port", 0, win32::REG_DWORD,
                                 reinterpret_cast<const win32::BYTE*>(&port), sizeof port),
            win32::ERROR_SUCCESS);
  EXPECT_EQ(HttpUrl(LocalService()), "http://127.0.0.1:8123/");

  // The service's ListenAddress: one address is where it is reached; every address has 127.0.0.1.
  for (const auto& [setting, url] :
       std::vector<std::pair<std::string, std::string>>{{"::1", "http://[::1]:8123/"},
                                                        {"10.1.2.3", "http://10.1.2.3:8123/"},
                                                        {"0.0.0.0", "http://127.0.0.1:8123/"},
                                                        {"::", "http://127.0.0.1:8123/"},
                                                        {"", "http://127.0.0.1:8123/"}}) {
    // Each round overwrites the same value, so nothing has to be cleaned up between rounds. The
    // size counts the terminating zero, which means the empty setting is stored as one byte.
    ASSERT_EQ(win32::RegSetValueEx(key.get(), "ListenAddress", 0, win32::REG_SZ,
                                   reinterpret_cast<const win32::BYTE*>(setting.c_str()),
                                   static_cast<win32::DWORD>(setting.size() + 1)),
              win32::ERROR_SUCCESS);
    // LocalService has to read the registry afresh on each call, or the second round would still
    // return the first address.
    EXPECT_EQ(HttpUrl(LocalService()), url) << setting;
  }
}

TEST_F(LocalServiceTest, TakesTheServicesDefaultWithoutCreatingARegistry) {
  EXPECT_EQ(HttpUrl(LocalService()), "http://127.0.0.1:80/");
  // Looking for the settings must leave no file behind, so the machine's folder is still empty
  // after the defaults were returned.
  EXPECT_TRUE(std::filesystem::is_empty(machine_.path()));
}

}  // namespace
}  // namespace orva::phone
