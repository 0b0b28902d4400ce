// The Debian package, built by scripts/package from this tree: what it holds (PackageBuild), and,
// only where a test may change the machine, what installing, upgrading and purging it does
// (PackageInstall). The build's .deb is the install's: CTest runs PackageBuild first (a fixture).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/run_program.h"
#include "support/systemd_analyze.h"

namespace orva::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr double kHighestExposure = 2.0;

// Where the build test leaves the package for the install test.
std::string PackageFolder() { return ORVA_BINARY_DIR "/package-test"; }

std::string Architecture() {
  std::string arch = RunProgram({"dpkg", "--print-architecture"}).out;
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  return arch;
}

std::string PackageFile() {
  return PackageFolder() + "/orva_" ORVA_VERSION "_" + Architecture() + ".deb";
}

std::string Tail(const std::string& text, std::size_t length = 4000) {
  return text.size() > length ? "..." + text.substr(text.size() - length) : text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One line of dpkg-deb -c: "-rwxr-xr-x root/root 306504 2026-12-14 12:00 ./usr/bin/kestrin".
struct Entry {
  std::string mode;
  std::string owner;
  std::string path;  // without the leading "."
};

std::vector<Entry> Contents(const std::string& deb) {
  ProgramResult listed = RunProgram({"dpkg-deb", "-c", deb});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<Entry> entries;
  std::istringstream lines(listed.out);
  std::string line;
  static const std::regex kLine(R"(^(\S+) (\S+) +\d+ \S+ \S+ \.(/\S*)(?: -> .*)?$)");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, kLine)) entries.push_back({match[1], match[2], match[3]});
  }
  return entries;
}

TEST(PackageBuild, HoldsTheProgramsUnitsManPagesAndNothingOfTheTests) {
  for (const char* tool : {"dpkg-buildpackage", "dh", "lintian", "help2man", "man"}) {
    ASSERT_TRUE(HaveProgram(tool)) << tool << " is missing (scripts/install-deps installs it)";
  }
  ProgramResult built = RunProgram({ORVA_SOURCE_DIR "/scripts/package", PackageFolder()});
  ASSERT_EQ(built.exit_code, 0) << Tail(built.out) << Tail(built.err);
  const std::string deb = PackageFile();
  EXPECT_THAT(built.out, ::testing::EndsWith(deb + "\n"));
  ASSERT_TRUE(fs::exists(deb));

  std::string multiarch = RunProgram({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"}).out;
  multiarch.pop_back();
  struct Expected {
    std::string path;
    std::string mode;
  };
  const std::vector<Expected> expected = {
      {"/usr/sbin/orva", "-rwxr-xr-x"},
      {"/usr/bin/orva-admin", "-rwxr-xr-x"},
      {"/usr/bin/orva-store", "-rwxr-xr-x"},  // beside orva-admin: store init registers it
      {"/usr/bin/kestrin", "-rwxr-xr-x"},
      {"/usr/bin/orva-phone", "-rwxr-xr-x"},
      {"/usr/lib/" + multiarch + "/orva/libdapi.so", "-rw-r--r--"},
      {"/lib/systemd/system/orvandel.service", "-rw-r--r--"},
      {"/lib/systemd/system/orva-metrics.service", "-rw-r--r--"},
      {"/lib/systemd/system/orva-metrics.timer", "-rw-r--r--"},
      {"/etc/logrotate.d/orva", "-rw-r--r--"},
      {"/usr/share/man/man8/orva.8.gz", "-rw-r--r--"},
      {"/usr/share/man/man8/orva-admin.8.gz", "-rw-r--r--"},
      {"/usr/share/man/man8/orva-store.8.gz", "-rw-r--r--"},
      {"/usr/share/man/man8/kestrin.8.gz", "-rw-r--r--"},
      {"/usr/share/man/man1/orva-phone.1.gz", "-rw-r--r--"},
      {"/usr/share/doc/orva/README.Debian", "-rw-r--r--"},
      {"/usr/share/doc/orva/copyright", "-rw-r--r--"},
  };
  std::vector<Entry> entries = Contents(deb);
  ASSERT_FALSE(entries.empty());
  std::set<std::string> programs;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(e.owner, "root/root");
    // The machine and log folders belong to orva, which exists only once postinst made it.
    EXPECT_FALSE(e.path.starts_with("/var/"));
    EXPECT_THAT(e.path, Not(HasSubstr("bench")));
    EXPECT_THAT(e.path, Not(HasSubstr("test")));
    if (e.mode[0] == '-' && e.mode.find('x') != std::string::npos) programs.insert(e.path);
  }
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.path);
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const Entry& e) { return e.path == x.path; });
    ASSERT_NE(found, entries.end());
    EXPECT_EQ(found->mode, x.mode);
  }
  // The five programs and nothing else that runs: no benchmark server, no build tool, no test.
  EXPECT_EQ(programs,
            (std::set<std::string>{"/usr/sbin/orva", "/usr/bin/orva-admin", "/usr/bin/orva-store",
                                   "/usr/bin/kestrin", "/usr/bin/orva-phone"}));

  ProgramResult fields = RunProgram({"dpkg-deb", "-f", deb, "Version", "Depends"});
  EXPECT_THAT(fields.out, HasSubstr("Version: " ORVA_VERSION "\n"));
  EXPECT_THAT(fields.out, HasSubstr("adduser"));
  ProgramResult info = RunProgram({"dpkg-deb", "-I", deb, "conffiles"});
  EXPECT_THAT(info.out, HasSubstr("/etc/logrotate.d/orva"));
  // An upgrade restarts a running unit rather than stopping it for good, and starts no other.
  std::string postinst = RunProgram({"dpkg-deb", "-I", deb, "postinst"}).out;
  EXPECT_THAT(postinst, HasSubstr("deb-systemd-invoke try-restart"));
  EXPECT_THAT(postinst, HasSubstr("'orvandel.service'"));
  EXPECT_THAT(postinst, Not(HasSubstr("deb-systemd-invoke start")));
  EXPECT_THAT(RunProgram({"dpkg-deb", "-I", deb, "preinst"}).out, Not(HasSubstr("stop")));

  // The files themselves, unpacked.
  std::string tree = PackageFolder() + "/contents";
  fs::remove_all(tree);
  ASSERT_EQ(RunProgram({"dpkg-deb", "-x", deb, tree}).exit_code, 0);
  std::string unit = ReadFile(tree + "/lib/systemd/system/orvandel.service");
  for (const char* line :
       {"ExecStart=\"/usr/sbin/orva\"\n", "Environment=\"ORVA_MACHINE=/var/lib/orva\"\n",
        "User=orva\n", "Restart=on-failure\n", "ReadWritePaths=\"/var/lib/orva\"\n",
        "ReadWritePaths=\"-/var/log/orva\"\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
        "Documentation=man:orva(8)\n"}) {
    EXPECT_THAT(unit, HasSubstr(line));
  }
  for (const char* file : {"orvandel.service", "orva-metrics.service"}) {
    std::string output;
    auto exposure = SecurityExposure(tree + "/lib/systemd/system/" + file, &output);
    ASSERT_TRUE(exposure.has_value()) << output;
    EXPECT_LE(*exposure, kHighestExposure) << file << "\n" << output;
  }
  EXPECT_THAT(ReadFile(tree + "/lib/systemd/system/orva-metrics.service"),
              HasSubstr("ExecStart=/usr/bin/orva-admin metrics --output "
                        "/var/lib/prometheus/node-exporter/orva.prom\n"));
  EXPECT_THAT(ReadFile(tree + "/lib/systemd/system/orva-metrics.timer"),
              HasSubstr("OnCalendar=minutely\n"));
  EXPECT_THAT(ReadFile(tree + "/etc/logrotate.d/orva"), HasSubstr("su orva orva"));
  for (const char* page : {"man8/orva.8.gz", "man8/orva-admin.8.gz", "man8/orva-store.8.gz",
                           "man8/kestrin.8.gz", "man1/orva-phone.1.gz"}) {
    ProgramResult shown = RunProgram({"env", "LANG=C", "LC_ALL=C", "MANWIDTH=80", "MANPAGER=cat",
                                      "man", "--warnings", "-l", tree + "/usr/share/man/" + page});
    EXPECT_EQ(shown.exit_code, 0) << page;
    EXPECT_EQ(shown.err, "") << page;
  }
  // Installed, kestrin finds libdapi.so in its library folder: what stops it is the missing site.
  ProgramResult kestrin = RunProgram(
      {"env", "ORVA_MACHINE=" + tree + "/machine", tree + "/usr/bin/kestrin", "/remove"});
  EXPECT_EQ(kestrin.exit_code, 9) << kestrin.err;
  EXPECT_THAT(kestrin.err, HasSubstr("no directory site yet"));
  EXPECT_THAT(kestrin.err, Not(HasSubstr("libdapi.so")));
  fs::remove_all(tree);

  // lintian: no error. Its warnings are printed for whoever reads the test's output.
  ProgramResult linted = RunProgram({"lintian", "--allow-root", deb});
  std::cout << "lintian:\n" << linted.out << linted.err;
  std::istringstream lines(linted.out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_FALSE(line.starts_with("E: ")) << line;
}

// --- Installing on this machine ---------------------------------------------------------------

// Runs a command, for the test's record; its result.
ProgramResult Command(const std::vector<std::string>& argv, const std::string& stdin_text = "") {
  return RunProgram(argv, {.stdin_text = stdin_text, .environment = {}, .prefix = {}});
}

// orva-admin as the service's account on the package's machine folder, as README.Debian says.
ProgramResult AsOrva(std::vector<std::string> argv, const std::string& stdin_text = "") {
  argv.insert(argv.begin(), {"runuser", "-u", "orva", "--", "env", "ORVA_MACHINE=/var/lib/orva"});
  return Command(argv, stdin_text);
}

ProgramResult Apt(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y",
                                       "-q", "-o", "DPkg::Lock::Timeout=300"});
  return Command(arguments);
}

bool PackageInstalled() {
  return Command({"dpkg-query", "-W", "-f=${Status}", "orva"}).out == "install ok installed";
}

bool UserExists() { return Command({"id", "-u", "orva"}).exit_code == 0; }

// uid of a file, -1 when it is not there.
long Owner(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

long OrvaUid() { return std::stol(Command({"id", "-u", "orva"}).out); }

// The process id that orva-admin service query shows; 0 when none.
long ServicePid() {
  std::smatch match;
  std::string shown = AsOrva({"orva-admin", "service", "query", "Orvandel"}).out;
  static const std::regex kPid(R"(PID\s*:\s*(\d+))");
  return std::regex_search(shown, match, kPid) ? std::stol(match[1]) : 0;
}

constexpr const char* kSettings = "HKLM\\Software\\TARROW\\Orva";

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ci = std::getenv("CI");
    if (!ci || std::string(ci) != "true" || geteuid() != 0)
      GTEST_SKIP() << "installs and purges the package on this machine: runs only where CI=true, "
                      "as root";
    // Never someone's installation: purging it would take every store with it.
    for (const char* folder : {"/var/lib/orva", "/var/log/orva"}) {
      if (fs::exists(folder)) GTEST_SKIP() << folder << " exists: the test's purge would remove it";
    }
    if (PackageInstalled()) GTEST_SKIP() << "the package orva is installed already";
    user_existed_ = UserExists();
    ASSERT_TRUE(fs::exists(PackageFile())) << PackageFile() << ": the build test makes it";
    touched_ = true;
  }
  void TearDown() override {
    if (!touched_) return;
    // Whatever the test reached, the machine is left as it was.
    if (PackageInstalled() || fs::exists("/var/lib/dpkg/info/orva.list")) Apt({"purge", "orva"});
    if (!user_existed_ && UserExists()) Command({"userdel", "orva"});
  }

  bool user_existed_ = false;
  bool touched_ = false;
};

TEST_F(PackageInstall, InstallsInitialisesServesUpgradesAndPurges) {
  ProgramResult installed = Apt({"install", PackageFile()});
  ASSERT_EQ(installed.exit_code, 0) << Tail(installed.out) << Tail(installed.err);
  EXPECT_THAT(installed.out + installed.err,
              HasSubstr("does not start until its machine folder /var/lib/orva is"));

  // The account, its owner-only folders, and the log settings pointing into /var/log/orva.
  ASSERT_TRUE(UserExists());
  const long orva = OrvaUid();
  EXPECT_LT(orva, 1000) << "a system account";
  for (const char* folder : {"/var/lib/orva", "/var/log/orva"}) {
    EXPECT_EQ(Owner(folder), orva) << folder;
    EXPECT_EQ(Mode(folder), 0700u) << folder;
  }
  EXPECT_THAT(AsOrva({"orva-admin", "reg", "query", kSettings, "/v", "LogFile"}).out,
              HasSubstr("/var/log/orva/orva.log"));
  EXPECT_THAT(AsOrva({"orva-admin", "reg", "query", kSettings, "/v", "TraceFile"}).out,
              HasSubstr("/var/log/orva/orva.trace"));
  EXPECT_EQ(AsOrva({"orva-admin", "service", "query", "Orvandel"}).exit_code, 0)
      << "the service is entered into the machine's service database";

  // Initialised as README.Debian says, on a free port instead of 80.
  ProgramResult init = AsOrva({"orva-admin", "store", "init"});
  ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
  ASSERT_EQ(
      AsOrva({"orva-admin", "account", "add", "anna", "--password-stdin"}, "Pa55word\n").exit_code,
      0);
  ASSERT_EQ(AsOrva({"orva-admin", "mailbox", "add", "anna", "--account", "anna", "--display-name",
                    "Anna Berg"})
                .exit_code,
            0);
  const int port = FreePort();
  ASSERT_EQ(AsOrva({"orva-admin", "reg", "add", kSettings, "/v", "Port", "/t", "REG_DWORD", "/d",
                    std::to_string(port), "/f"})
                .exit_code,
            0);

  // Started without systemd, it serves the logon card as orva.
  ProgramResult started = AsOrva({"orva-admin", "service", "start", "Orvandel"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  std::string card = Fetch(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(card, ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(card, HasSubstr("<wml"));
  const long pid = ServicePid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(Owner("/proc/" + std::to_string(pid)), orva) << "the service runs as orva";
  EXPECT_TRUE(WaitUntil([] { return fs::exists("/var/log/orva/orva.log"); }, 10s))
      << "the request log is in /var/log/orva";
  EXPECT_EQ(Owner("/var/log/orva/orva.log"), orva);

  // The same version again: every store and setting is kept, and the service still answers.
  ProgramResult upgraded = Command({"dpkg", "-i", PackageFile()});
  ASSERT_EQ(upgraded.exit_code, 0) << Tail(upgraded.out) << Tail(upgraded.err);
  EXPECT_THAT(AsOrva({"orva-admin", "mailbox", "list"}).out, HasSubstr("anna"));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(port));
  EXPECT_THAT(AsOrva({"orva-admin", "reg", "query", kSettings, "/v", "Port"}).out, HasSubstr(hex));
  EXPECT_EQ(AsOrva({"orva-admin", "service", "query", "Orvandel"}).exit_code, 0);
  EXPECT_THAT(Fetch(port, "GET / HTTP/1.0\r\n\r\n"), ::testing::StartsWith("HTTP/1.0 200 OK"));

  // Purge stops the service and takes the machine folder and the logs; the account stays.
  ProgramResult purged = Apt({"purge", "orva"});
  ASSERT_EQ(purged.exit_code, 0) << Tail(purged.out) << Tail(purged.err);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 10s))
      << "the service still runs";
  for (const char* gone : {"/var/lib/orva", "/var/log/orva", "/etc/logrotate.d/orva",
                           "/usr/sbin/orva", "/lib/systemd/system/orvandel.service"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(UserExists()) << "README.Debian: the account stays";
}

}  // namespace
}  // namespace orva::testing
