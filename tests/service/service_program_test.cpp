// The service program Orva driven as an administrator drives it: its INSTALL and UNINSTALL
// switches, and orva-admin service for start, pause, continue and stop, over its real port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtl/registry.h"
#include "support/http_client.h"
#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/eventlog.h"
#include "win32/registry.h"

namespace orva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Drives the built orva and orva-admin programs as child processes and checks what they leave
// behind: exit codes, output, registry values, the systemd unit, events, the trace and the port.
// The fixture writes the settings to the registry first; a test then installs the service, starts
// it through the admin program and changes settings before the step that reads them. Registry and
// event log are read in this process, on the same machine folder that the child programs use. The
// trace is read only after the service has stopped or its start was refused, because a running
// service may still have lines to write.
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Orvandel";
constexpr const char* kLogonRequest = "GET / HTTP/1.0\r\n\r\n";

// Copies the bytes unchanged, so checks can look for "\r\n" line ends. A file that cannot be
// opened gives an empty string, not an error, so a missing file shows up as a substring that is
// not found.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class ServiceProgramTest : public MachineTest {
 protected:
  // The units folder has to exist before any install, since an install as root fails when it
  // cannot write its unit there. The settings go in before the install because the unit's content
  // depends on the port and on the two log paths.
  void SetUp() override {
    ASSERT_EQ(::mkdir(machine_.File("units").c_str(), 0700), 0);
    ASSERT_EQ(Admin({"store", "init"}).exit_code, 0);
    port_ = FreePort();
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    // With true the key is created if it is missing; tests that change a setting later pass false,
    // as the key exists by then.
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteInteger("Port", port_);
    registry.WriteInteger("TraceDetailness", 3);
    registry.WriteString("TraceFile", TraceFile());
    registry.WriteString("LogFile", machine_.File("orva.log"));
  }

  // Whatever a test left running is stopped.
  void TearDown() override { Admin({"service", "stop", "Orvandel"}); }

  // Takes the arguments by value, so the program's path can be put in front without touching the
  // caller's list. NOTIFY_SOCKET, through which systemd gives a service its notification socket,
  // is emptied so that one set for the test run itself does not reach the program.
  ProgramResult Orva(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), BuiltProgram("bin/orva"));
    ProgramOptions options;
    // A unit file, should systemd run this host, stays in the test's folder.
    options.environment = {"ORVA_SYSTEMD_UNIT_DIR=" + machine_.File("units"), "NOTIFY_SOCKET="};
    return RunProgram(arguments, options);
  }
  // Returns the result without judging it: TearDown ignores the exit code, as the service may
  // already be stopped or not installed, and the refusal tests expect a code other than 0.
  static ProgramResult Admin(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(arguments);
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE. The same holds for StartService.
  void Install() {
    ProgramResult installed = Orva({"/INSTALL", "/SILENT"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
  }
  void StartService() {
    ProgramResult started = Admin({"service", "start", "Orvandel"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  }
  // Gives the whole text of the query, so tests search it for the state's name instead of
  // comparing it.
  std::string State() { return Admin({"service", "query", "Orvandel"}).out; }

  std::string TraceFile() const { return machine_.File("orva.trace"); }
  // The trace, once the writer has written what it was given: the service has stopped.
  std::string Traced() { return ReadFile(TraceFile()); }

  // Gives the first string of each event with this id, or "" for an event without strings, so the
  // size of the result is still the number of events. The log is walked backwards because it comes
  // newest first: "stopped", "started" becomes "started", "stopped". Id 0 holds the install and
  // uninstall messages, id 1 the changes of state.
  static std::vector<std::string> EventTexts(win32::DWORD id) {
    win32::EventLogQuery query;
    query.event_id = id;
    std::vector<std::string> texts;
    auto events = win32::ReadEventLog(query);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      texts.push_back(it->strings.empty() ? "" : it->strings[0]);
    return texts;  // oldest first
  }

  // Any failure to open counts as absent, not only a missing key. A key that did open is closed
  // again before returning.
  static bool KeyExists(const char* path) {
    win32::HKEY key;
    if (win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, path, 0, win32::KEY_READ, &key) !=
        win32::ERROR_SUCCESS)
      return false;
    win32::RegCloseKey(key);
    return true;
  }

  // rfind with position 0 can match only at the very start, so this is a test for a prefix. An
  // empty reply gives npos and therefore false.
  bool Answers() { return Fetch(port_, kLogonRequest).rfind("HTTP/1.0 200 OK\r\n", 0) == 0; }

  int port_ = 0;
};

// Installs with a dash and without /SILENT, then uninstalls with a slash and /SILENT, so both
// forms of a switch are used, and both the spoken and the silent output are checked.
TEST_F(ServiceProgramTest, InstallsForAnAccountWithoutKeepingItsPasswordAndUninstalls) {
  const std::string password = "Pa55-w0rd-nowhere";
  ProgramResult installed =
      Orva({"-install", "/ServiceStartName=svc-orva", "/Password=" + password});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_THAT(installed.out, HasSubstr("Service installed successfully"));

  rtl::TRegistry registry;
  registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
  // The constant has no leading backslash because KeyExists hands it to RegOpenKeyEx; TRegistry
  // gets one here so that the path counts from the root key.
  ASSERT_TRUE(registry.OpenKeyReadOnly(std::string("\\") + kServiceKey));
  EXPECT_EQ(registry.ReadString("ObjectName"), "svc-orva");
  EXPECT_EQ(registry.ReadString("ImagePath"), BuiltProgram("bin/orva"));
  EXPECT_EQ(registry.ReadString("DisplayName"), "Orvandel");
  EXPECT_EQ(registry.ReadInteger("Start"), 2);  // automatic
  // Closed before the uninstall below deletes this key, so this process holds no handle to it.
  registry.CloseKey();
  EXPECT_THAT(EventTexts(0), ElementsAre("The Orvandel has installed."));

  // The password is nowhere in the machine: not in the registry, the event log, the trace.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.path())) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(ReadFile(entry.path()), Not(HasSubstr(password))) << entry.path();
    }
  }

  ProgramResult removed = Orva({"/UNINSTALL", "/SILENT"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_FALSE(KeyExists(kServiceKey));
  EXPECT_THAT(EventTexts(0),
              ElementsAre("The Orvandel has installed.", "The Orvandel has uninstalled."));
}

// The unit's folder, as ORVA_SYSTEMD_UNIT_DIR names it, is missing: the failure names the
// unit's path, and nothing stays installed.
TEST_F(ServiceProgramTest, AnInstallIntoAMissingUnitFolderNamesTheUnit) {
  // Without root no unit is written, so the missing folder could not make the install fail.
  if (geteuid() != 0) GTEST_SKIP() << "a unit is written only as root";
  std::string missing = machine_.File("no-such-folder");
  // Orva() sets the variable to the existing units folder, so this run builds its own options.
  ProgramOptions options;
  options.environment = {"ORVA_SYSTEMD_UNIT_DIR=" + missing, "NOTIFY_SOCKET="};
  ProgramResult installed = RunProgram({BuiltProgram("bin/orva"), "/INSTALL"}, options);
  EXPECT_EQ(installed.exit_code, 1);
  EXPECT_THAT(installed.err, HasSubstr("Service \"Orvandel\" failed to install with error: "));
  // 3 is the Windows error code for a path that is not found.
  EXPECT_THAT(installed.err, HasSubstr("Code: 3."));
  EXPECT_THAT(installed.err,
              HasSubstr("The systemd unit " + missing + "/orvandel.service cannot be written."));
  // The failed install must take back its service key, and it must not create the folder it
  // missed.
  EXPECT_FALSE(KeyExists(kServiceKey));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The unit an install writes as root follows the machine: it runs the service as the owner of the
// machine folder, lets it write that folder and its logs' folders, and gives it the capability to
// listen only for a port below 1024. Uninstall removes the unit where the install wrote it, even
// when ORVA_SYSTEMD_UNIT_DIR no longer says so.
TEST_F(ServiceProgramTest, TheUnitFollowsTheSettingsAndGoesWhereverItWasWritten) {
  // Root is needed twice here: for the unit to be written and for the chown below.
  if (geteuid() != 0) GTEST_SKIP() << "a unit is written only as root";
  const std::string unit = machine_.File("units/orvandel.service");
  const std::string logs = machine_.File("logs"), traces = machine_.File("traces");
  {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", false));
    // 80 is below 1024 and so asks for the capability. The service is only installed in this test,
    // not started, so nothing binds the port.
    registry.WriteInteger("Port", 80);
    registry.WriteString("LogFile", logs + "/orva.log");
    registry.WriteString("TraceFile", traces + "/orva.trace");
  }
  // Has to come before the install, which takes the unit's User= from the folder's owner. Only the
  // folder itself changes hands, not what is in it.
  ASSERT_EQ(::chown(machine_.path().c_str(), 65534, 65534), 0);  // nobody's

  ASSERT_NO_FATAL_FAILURE(Install());
  std::string text = ReadFile(unit);
  // Each line is searched together with its line end, so a second capability after
  // CAP_NET_BIND_SERVICE would fail the check. The "-" before the two log folders tells systemd to
  // ignore a path that does not exist; this test does not create them.
  for (const std::string& line :
       {std::string("User=nobody"), "ReadWritePaths=\"" + machine_.path() + "\"",
        "ReadWritePaths=\"-" + logs + "\"", "ReadWritePaths=\"-" + traces + "\"",
        std::string("CapabilityBoundingSet=CAP_NET_BIND_SERVICE"),
        std::string("AmbientCapabilities=CAP_NET_BIND_SERVICE"),
        std::string("Restart=on-failure")}) {
    EXPECT_THAT(text, HasSubstr(line + "\n"));
  }
  // Removed from where it was written: the variable now names another folder.
  ProgramOptions elsewhere;
  elsewhere.environment = {"ORVA_SYSTEMD_UNIT_DIR=" + machine_.path(), "NOTIFY_SOCKET="};
  ProgramResult removed =
      RunProgram({BuiltProgram("bin/orva"), "/UNINSTALL", "/SILENT"}, elsewhere);
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(std::filesystem::exists(unit));

  // A port above 1023: no capability at all.
  {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", false));
    registry.WriteInteger("Port", port_);
  }
  ASSERT_NO_FATAL_FAILURE(Install());
  text = ReadFile(unit);
  // The empty assignment matters: it clears the bounding set, whereas a unit without the line
  // would keep systemd's default set. Ambient capabilities are empty by default, so that line can
  // be absent.
  EXPECT_THAT(text, HasSubstr("CapabilityBoundingSet=\n"));
  EXPECT_THAT(text, Not(HasSubstr("AmbientCapabilities=")));
  removed = Orva({"/UNINSTALL", "/SILENT"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(std::filesystem::exists(unit));
}

// The service is installed first, so what ends the run is the missing service manager, Windows
// error 1063, and not a missing service.
TEST_F(ServiceProgramTest, StartedOutsideAServiceManagerItEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ProgramResult run = Orva({});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("(1063)"));
  EXPECT_FALSE(Listening(port_));
}

TEST_F(ServiceProgramTest, StartsServesAndStops) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_THAT(State(), HasSubstr("RUNNING"));
  EXPECT_TRUE(Answers());

  ASSERT_EQ(Admin({"service", "stop", "Orvandel"}).exit_code, 0);
  EXPECT_THAT(State(), HasSubstr("STOPPED"));
  EXPECT_FALSE(Listening(port_));
  // ElementsAre also fixes the number and the order: one start, one stop and no other change of
  // state.
  EXPECT_THAT(EventTexts(1), ElementsAre("started", "stopped"));
  std::string traced = Traced();
  EXPECT_THAT(traced, HasSubstr("Socket listen on Port:" + std::to_string(port_) + "\r\n"));
  EXPECT_THAT(traced, HasSubstr("Orva started\r\n"));
  EXPECT_THAT(traced, HasSubstr("Orva stopped\r\n"));
}

// A mail store of the wrong kind: the start is refused with the check's event, nothing listens.
struct Refusal {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores,
  // and must differ between the cases.
  const char* name;
  // The id of the event that the failed check has to write exactly once.
  win32::DWORD event;
  // Breaks one precondition of the start. As a plain function pointer it takes only lambdas
  // without captures, so a case cannot reach the fixture and works on the registry of the current
  // machine folder.
  void (*arrange)();
};

class RefusedStartTest : public ServiceProgramTest,
                         public ::testing::WithParamInterface<Refusal> {};

// The installation succeeds before arrange spoils the machine, so the refusal comes from the
// start. That no event 1 exists shows that the service did not report "started" even briefly.
TEST_P(RefusedStartTest, LeavesTheServiceStoppedWithTheChecksEvent) {
  ASSERT_NO_FATAL_FAILURE(Install());
  GetParam().arrange();
  ProgramResult started = Admin({"service", "start", "Orvandel"});
  EXPECT_NE(started.exit_code, 0);
  EXPECT_THAT(State(), HasSubstr("STOPPED"));
  EXPECT_FALSE(Listening(port_));
  EXPECT_THAT(EventTexts(GetParam().event), ::testing::SizeIs(1));
  EXPECT_THAT(EventTexts(1), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RefusedStartTest,
    ::testing::Values(
        // No store registered: the version read is the service program's own, which is no 5.5.
        Refusal{"StoreNotRegistered", 125,
                [] {
                  win32::HKEY key;
                  ASSERT_EQ(win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE,
                                                "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS",
                                                0, win32::KEY_ALL_ACCESS, &key),
                            win32::ERROR_SUCCESS);
                  // Only the value goes; the key that the store's setup registered stays. Deleting
                  // a value needs a key opened with write access, hence KEY_ALL_ACCESS above.
                  ASSERT_EQ(win32::RegDeleteValue(key, "ImagePath"), win32::ERROR_SUCCESS);
                  win32::RegCloseKey(key);
                }},
        // A comma as decimal separator: the CDO version "1.21" is no number.
        Refusal{"CdoVersionUnreadable", 120,
                [] {
                  // No root key is set here: a TRegistry begins at HKEY_CURRENT_USER, where the
                  // regional settings belong.
                  rtl::TRegistry international;
                  ASSERT_TRUE(international.OpenKey("Control Panel\\International", true));
                  international.WriteString("sDecimal", ",");
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// A setting that stops the program before its event log exists: the refusal shows the line the
// service wrote.
TEST_F(ServiceProgramTest, AStartStoppedBeforeAnyEventNamesTheLineTheServiceWrote) {
  ASSERT_NO_FATAL_FAILURE(Install());
  {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", false));
    // Written as a string although the text is a number: the type of the value is what gets
    // refused, not its content.
    registry.WriteString("MaxConnections", "20");
  }
  ProgramResult started = Admin({"service", "start", "Orvandel"});
  EXPECT_NE(started.exit_code, 0);
  EXPECT_THAT(started.err,
              HasSubstr("It wrote (in " + machine_.File("services/orvandel.log") + "): "));
  EXPECT_THAT(started.err, HasSubstr("Invalid data type for 'MaxConnections'"));
}

TEST_F(ServiceProgramTest, APortInUseRefusesTheStartWithEvent100NamingBind) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // SOCK_CLOEXEC keeps the programs started below from inheriting the socket, so the port is held
  // by this process alone. The zeroed address means every IPv4 interface, which collides with a
  // service listening on all of them.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  // The socket stays open until the start has returned; closed earlier, it would free the port and
  // the start could succeed.
  ProgramResult started = Admin({"service", "start", "Orvandel"});
  ::close(taken);
  EXPECT_NE(started.exit_code, 0);
  EXPECT_THAT(State(), HasSubstr("STOPPED"));
  auto texts = EventTexts(100);
  ASSERT_THAT(texts, ::testing::SizeIs(1));
  // The pattern must match the whole text. It leaves the wording of the error open but fixes
  // 10048, the Winsock code for an address in use, and the call that failed.
  EXPECT_THAT(texts[0],
              ::testing::MatchesRegex("Windows socket error: .+ \\(10048\\), on API 'bind'"));
  // The refusal names the cause, which the service's (empty) output does not hold.
  EXPECT_THAT(started.err,
              HasSubstr("Its last error event (Orva, event 100): A sockt error occurred. The error "
                        "message reads: " +
                        texts[0] + "\n"));
  EXPECT_THAT(started.err, Not(HasSubstr("Its output is in")));
  EXPECT_THAT(Traced(), HasSubstr("Socket error Windows socket error: "));
}

TEST_F(ServiceProgramTest, PauseEndsRequestsInFlightAndStopsListeningUntilContinue) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The request has no line end and no blank line after its headers, so the server is still
  // waiting for the rest when the pause comes.
  TestClient in_flight(port_);
  in_flight.Send("GET /?U=anna");  // the rest never comes
  // Gives the service time to accept the connection and read the fragment; otherwise the pause
  // could come before there is a request in flight.
  std::this_thread::sleep_for(100ms);

  ASSERT_EQ(Admin({"service", "pause", "Orvandel"}).exit_code, 0);
  EXPECT_THAT(State(), HasSubstr("PAUSED"));
  // Empty text alone could also mean that the five seconds ran out in silence, so the next check
  // asks whether the server closed the connection.
  EXPECT_EQ(in_flight.ReadAll(5s), "");
  EXPECT_TRUE(in_flight.closed_by_server());
  EXPECT_FALSE(Listening(port_));

  ASSERT_EQ(Admin({"service", "continue", "Orvandel"}).exit_code, 0);
  EXPECT_THAT(State(), HasSubstr("RUNNING"));
  EXPECT_TRUE(Answers());

  ASSERT_EQ(Admin({"service", "stop", "Orvandel"}).exit_code, 0);
  // A pause and a continue write their own events and no second "started" or "stopped", so the
  // four texts tell the whole run in order.
  EXPECT_THAT(EventTexts(1), ElementsAre("started", "paused", "continued", "stopped"));
  std::string traced = Traced();
  EXPECT_THAT(traced, HasSubstr("Orva paused\r\n"));
  EXPECT_THAT(traced, HasSubstr("Orva continued\r\n"));
}

TEST_F(ServiceProgramTest, UninstallStopsARunningServiceFirst) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(StartService());
  // No stop is sent before this. The "stopped" event checked at the end shows that the uninstall
  // let the service shut down in the ordinary way before its key was removed.
  ProgramResult removed = Orva({"/UNINSTALL"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("Service uninstalled successfully"));
  EXPECT_FALSE(Listening(port_));
  EXPECT_FALSE(KeyExists(kServiceKey));
  EXPECT_THAT(EventTexts(1), ElementsAre("started", "stopped"));
}

}  // namespace
}  // namespace orva::testing
