/*
 * Drives the service manager through its Win32 calls, from creating an entry to starting and
 * deleting it, and checks each refusal by the code that GetLastError gives. The fixture holds one
 * manager handle with full access, and the tests make their services through it. What a call
 * stored is read back through the registry, not through the service calls, so the layout of the
 * database is tested too. Service handles belong to the test that opened them and are closed
 * there.
 */
#include "win32/service_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/machine_folder.h"
#include "win32/eventlog.h"
#include "win32/registry.h"

namespace orva::win32 {
namespace {

class ServiceManagerTest : public orva::testing::MachineTest {
 protected:
  void SetUp() override {
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a manager.
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override { CloseServiceHandle(manager_); }

  // Returns a handle that the caller closes, or null with the reason left in GetLastError. Every
  // service made here is given a password, so that the search for it in the registry has something
  // to find.
  SC_HANDLE Create(const char* name, const char* image = "/bin/true",
                   const char* display = nullptr) {
    return CreateService(manager_, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image, nullptr, nullptr,
                         nullptr, nullptr, "secret password");
  }

  // Reads one DWORD of a service's entry. 0xFFFFFFFF stands for a key that cannot be opened, which
  // is how the delete test sees that the entry is gone.
  DWORD ValueOf(const std::string& name, const char* value) {
    HKEY key = nullptr;
    std::string path = std::string(kServicesKey) + "\\" + name;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return 0xFFFFFFFF;
    DWORD data = 0, size = sizeof data;
    RegQueryValueEx(key, value, nullptr, nullptr, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(key);
    return data;
  }

  SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceManagerTest, CreateWritesTheDatabaseEntryWithoutThePassword) {
  SC_HANDLE s = Create("Alpha", "/usr/bin/alpha", "Alpha Service");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ValueOf("Alpha", "Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(ValueOf("Alpha", "Start"), SERVICE_DEMAND_START);
  EXPECT_EQ(ValueOf("Alpha", "ErrorControl"), SERVICE_ERROR_NORMAL);
  HKEY key = nullptr;
  // The path is spelled out here, while ValueOf builds it from kServicesKey: a change of that
  // constant alone would not go unnoticed.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Alpha", 0,
                         KEY_READ, &key),
            0);
  char text[256];
  DWORD size = sizeof text, type = 0;
  ASSERT_EQ(
      RegQueryValueEx(key, "ImagePath", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size), 0);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(text, "/usr/bin/alpha");
  // The query before left the length of its own data in size, so the full room has to be set
  // again.
  size = sizeof text;
  ASSERT_EQ(
      RegQueryValueEx(key, "ObjectName", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size), 0);
  // Create passes no account, and the entry then names LocalSystem.
  EXPECT_STREQ(text, "LocalSystem");
  // Nothing in the entry holds the password.
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD name_size = sizeof name;
    size = sizeof text;
    // Any code but 0 ends the walk, so name and text must have room for the longest value of the
    // entry, or the values after it go unsearched.
    if (RegEnumValue(key, i, name, &name_size, nullptr, &type, reinterpret_cast<LPBYTE>(text),
                     &size) != 0)
      break;
    // Built from the size and not up to the first zero byte, so binary values and bytes behind a
    // terminator are searched as well.
    EXPECT_EQ(std::string(text, size).find("secret"), std::string::npos) << name;
  }
  RegCloseKey(key);
  CloseServiceHandle(s);
}

TEST_F(ServiceManagerTest, NamesAndHandlesFailWithTheWin32Codes) {
  SC_HANDLE s = Create("Alpha", "/bin/true", "Alpha Service");
  ASSERT_NE(s, nullptr);
  // Service names and display names share one space: with Alpha shown as "Alpha Service", a new
  // service may take neither as its name or display name. No row creates anything, so the rows do
  // not depend on their order.
  struct Case {
    const char* name;
    const char* display;
    DWORD error;
  } cases[] = {
      {"alpha", nullptr, ERROR_SERVICE_EXISTS},         // names ignore case
      {"Beta", "ALPHA", ERROR_DUPLICATE_SERVICE_NAME},  // another's name as display name
      {"Alpha Service", nullptr, ERROR_DUPLICATE_SERVICE_NAME},
      {"", nullptr, ERROR_INVALID_NAME},
      {"a\\b", nullptr, ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Create(c.name, "/bin/true", c.display), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(OpenService(manager_, "Nobody", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // Only the local machine and the default database can be opened; each of the two wrong arguments
  // has its own code.
  EXPECT_EQ(OpenSCManager("\\\\elsewhere", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(OpenSCManager(nullptr, "Other", SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
  // A manager handle is no service handle, and a closed one is nothing.
  SERVICE_STATUS status{};
  EXPECT_FALSE(QueryServiceStatus(manager_, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(CloseServiceHandle(s));
  EXPECT_FALSE(CloseServiceHandle(s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManagerTest, AccessMaskLimitsTheHandle) {
  // Closing the handle leaves the entry in place, so the service can be opened again with fewer
  // rights.
  CloseServiceHandle(Create("Alpha"));
  SC_HANDLE query = OpenService(manager_, "Alpha", SERVICE_QUERY_STATUS);
  ASSERT_NE(query, nullptr);
  SERVICE_STATUS status{};
  EXPECT_TRUE(QueryServiceStatus(query, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(DeleteService(query));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(StartService(query, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The right is checked before the state: the service is stopped, and a handle with full access
  // would get ERROR_SERVICE_NOT_ACTIVE here.
  EXPECT_FALSE(ControlService(query, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(query);
  SC_HANDLE connect_only = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_EQ(CreateService(connect_only, "Gamma", nullptr, SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                          "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(connect_only);
}

TEST_F(ServiceManagerTest, DeleteRemovesAStoppedServiceAtOnce) {
  SC_HANDLE s = Create("Alpha");
  ASSERT_TRUE(DeleteService(s));
  // The entry goes with the call itself, while s is still open.
  EXPECT_EQ(ValueOf("Alpha", "Type"), 0xFFFFFFFFu);
  // The handle outlives the entry, so a second delete is told that the service is marked, not that
  // the handle is invalid.
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  CloseServiceHandle(s);
  EXPECT_EQ(OpenService(manager_, "Alpha", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The name is free again.
  SC_HANDLE again = Create("Alpha");
  EXPECT_NE(again, nullptr);
  CloseServiceHandle(again);
}

TEST_F(ServiceManagerTest, ControlOfAStoppedServiceIsNotActive) {
  SC_HANDLE s = Create("Alpha");
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  // The status is filled in although the call failed; the zeroed struct would not compare equal to
  // SERVICE_STOPPED.
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // Shutdown is not a control that a program may send, and that is decided before the stopped
  // state counts.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_SHUTDOWN, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseServiceHandle(s);
}

TEST_F(ServiceManagerTest, StartFailsForAMissingProgramAndADeadProcessReadsAsStopped) {
  SC_HANDLE missing = Create("Missing", "/nonexistent/program");
  EXPECT_FALSE(StartService(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseServiceHandle(missing);

  // /bin/true never connects: it ends while its record still says start pending.
  SC_HANDLE quitter = Create("Quitter", "/bin/true");
  DWORD pid = 0;
  // The start fails, yet the pid is still handed out, so the caller can wait for the process.
  EXPECT_FALSE(StartServiceAttached(quitter, &pid));
  EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);
  ASSERT_NE(pid, 0u);
  int wait_status = 0;
  // The query below should meet a process that has ended and been reaped; a zombie's pid would
  // still exist.
  waitpid(static_cast<pid_t>(pid), &wait_status, 0);
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(quitter, SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<LPBYTE>(&status), sizeof status, &needed));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(status.dwProcessId, 0u);
  // A buffer that only holds the shorter SERVICE_STATUS is refused, and needed then gives the full
  // size.
  EXPECT_FALSE(QueryServiceStatusEx(quitter, SC_STATUS_PROCESS_INFO,
                                    reinterpret_cast<LPBYTE>(&status), sizeof(SERVICE_STATUS),
                                    &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
  CloseServiceHandle(quitter);
}

TEST_F(ServiceManagerTest, DisabledServiceDoesNotStart) {
  SC_HANDLE s = CreateService(manager_, "Off", nullptr, SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_ERROR_NORMAL,
                              "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
  // The program exists and the handle has every right, so only the start type can be the reason.
  EXPECT_FALSE(StartService(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
  CloseServiceHandle(s);
}

TEST_F(ServiceManagerTest, ProcessNotStartedByAManagerCannotConnect) {
  unsetenv("NOTIFY_SOCKET");  // as when the test itself runs in a systemd unit
  // The pair of nulls ends the table. The service main is never entered, as the dispatcher fails
  // to connect first.
  SERVICE_TABLE_ENTRY table[] = {{"Alpha", [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandler("Alpha", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace orva::win32
