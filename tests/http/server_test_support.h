// The listening server in this process on a port of the system's choice, with the process-wide
// objects made from settings in a machine folder of the test's own, and the trace file, the
// request log and the event log read back.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/wc_config.h"
#include "exchange/information_store.h"
#include "http/socket_srv.h"
#include "logging/process_objects.h"
#include "rtl/registry.h"
#include "support/http_client.h"
#include "support/machine_folder.h"
#include "win32/accounts.h"
#include "win32/eventlog.h"

namespace orva::http::testing {

struct Settings {
  std::int32_t TraceDetailness = 3;
  std::int32_t ServerTimeOut = 60000;
  std::int32_t SocketTimeOut = 1000;
  std::int32_t MaxConnections = 20;
  bool logging = true;
};

inline constexpr const char* kLogonRequest = "GET / HTTP/1.0\r\n\r\n";

class ServerTest : public orva::testing::MachineTest {
 protected:
  static void SetUpTestSuite() { setenv("LC_ALL", "C", 1); }

  // Writes the settings, makes the process-wide objects, lets adjust change them before any
  // client thread exists, and switches a server on.
  void Start(const Settings& settings = {}, const std::function<void()>& adjust = {}) {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteInteger("Port", 0);
    registry.WriteInteger("TraceDetailness", settings.TraceDetailness);
    registry.WriteInteger("ServerTimeOut", settings.ServerTimeOut);
    registry.WriteInteger("SocketTimeOut", settings.SocketTimeOut);
    registry.WriteInteger("MaxConnections", settings.MaxConnections);
    registry.WriteBool("logging", settings.logging);
    registry.WriteString("TraceFile", TraceFile());
    registry.WriteString("LogFile", RequestLogFile());
    registry.CloseKey();
    objects_ = std::make_unique<logging::ProcessObjects>();
    if (adjust) adjust();
    server_ = std::make_unique<TSocketSrv>();
    server_->SetActive(true);
    port_ = server_->LocalPort();
  }

  // An account "anna" with password "secret" and her mailbox.
  static void AddAnna() {
    ASSERT_EQ(win32::AddAccount("anna", "secret"), win32::ERROR_SUCCESS);
    std::vector<win32::AccountInfo> accounts;
    ASSERT_EQ(win32::ListAccounts(&accounts), win32::ERROR_SUCCESS);
    exchange::InformationStore::AddMailbox(
        "anna", "Anna", std::string(accounts[0].sid.begin(), accounts[0].sid.end()));
  }

  void TearDown() override { Stop(); }

  // Switches the server off and frees the process-wide objects, which writes what the file
  // writers still hold.
  void Stop() {
    server_.reset();
    objects_.reset();
  }

  std::string TraceFile() const { return machine_.File("orva.trace"); }
  std::string RequestLogFile() const { return machine_.File("orva.log"); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // Everything traced (stops the server first).
  std::string Traced() {
    Stop();
    return ReadFile(TraceFile());
  }

  static std::vector<win32::EventRecord> Events(win32::DWORD id) {
    win32::EventLogQuery query;
    query.event_id = id;
    return win32::ReadEventLog(query);
  }

  std::unique_ptr<logging::ProcessObjects> objects_;
  std::unique_ptr<TSocketSrv> server_;
  int port_ = 0;
};

}  // namespace orva::http::testing
