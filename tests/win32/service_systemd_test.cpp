// The systemd unit that an install writes (and the Debian package ships, from the same text): its
// sandbox for each kind of install, rated by systemd-analyze, and where it is written and removed.
#include "win32/service_systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/machine_folder.h"
#include "support/systemd_analyze.h"

namespace orva::win32 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The highest exposure that systemd-analyze may rate a unit of ours (nginx's Debian unit: 9.6).
constexpr double kHighestExposure = 2.0;

// A file that cannot be opened gives an empty string, which the caller has to check for.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A unit with the fixed names and program of these tests; the arguments are the parts that change
// the sandbox. The documentation field is left as it is by default.
SystemdUnit Unit(std::string account, std::vector<std::string> logs, bool privileged_port,
                 std::string machine = "/var/lib/orva") {
  SystemdUnit unit;
  unit.service_name = "Orvandel";
  unit.display_name = "Orvandel";
  unit.image_path = "/opt/orva/bin/orva";
  unit.account = std::move(account);
  unit.machine_folder = std::move(machine);
  unit.writable_folders = std::move(logs);
  unit.binds_privileged_port = privileged_port;
  return unit;
}

// One kind of install, with the lines its unit must have and those it must not have.
struct UnitCase {
  const char* why;
  SystemdUnit unit;
  std::vector<std::string> lines;    // each in the unit, as a whole line
  std::vector<std::string> missing;  // none of these starts a line
  bool rated;                        // an install as README shows: within kHighestExposure
};

// Matches whole lines only: "CapabilityBoundingSet=" is not found in
// "CapabilityBoundingSet=CAP_NET_BIND_SERVICE". The newline put in front lets the first line
// match; the last one must end in a newline of its own.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The newline in front ties the match to the start of a line, so "User=" is not found within
// another line, such as one that ends in it.
bool HasLineStarting(const std::string& text, const std::string& start) {
  return ("\n" + text).find("\n" + start) != std::string::npos;
}

// Inside orva, testing means orva::testing; gtest's own names need the leading colons, as in the
// using lines above.
class SystemdUnitTest : public testing::MachineTest {};

TEST_F(SystemdUnitTest, EachInstallGetsTheSandboxItsFoldersAndPortAllow) {
  // These hold for every install, whatever its account, port or folders.
  const std::vector<std::string> sandbox = {"Restart=on-failure",
                                            "UMask=0077",
                                            "ProtectSystem=strict",
                                            "PrivateDevices=yes",
                                            "NoNewPrivileges=yes",
                                            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
                                            "SystemCallFilter=@system-service",
                                            "MemoryDenyWriteExecute=yes",
                                            "ProtectProc=invisible",
                                            "SystemCallArchitectures=native"};
  // The rows also fix how values are written: ".\orva" loses its prefix and becomes User=orva, and
  // "100%" becomes "100%%", since a single percent sign starts a specifier in a unit. Log folders
  // carry a "-", with which systemd ignores a missing one; the machine folder has none and must
  // exist.
  const std::vector<UnitCase> cases = {
      {"the package's: its own user on port 80, logs in /var/log/orva",
       Unit("orva", {"/var/log/orva"}, true),
       {"User=orva", "ReadWritePaths=\"/var/lib/orva\"", "ReadWritePaths=\"-/var/log/orva\"",
        "ProtectHome=yes", "PrivateTmp=yes", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
        "AmbientCapabilities=CAP_NET_BIND_SERVICE", "RemoveIPC=yes"},
       {"PrivateUsers="},
       true},
      {"a port above 1023 needs no capability, and a user namespace keeps out the others",
       Unit(".\\orva", {"/var/log/orva"}, false),
       {"User=orva", "CapabilityBoundingSet=", "PrivateUsers=yes"},
       {"AmbientCapabilities="},
       true},
      {"root (LocalSystem) keeps only the capability it needs for port 80",
       Unit("LocalSystem", {"/opt/orva/bin"}, true),
       {"CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "ReadWritePaths=\"-/opt/orva/bin\""},
       {"User=", "AmbientCapabilities=", "PrivateUsers=", "RemoveIPC="},
       true},
      {"a machine folder in /tmp would vanish behind a /tmp of the service's own",
       Unit("orva", {}, false, "/tmp/orva-machine"),
       {"ProtectHome=yes", "ReadWritePaths=\"/tmp/orva-machine\""},
       {"PrivateTmp="},
       false},
      {"logs in a home folder would vanish behind the hidden home folders",
       Unit("anna", {"/home/anna/orva logs/100%"}, false),
       {"PrivateTmp=yes", "ReadWritePaths=\"-/home/anna/orva logs/100%%\""},
       {"ProtectHome="},
       false},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text = SystemdUnitText(c.unit);
    for (const std::string& line : sandbox)
      EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    for (const std::string& start : c.missing)
      EXPECT_FALSE(HasLineStarting(text, start)) << start << "\n" << text;
    // The rows left unrated give up a part of the sandbox for their folders, so the limit is not
    // asked of them.
    if (!c.rated) continue;
    std::string file = machine_.File("orvandel.service");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // systemd-analyze reads it. Each rated row overwrites the file of the one before.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    std::string output;
    auto exposure = testing::SecurityExposure(file, &output);
    ASSERT_TRUE(exposure.has_value()) << output;
    EXPECT_LE(*exposure, kHighestExposure) << output;
  }
}

TEST_F(SystemdUnitTest, ThePackagesUnitIsTheInstallsTextRatedAtMostTwo) {
  std::string file = ORVA_BINARY_DIR "/systemd/orvandel.service";
  std::string text = ReadFile(file);
  ASSERT_FALSE(text.empty()) << file << " was not built";
  SystemdUnit unit = Unit("orva", {"/var/log/orva"}, true);
  // The program's path depends on the build, so it is taken from the unit itself: 11 is the length
  // of ExecStart=" with its quote, and the next line cuts at the closing quote. All else must
  // match what SystemdUnitText writes.
  unit.image_path = text.substr(text.find("ExecStart=\"") + 11);
  unit.image_path.resize(unit.image_path.find('"'));
  unit.documentation = "man:orva(8)";
  EXPECT_EQ(text, SystemdUnitText(unit));
  std::string output;
  auto exposure = testing::SecurityExposure(file, &output);
  ASSERT_TRUE(exposure.has_value()) << output;
  EXPECT_LE(*exposure, kHighestExposure) << output;
}

TEST_F(SystemdUnitTest, AFolderThatALineCannotCarryIsRefused) {
  // Sends the install to the test's own folder, where the check at the end can look for a file.
  setenv(kSystemdUnitFolderVariable, machine_.path().c_str(), 1);
  // Written as it is, the newline would end the ReadWritePaths line and make the rest a directive
  // of its own.
  SystemdUnit unit = Unit("orva", {"/var/log/orva\nExecStartPre=/bin/sh"}, false);
  EXPECT_EQ(InstallSystemdUnit(unit), ERROR_INVALID_PARAMETER);
  unit.writable_folders = {""};
  EXPECT_EQ(InstallSystemdUnit(unit), ERROR_INVALID_PARAMETER);
  // The checks above are EXPECT, not ASSERT, so this is reached even when one fails and no later
  // test inherits the variable.
  unsetenv(kSystemdUnitFolderVariable);
  struct stat st {};
  // Refused means that no file was written at all, not even a part of one.
  EXPECT_NE(stat(machine_.File("orvandel.service").c_str(), &st), 0);
}

TEST_F(SystemdUnitTest, TheServiceRunsAsTheOwnerOfTheMachineFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a folder away";
  std::string folder = machine_.File("given");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(FolderOwnerName(folder), "");  // root's: no User=, the service runs as root
  // 65534 is the id that the next check expects to carry the name nobody.
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(FolderOwnerName(folder), "nobody");
  // A missing folder gives the same empty name as one of root's, so the caller cannot tell the two
  // apart by it.
  EXPECT_EQ(FolderOwnerName(machine_.File("missing")), "");
}

TEST_F(SystemdUnitTest, RemovingAUnitFileThatIsGoneIsNoError) {
  std::string file = machine_.File("orvandel.service");
  std::ofstream(file) << "[Unit]\n";
  EXPECT_EQ(RemoveSystemdUnitFile(file), ERROR_SUCCESS);
  struct stat st {};
  EXPECT_NE(stat(file.c_str(), &st), 0);
  // The second call finds no file and still succeeds, so a removal can be repeated.
  EXPECT_EQ(RemoveSystemdUnitFile(file), ERROR_SUCCESS);
}

}  // namespace
}  // namespace orva::win32
