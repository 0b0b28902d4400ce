// The service application, driven as a whole program: orva-test-service (test_service_main.cpp)
// installed, started, controlled and stopped through orva-admin service.
#include "rtl/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/registry.h"
#include "win32/service_manager.h"
#include "win32/service_systemd.h"

namespace orva::rtl {
namespace {

using testing::BuiltProgram;
using testing::ProgramResult;
using testing::RunProgram;

// Must stay equal to the name TTestService gives its base class, since the tools find the service
// by it. The control socket and the unit file use it in lower case, as orvatest.ctl and
// orvatest.service.
constexpr const char* kName = "OrvaTest";

std::string ServiceProgram() { return BuiltProgram("tests/rtl/orva-test-service"); }

// Takes the arguments by value because it puts two of its own in front: {"start", kName} runs as
// orva-admin service start OrvaTest. Nothing is checked here, so callers can also use it for
// commands that are meant to fail.
ProgramResult Admin(std::vector<std::string> args) {
  args.insert(args.begin(), {BuiltProgram("bin/orva-admin"), "service"});
  return RunProgram(args);
}

// A file that can't be opened reads as empty text, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test and the programs it starts are separate processes. They meet only through the machine
// folder and the environment the programs inherit, so the fixture sets both up before a program
// runs and observes the results through the service manager, the registry and calls.log.
class ServiceApplicationTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    // INSTALL as root would write and enable a real systemd unit where systemd runs the machine:
    // every program the tests start writes into the machine folder instead.
    units_ = machine_.File("units");
    mkdir(units_.c_str(), 0755);
    setenv(win32::kSystemdUnitFolderVariable, units_.c_str(), 1);
    // Started from a systemd unit, the test itself would hand its programs a notify socket.
    unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override {
    // Leave nothing running: whatever the test started goes with the test.
    if (win32::DWORD pid = ProcessId()) {
      // SIGKILL can't be handled, so this ends even a service whose stop handler refuses or hangs.
      // The signal only starts the end of the process, hence the wait of up to 200 times 10 ms
      // until the service manager reports no process.
      kill(static_cast<pid_t>(pid), SIGKILL);
      for (int i = 0; i < 200 && ProcessId() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unsetenv(win32::kSystemdUnitFolderVariable);
  }

  // Opens its own handles at each call, so the answer is the state of this moment. If the service
  // is not installed the status stays all zero: ProcessId() is then 0, which TearDown takes as
  // nothing to kill, and State() is 0, which equals none of the SERVICE_ states.
  win32::SERVICE_STATUS_PROCESS Query() {
    win32::SERVICE_STATUS_PROCESS status{};
    win32::SC_HANDLE manager = win32::OpenSCManager(nullptr, nullptr, win32::SC_MANAGER_CONNECT);
    win32::SC_HANDLE service = win32::OpenService(manager, kName, win32::SERVICE_QUERY_STATUS);
    win32::DWORD needed = 0;
    if (service) {
      win32::QueryServiceStatusEx(service, win32::SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<win32::LPBYTE>(&status), sizeof status, &needed);
      win32::CloseServiceHandle(service);
    }
    win32::CloseServiceHandle(manager);
    return status;
  }
  win32::DWORD State() { return Query().dwCurrentState; }
  win32::DWORD ProcessId() { return Query().dwProcessId; }

  // A failed ASSERT leaves only this helper; the test is marked as failed but goes on with its
  // next line. A successful call puts before-install and after-install into calls.log, which is
  // why the expected logs below begin with those two.
  void Install() {
    ProgramResult r = RunProgram({ServiceProgram(), "/INSTALL", "/SILENT"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The handlers of the test service look only at whether a file exists, so an empty one is enough
  // to switch a behaviour on; it must be there before the command that triggers the handler.
  void Touch(const std::string& file) { std::ofstream(machine_.File(file)) << ""; }
  // The log is appended to by each process the test starts, so comparing it as a whole also proves
  // that no further handler ran.
  std::string Calls() { return ReadFile(machine_.File("calls.log")); }
  std::string units_;

  // Asks the registry and not the service manager, so an entry that is already marked for deletion
  // still counts as long as its key is there.
  bool EntryExists() {
    win32::HKEY key = nullptr;
    bool exists = win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE,
                                      "SYSTEM\\CurrentControlSet\\Services\\OrvaTest", 0,
                                      win32::KEY_READ, &key) == win32::ERROR_SUCCESS;
    if (key) win32::RegCloseKey(key);
    return exists;
  }
};

TEST_F(ServiceApplicationTest, InstallAndUninstallPrintTheirMessages) {
  // The rows depend on their order, as each works on what the one before left: the second install
  // fails because the first succeeded, and the second uninstall fails because the first removed
  // the service. They also mix slash and dash and vary the letter case of the switches.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"/install"}, 0, "Service installed successfully\n", ""},
      {{"-INSTALL"},
       1,
       "",
       "Service \"Orva Test Service\" failed to install with error: \"Win32 Error.  Code: 1073.\n"
       "A service of that name is already installed\"\n"},
      {{"-Uninstall", "/silent"}, 0, "", ""},
      {{"/UNINSTALL"},
       1,
       "",
       "Service \"Orva Test Service\" failed to uninstall with error: \"Win32 Error.  Code: 1060.\n"
       "The service is not installed\"\n"},
      {{"/Install", "-SILENT"}, 0, "", ""},
      {{"/uninstall"}, 0, "Service uninstalled successfully\n", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ServiceProgram()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // The "before" handlers run ahead of the attempt itself: the refused install leaves a lone
  // before-install and the refused uninstall a lone before-uninstall, without their "after" lines.
  // The silent runs log the same as the others, since /SILENT only drops the messages.
  EXPECT_EQ(Calls(),
            "before-install\nafter-install\nbefore-install\nbefore-uninstall\nafter-uninstall\n"
            "before-uninstall\nbefore-install\nafter-install\nbefore-uninstall\nafter-uninstall\n");
}

TEST_F(ServiceApplicationTest, InstallRecordsTheAccountButNeverThePassword) {
  ProgramResult r =
      RunProgram({ServiceProgram(), "/INSTALL", "/ServiceStartName=.\\demo", "/Password=hunter2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ProgramResult exported = RunProgram({BuiltProgram("bin/orva-admin"), "reg", "export",
                                       "HKLM\\SYSTEM\\CurrentControlSet\\Services\\OrvaTest",
                                       machine_.File("entry.reg")});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  std::string entry = ReadFile(machine_.File("entry.reg"));
  // The export doubles the backslash and the C++ literal doubles it again, so the value .\demo is
  // written with four here.
  EXPECT_NE(entry.find("\"ObjectName\"=\".\\\\demo\""), std::string::npos) << entry;
  EXPECT_EQ(entry.find("hunter2"), std::string::npos);
  // Looks at the stored file as well, because a password kept outside this service's key would not
  // show up in the export.
  EXPECT_EQ(ReadFile(machine_.File("registry.db")).find("hunter2"), std::string::npos);
}

TEST_F(ServiceApplicationTest, ProgramStartedOutsideAManagerEndsAtOnceAndSaysWhy) {
  Install();
  ProgramResult r = RunProgram({ServiceProgram()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("failed to connect to the service control manager (1063)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("orva-admin service start OrvaTest"), std::string::npos) << r.err;
  // None of the install lines contains the text "start", so finding it would mean that the start
  // handler had run.
  EXPECT_EQ(Calls().find("start"), std::string::npos);
  // A forged start token is no start either.
  testing::ProgramOptions forged;
  forged.environment = {"ORVA_SERVICE_NAME=OrvaTest", "ORVA_SERVICE_START=00ff"};
  r = RunProgram({ServiceProgram()}, forged);
  EXPECT_NE(r.exit_code, 0);
}

TEST_F(ServiceApplicationTest, StartPauseContinueStopThroughTheAdminTool) {
  Install();
  ProgramResult r = Admin({"start", kName});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "The service \"OrvaTest\" is running.\n");
  EXPECT_EQ(State(), win32::SERVICE_RUNNING);
  EXPECT_NE(ProcessId(), 0u);
  // The refusal must come before the handler is reached: the log compared further down holds a
  // single start line for both attempts.
  r = Admin({"start", kName});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ERROR: the service \"OrvaTest\" is already running.\n");

  EXPECT_EQ(Admin({"pause", kName}).out, "The service \"OrvaTest\" is paused.\n");
  r = Admin({"query", kName, "--json"});
  EXPECT_NE(r.out.find("\"state\": \"PAUSED\""), std::string::npos) << r.out;
  // The process id in the tool's output is compared with the one this process reads through the
  // service manager, so both views have to agree on the running process.
  EXPECT_NE(r.out.find("\"pid\": " + std::to_string(ProcessId())), std::string::npos) << r.out;
  EXPECT_EQ(Admin({"continue", kName}).out, "The service \"OrvaTest\" is running.\n");
  r = Admin({"stop", kName});
  EXPECT_EQ(r.out, "The service \"OrvaTest\" is stopped.\n") << r.err;
  EXPECT_EQ(State(), win32::SERVICE_STOPPED);
  EXPECT_EQ(Calls(), "before-install\nafter-install\nstart\npause\ncontinue\nstop\n");
  r = Admin({"stop", kName});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("(1062)"), std::string::npos) << r.err;
  // Started again at once, the new process is the one that answers controls.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Admin({"start", kName}).exit_code, 0);
    r = Admin({"stop", kName});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST_F(ServiceApplicationTest, APendingStartIsSeenFromOtherProcessesWithItsProgress) {
  Install();
  Touch("slow-start");
  ProgramResult started;
  // The start command lasts as long as the slow start, so it runs on a thread while this one
  // watches. Its result may be read only after the join below.
  std::thread start([&] { started = Admin({"start", kName}); });
  win32::DWORD highest_check_point = 0;
  bool saw_pending = false;
  // Needs no sleep, as each turn runs a whole query program. The count limits the loop if the
  // service never gets to running.
  for (int i = 0; i < 500 && State() != win32::SERVICE_RUNNING; ++i) {
    ProgramResult r = Admin({"query", kName, "--json"});
    if (r.out.find("\"state\": \"START_PENDING\"") != std::string::npos &&
        r.out.find("\"wait_hint\": 5000") != std::string::npos) {
      saw_pending = true;
      auto at = r.out.find("\"check_point\": ");
      // 15 is the length of the searched text including its last blank, so the substring begins at
      // the digits, and stoul stops at the first character that is not one: "check_point": 3,
      // gives 3. The maximum is kept because the last query may already see a value that was set
      // back.
      highest_check_point = std::max<win32::DWORD>(
          highest_check_point, static_cast<win32::DWORD>(std::stoul(r.out.substr(at + 15))));
      if (highest_check_point > 1)
        std::filesystem::remove(machine_.File("slow-start"));  // seen: let it end
    }
  }
  start.join();
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(saw_pending);
  EXPECT_GT(highest_check_point, 1u);  // ReportStatus advanced it
  EXPECT_EQ(State(), win32::SERVICE_RUNNING);
  // Progress values belong to a pending state only; once the service runs, both must be back at
  // zero.
  EXPECT_EQ(Query().dwCheckPoint, 0u);
  EXPECT_EQ(Query().dwWaitHint, 0u);
}

TEST_F(ServiceApplicationTest, OfTwoSimultaneousStartsOneRuns) {
  Install();
  ProgramResult a, b;
  std::thread first([&] { a = Admin({"start", kName}); });
  std::thread second([&] { b = Admin({"start", kName}); });
  first.join();
  second.join();
  // Either thread may win, so the test looks at the sum: 0 for the one that started the service
  // and 1 for the one that was refused. The error texts are joined for the same reason.
  EXPECT_EQ(a.exit_code + b.exit_code, 1) << a.err << b.err;
  EXPECT_NE((a.err + b.err).find("is already running"), std::string::npos) << a.err << b.err;
  EXPECT_EQ(Calls(), "before-install\nafter-install\nstart\n");
}

TEST_F(ServiceApplicationTest, FailingHandlersKeepThePreviousState) {
  Install();
  Touch("refuse-start");
  ProgramResult r = Admin({"start", kName});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("did not start"), std::string::npos) << r.err;
  EXPECT_EQ(Query().dwWin32ExitCode, win32::ERROR_SERVICE_SPECIFIC_ERROR);
  // With the file still there the next start would be refused too.
  unlink(machine_.File("refuse-start").c_str());

  ASSERT_EQ(Admin({"start", kName}).exit_code, 0);
  // The rows run in order on one running service. The first two leave it running, the row without
  // a file really pauses it, and the last three must then find it still paused after their
  // failures. A null file stands for a handler that is allowed to succeed.
  struct Case {
    const char* file;
    const char* command;
    win32::DWORD state;
  } cases[] = {
      {"refuse-pause", "pause", win32::SERVICE_RUNNING},
      {"throw-pause", "pause", win32::SERVICE_RUNNING},
      {nullptr, "pause", win32::SERVICE_PAUSED},
      {"refuse-continue", "continue", win32::SERVICE_PAUSED},
      {"refuse-stop", "stop", win32::SERVICE_PAUSED},
      {"throw-stop", "stop", win32::SERVICE_PAUSED},
  };
  for (const auto& c : cases) {
    if (c.file) Touch(c.file);
    r = Admin({c.command, kName});
    EXPECT_EQ(r.exit_code, c.file ? 1 : 0) << c.command << " " << r.err;
    EXPECT_EQ(State(), c.state) << c.command;
    // Removed before the next row, since a refuse-pause left behind would also refuse the pause
    // that is meant to work.
    if (c.file) unlink(machine_.File(c.file).c_str());
  }
  // A raising handler fails the command like a refusing one, but its message also has to reach the
  // service's log. The text is the one Handler() builds from "stop".
  EXPECT_NE(ReadFile(win32::ServiceLogFile(kName)).find("Exception: the stop handler raised"),
            std::string::npos);
  EXPECT_EQ(Admin({"stop", kName}).exit_code, 0);
}

TEST_F(ServiceApplicationTest, RunInTheForegroundStopsOnInterrupt) {
  Install();
  pid_t admin = fork();
  ASSERT_GE(admin, 0);
  if (admin == 0) {
    // Called here and again in the parent, because either may run first after the fork: the group
    // then exists before the parent signals it, whatever the order.
    setpgid(0, 0);  // a process group of its own, as a terminal's foreground job
    execl(BuiltProgram("bin/orva-admin").c_str(), "orva-admin", "service", "run", kName, nullptr);
    // Reached only if execl failed. _exit ends the child at once, so it does not go on as a second
    // copy of the test.
    _exit(127);
  }
  setpgid(admin, admin);
  for (int i = 0; i < 500 && State() != win32::SERVICE_RUNNING; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(State(), win32::SERVICE_RUNNING);
  // A negative id addresses the process group, so the tool and the service it runs in that group
  // both get the signal.
  kill(-admin, SIGINT);  // Ctrl-C reaches the whole group
  int status = 0;
  waitpid(admin, &status, 0);
  // The tool has to outlive the interrupt and return 0; being killed by the signal would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(State(), win32::SERVICE_STOPPED);
  EXPECT_EQ(Calls(), "before-install\nafter-install\nstart\nstop\n");
}

TEST_F(ServiceApplicationTest, SigtermStopsAndSigusrPausesAndContinues) {
  Install();
  ASSERT_EQ(Admin({"start", kName}).exit_code, 0);
  // Read while the service runs, as the id is 0 once it has stopped.
  pid_t pid = static_cast<pid_t>(ProcessId());
  // A signal returns before the service has acted on it, so the state is polled for about 5 s.
  // Returning the last state makes a failure show where the service got stuck. Each change is
  // awaited before the next signal is sent, which keeps the order in the log fixed.
  auto wait_for = [&](win32::DWORD state) {
    for (int i = 0; i < 500 && State() != state; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return State();
  };
  kill(pid, SIGUSR1);
  EXPECT_EQ(wait_for(win32::SERVICE_PAUSED), win32::SERVICE_PAUSED);
  kill(pid, SIGUSR2);
  EXPECT_EQ(wait_for(win32::SERVICE_RUNNING), win32::SERVICE_RUNNING);
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_for(win32::SERVICE_STOPPED), win32::SERVICE_STOPPED);
  EXPECT_EQ(Calls(), "before-install\nafter-install\nstart\npause\ncontinue\nstop\n");
}

TEST_F(ServiceApplicationTest, ControlFromAnotherUserIsRefused) {
  if (geteuid() != 0 || !testing::HaveProgram("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  Install();
  ASSERT_EQ(Admin({"start", kName}).exit_code, 0);
  // Open the way to the socket, so the refusal is the service's own check of the caller.
  std::string socket = win32::ServiceFolder() + "/orvatest.ctl";
  // 0711 lets another user pass through a folder without listing it, and connecting to a Unix
  // socket needs write permission on it. Without these three calls the file system would turn the
  // caller away before the service could answer.
  chmod(machine_.path().c_str(), 0711);
  chmod(win32::ServiceFolder().c_str(), 0711);
  chmod(socket.c_str(), 0666);
  testing::ProgramOptions nobody;
  nobody.prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  ProgramResult r = RunProgram({ServiceProgram(), "--send-control", socket, "1"}, nobody);
  EXPECT_EQ(r.out, "5\n") << r.err;  // ERROR_ACCESS_DENIED
  r = RunProgram({BuiltProgram("bin/orva-admin"), "service", "stop", kName}, nobody);
  EXPECT_NE(r.exit_code, 0);
  // The refusals count only if the service was not stopped by either attempt.
  EXPECT_EQ(State(), win32::SERVICE_RUNNING);
  // Root may.
  r = RunProgram({ServiceProgram(), "--send-control", socket, "4"});
  EXPECT_EQ(r.out, "0\n") << r.err;
  EXPECT_EQ(Admin({"stop", kName}).exit_code, 0);
}

TEST_F(ServiceApplicationTest, UninstallOfARunningServiceRemovesTheEntryWhenItStops) {
  Install();
  ASSERT_EQ(Admin({"start", kName}).exit_code, 0);
  ProgramResult r = RunProgram({ServiceProgram(), "/UNINSTALL"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Uninstalling succeeds at once but only marks the entry while the service runs. Until the stop,
  // a new install gets 1072, marked for deletion; after it the key is gone.
  EXPECT_TRUE(EntryExists());
  r = RunProgram({ServiceProgram(), "/INSTALL"});
  EXPECT_NE(r.err.find("Code: 1072."), std::string::npos) << r.err;
  EXPECT_EQ(Admin({"stop", kName}).exit_code, 0);
  EXPECT_FALSE(EntryExists());
}

TEST_F(ServiceApplicationTest, InstallAsRootWritesTheSystemdUnitAndUninstallRemovesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "units are written by root only";
  ProgramResult r = RunProgram({ServiceProgram(), "/INSTALL", "/ServiceStartName=.\\orva"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string unit = ReadFile(units_ + "/orvatest.service");
  // The expected lines carry their line ends, so a longer value such as User=orva2 would not
  // match. The account was given as .\orva, and the unit must name it without the prefix for the
  // local machine.
  for (const std::string& line :
       {std::string("Type=notify\n"), "ExecStart=\"" + ServiceProgram() + "\"\n",
        "Environment=\"ORVA_MACHINE=" + machine_.path() + "\"\n", std::string("User=orva\n"),
        std::string("Description=Orva Test Service\n"),
        std::string("WantedBy=multi-user.target\n")}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  struct stat st {};
  ASSERT_EQ(stat((units_ + "/orvatest.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  r = RunProgram({ServiceProgram(), "/UNINSTALL", "/SILENT"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A stat that fails is the expected result here: the file is gone.
  EXPECT_NE(stat((units_ + "/orvatest.service").c_str(), &st), 0);
}

TEST_F(ServiceApplicationTest, StartedBySystemdTellsItsStates) {
  Install();
  // systemd's side of the notify socket.
  std::string path = machine_.File("notify");
  // A datagram socket keeps message borders, so one recv returns exactly one notification. It is
  // bound before the fork so that it exists when the service sends its first message.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The limit is one less than the array, and the structure was zeroed, so the path stays
  // terminated even if it is cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, in the child alone, so the test's own environment and later programs
    // don't get it.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    execl(ServiceProgram().c_str(), "orva-test-service", nullptr);
    _exit(127);
  }
  // Waits at most 10 s for a message and then returns "(none)", so a silent service fails a
  // comparison instead of blocking the test. The messages are read in the order they were sent.
  auto next = [&] {
    char buffer[256];
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("(none)");
  };
  EXPECT_EQ(next(), "STATUS=Starting");
  EXPECT_EQ(next(), "READY=1\nSTATUS=Running");
  EXPECT_EQ(State(), win32::SERVICE_RUNNING);
  kill(pid, SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(next(), "STATUS=Stopped");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(fd);
}

}  // namespace
}  // namespace orva::rtl
