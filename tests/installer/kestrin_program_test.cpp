// kestrin through the real program: a machine folder whose site orva-admin initialised, the
// program's lines and exit codes, and the directory's objects afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/directory.h"
#include "support/machine_folder.h"
#include "support/run_program.h"
#include "win32/accounts.h"

namespace orva::testing {
namespace {

using exchange::Directory;
using exchange::DirectoryValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char kSite[] = "/o=Acme/ou=Main";
// Site, container and object name are joined here as Directory::Find expects them; a change to the
// site in SetUp must be repeated in all these names.
constexpr const char kExtension[] = "/o=Acme/ou=Main/cn=Configuration/cn=Add-Ins/cn=Orvacnf:i386";
// The gateway's name carries the server's name, so it depends on the "EXCH01" that SetUp passes to
// orva-admin.
constexpr const char kGateway[] =
    "/o=Acme/ou=Main/cn=Configuration/cn=Connections/cn=Orvandel (EXCH01)";
constexpr const char kProtocols[] = "/o=Acme/ou=Main/cn=Configuration/cn=Protocols";
constexpr const char kProtocol[] = "/o=Acme/ou=Main/cn=Configuration/cn=Protocols/cn=HTTP (WML)";

// Printed with /verbose only, ahead of the steps. The site's line comes out before the server is
// looked up, so a failure between the two leaves just the first half.
constexpr const char kLookupLines[] =
    "\nOrganization-name = \"/o=Acme/ou=Main\"\n\nServer-name = \"EXCH01\"\n\n";
constexpr const char kWrongParameters[] = "--> Error. wrong parameter(s).\n";
// Only the start of the line; the reason follows it and is checked by ExpectFailedLookup.
constexpr const char kLookupFailed[] =
    "--> Error. the site or server could not be read from the directory: ";
constexpr int kLookupFailedExitCode = 9;

// Runs kestrin and orva-admin as child processes and then reads or changes the directory in
// process through Directory. Both sides have to work on the same machine folder, or the checks
// would look at another directory.
class KestrinProgramTest : public MachineTest {
 protected:
  void SetUp() override {
    // The folder must exist before kestrin runs: a TMP that names no directory makes it fall back
    // to /tmp, where the check in TearDown would not see a leftover file.
    std::filesystem::create_directory(temp_);
    ProgramResult init = Admin(
        {"directory", "init", "--organization", "Acme", "--site", "Main", "--server", "EXCH01"});
    // A fatal failure in SetUp keeps the test's body from running on a machine without a site.
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }
  void TearDown() override {
    // Every run, whatever its path, leaves no temporary file behind.
    EXPECT_TRUE(std::filesystem::is_empty(temp_));
  }
  static ProgramResult Admin(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("bin/orva-admin"));
    return RunProgram(args);
  }
  // Runs the built kestrin, or the given program in its place, with TMP set to the folder that
  // TearDown inspects.
  ProgramResult Kestrin(std::vector<std::string> args, const std::string& program = {}) {
    args.insert(args.begin(), program.empty() ? BuiltProgram("bin/kestrin") : program);
    return RunProgram(args, {.stdin_text = {}, .environment = {"TMP=" + temp_}, .prefix = {}});
  }
  static void RemoveDirectory() {
    // The two suffixes are SQLite's side files for write-ahead logging. They go with the database,
    // so that a new one at the same path does not meet old ones; removing a file that is absent is
    // no error.
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(Directory::DatabasePath() + suffix);
  }
  static bool Exists(const std::string& dn) { return Directory::Find(dn).has_value(); }
  // True only if all three objects are absent, so a half-finished install does not pass for none.
  static bool NothingInstalled() {
    return !Exists(kExtension) && !Exists(kGateway) && !Exists(kProtocol);
  }
  // A missing object fails the test here and yields an empty list, so an IsEmpty check cannot pass
  // just because the object is not there.
  static std::vector<DirectoryValue> Values(const std::string& dn, const std::string& attribute) {
    auto object = Directory::Find(dn);
    EXPECT_TRUE(object) << dn;
    return object ? object->Values(attribute) : std::vector<DirectoryValue>{};
  }
  static std::vector<DirectoryValue> Text(const std::string& text) {
    return {DirectoryValue::Text(text)};
  }

  std::string temp_ = machine_.File("tmp");
};

TEST_F(KestrinProgramTest, AVerboseInstallPrintsEveryStepAndEntersTheThreeObjects) {
  ProgramResult run = Kestrin({"/install", "ACME\\svc-orva", "/verbose"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The lines also fix the order of the steps: extension, gateway, routing entry, protocol. The
  // failure tests below rely on it when they expect earlier objects to stay.
  EXPECT_EQ(run.out, std::string(kLookupLines) +
                         "Installing admin-extension...Return Code: 0\n"
                         "Installing gateway...Return Code: 0\n"
                         "RemoveSMTPEntry...Return Code: 0\n"
                         "Add Protocol...Return Code: 0\n");
  EXPECT_EQ(run.err, "");

  EXPECT_EQ(Values(kExtension, "Obj-Class"), Text("Admin-Extension"));
  EXPECT_EQ(Values(kExtension, "Admin-Display-Name"), Text("Orvandel for i386"));
  EXPECT_EQ(Values(kExtension, "Admin-Extension-Dll"), Text("Orvacnf.dll"));
  EXPECT_EQ(Values(kExtension, "File-Version"), Text("0100000000000100"));

  EXPECT_EQ(Values(kGateway, "Obj-Class"), Text("Mail-Gateway"));
  EXPECT_EQ(Values(kGateway, "Admin-Display-Name"), Text("Orvandel (EXCH01)"));
  // The RemoveSMTPEntry step writes "~del" to this attribute, and what remains is an empty list,
  // not that text.
  EXPECT_THAT(Values(kGateway, "Routing-List"), IsEmpty());
  EXPECT_EQ(Values(kGateway, "Obj-Users"), Text("ACME\\svc-orva"));
  EXPECT_EQ(Values(kGateway, "Can-Preserve-DNs"), std::vector{DirectoryValue::Boolean(true)});
  EXPECT_EQ(Values(kGateway, "Extension-Name"), Text("Orvacnf"));
  EXPECT_EQ(Values(kGateway, "Computer-Name"), Text(win32::ComputerName()));
  // The server's full name in the directory, built from the site's name and the server's name.
  EXPECT_EQ(Values(kGateway, "Home-Server"),
            Text("/o=Acme/ou=Main/cn=Configuration/cn=Servers/cn=EXCH01"));
  EXPECT_EQ(Values(kGateway, "Deliv-Ext-Cont-Types"),
            std::vector{DirectoryValue::Binary("\x2A\x86\x48\x86\xF7\x14\x05\x01")});

  auto protocol = Directory::Find(kProtocol);
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->object_class, "Protocol-Cfg-HTTP-Site");
  // The protocol's write carries five elements, but Obj-Class and Directory Name become the
  // object's class and name, which leaves three attributes.
  ASSERT_EQ(protocol->attributes.size(), 3u);
  EXPECT_EQ(protocol->Values("HTTP-Pub-GAL"), std::vector{DirectoryValue::Boolean(false)});
  EXPECT_EQ(protocol->Values("Enabled-Protocol-Cfg"), std::vector{DirectoryValue::Boolean(true)});
  // The stored text has 19 characters, without the terminating zero that the write counts in its
  // size of 20.
  EXPECT_EQ(protocol->Values("Admin-Display-Name"), Text("HTTP (WML) for Orva"));
}

TEST_F(KestrinProgramTest, AVerboseRemovePrintsTwoLinesAndTakesTheThreeObjectsOut) {
  ASSERT_EQ(Kestrin({"/install", "svc"}).exit_code, 0);
  ProgramResult run = Kestrin({"/remove", "/verbose"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The protocol's removal prints no line of its own when it succeeds, so three objects go with
  // two lines.
  EXPECT_EQ(run.out, std::string(kLookupLines) +
                         "Deinstalling gateway...Return Code: 0\n"
                         "Deinstalling admin-extension...Return Code: 0\n");
  EXPECT_TRUE(NothingInstalled());
  // The site itself stays.
  EXPECT_TRUE(Exists(kProtocols));
}

TEST_F(KestrinProgramTest, WithoutVerboseASuccessfulInstallAndRemovePrintNothing) {
  // An empty argument still counts as the account, so this is a complete /install and not a wrong
  // parameter.
  ProgramResult install = Kestrin({"/install", ""});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out + install.err, "");
  // An empty account: the gateway has no user.
  EXPECT_THAT(Values(kGateway, "Obj-Users"), IsEmpty());
  ProgramResult remove = Kestrin({"/remove"});
  EXPECT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_EQ(remove.out + remove.err, "");
}

TEST_F(KestrinProgramTest, TheCommandLineIsReadLeftToRightWithCase) {
  // The word after /install is its account whatever it looks like: {"/install", "/verbose"}
  // installs for the user "/verbose" and stays quiet. A later mode replaces an earlier one, so
  // {"/remove", "/install", "svc"} installs. No arguments at all give exit code 1 without a line,
  // and 400 characters are one more than an account may have.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    const char* account;  // the gateway's Obj-Users after the run; null: nothing installed
  } cases[] = {
      {{}, 1, "", nullptr},
      {{"/verbose"}, 1, kWrongParameters, nullptr},
      {{"/install"}, 1, kWrongParameters, nullptr},
      {{"/verbose", "/install"}, 1, kWrongParameters, nullptr},
      {{"/Install", "svc"}, 1, kWrongParameters, nullptr},
      {{"/install", "svc", "extra"}, 1, kWrongParameters, nullptr},
      {{"/install", std::string(400, 'a')}, 1, kWrongParameters, nullptr},
      {{"/remove", "/install", "svc"}, 0, "", "svc"},
      {{"/install", "/verbose"}, 0, "", "/verbose"},
  };
  for (const auto& c : cases) {
    // Adds the case's arguments to any failure message, since all cases share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramResult run = Kestrin(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    // A refused command line must leave the directory as it was, so there is nothing to remove
    // before the next case.
    if (!c.account) {
      EXPECT_TRUE(NothingInstalled());
      continue;
    }
    EXPECT_EQ(Values(kGateway, "Obj-Users"), Text(c.account));
    // Takes the objects out again; otherwise the next installing case would fail as a repeated
    // install.
    ASSERT_EQ(Kestrin({"/remove"}).exit_code, 0);
  }
}

TEST_F(KestrinProgramTest, HelpAloneShowsTheUsageAndOtherwiseIsAWrongParameter) {
  // Each spelling is accepted only as the sole argument; after /remove below, the same word is
  // refused and nothing is run.
  for (const char* help : {"--help", "/?"}) {
    ProgramResult run = Kestrin({help});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.out, StartsWith("Usage: kestrin /install ACCOUNT [/verbose]\n"));
  }
  ProgramResult run = Kestrin({"/remove", "--help"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, kWrongParameters);
  EXPECT_TRUE(NothingInstalled());
}

TEST_F(KestrinProgramTest, TheLastModeWinsAlsoForRemove) {
  ASSERT_EQ(Kestrin({"/install", "svc"}).exit_code, 0);
  // The account is read along with /install, then /remove replaces the mode. Had the install run,
  // it would have failed on the objects already there, so exit code 0 shows that the removal ran.
  ProgramResult run = Kestrin({"/install", "svc", "/remove"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(NothingInstalled());
}

TEST_F(KestrinProgramTest, AFailingFirstStepInstallsNothingAndItsCodeIsTheExitCode) {
  // The admin extension is there already, so creating it fails.
  Directory::Apply({exchange::DirectoryWriteMode::kCreate,
                    "/o=Acme/ou=Main/cn=Configuration/cn=Add-Ins",
                    "Orvacnf:i386",
                    "Admin-Extension",
                    {}});
  // The extension made above is the test's own, so only the gateway and the protocol can show
  // whether kestrin went on after the failure.
  ProgramResult run = Kestrin({"/install", "svc", "/verbose"});
  // 2147500037 is 0x80004005 printed as an unsigned decimal.
  EXPECT_EQ(run.out,
            std::string(kLookupLines) + "Installing admin-extension...Return Code: 2147500037\n");
  // The exit code keeps the low byte only, 0x05, while the verbose line shows the whole code.
  EXPECT_EQ(run.exit_code, 0x80004005 & 0xFF);
  EXPECT_FALSE(Exists(kGateway));
  EXPECT_FALSE(Exists(kProtocol));
}

// A repeated install fails at its first step, as it always has; one line on stderr says why.
// A failure with another cause gets no such hint.
TEST_F(KestrinProgramTest, ARepeatedInstallHintsThatRemoveComesFirst) {
  // The whole of stderr is compared with this, so the hint must be its only line.
  constexpr const char* kHint =
      "--> Hint: Orvandel's objects are in the directory already; kestrin /remove takes them out "
      "before a new "
      "/install.\n";
  ASSERT_EQ(Kestrin({"/install", "svc"}).exit_code, 0);
  ProgramResult again = Kestrin({"/install", "svc"});
  EXPECT_EQ(again.exit_code, 0x80004005 & 0xFF);
  // The return code's line belongs to /verbose; without it the hint on stderr is all the user
  // sees.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, kHint);

  // Clears the directory so that the next failure has the missing container as its cause, not
  // objects left over.
  ASSERT_EQ(Kestrin({"/remove"}).exit_code, 0);
  // Without the Add-Ins container the first step fails too, though nothing is installed.
  Directory::Apply({exchange::DirectoryWriteMode::kDelete,
                    "/o=Acme/ou=Main/cn=Configuration",
                    "Add-Ins",
                    "",
                    {}});
  ProgramResult other = Kestrin({"/install", "svc"});
  // The same exit code as for the repeated install, so the code alone does not tell the two causes
  // apart; the hint must depend on what is in the directory.
  EXPECT_EQ(other.exit_code, 0x80004005 & 0xFF);
  EXPECT_EQ(other.err, "");
  // A removal of what is not there keeps its lines and code, with no hint.
  ProgramResult remove = Kestrin({"/remove"});
  // The gateway is the first thing a removal looks for, and its failure code 0x80004005 gives 5.
  EXPECT_EQ(remove.exit_code, 5);
  EXPECT_EQ(remove.err, "");
}

TEST_F(KestrinProgramTest, ASessionThatCannotStartPrintsErrorEvenWithoutVerbose) {
  // Without the Protocols container the protocol's session cannot start; the steps before stay.
  Directory::Apply({exchange::DirectoryWriteMode::kDelete,
                    "/o=Acme/ou=Main/cn=Configuration",
                    "Protocols",
                    "",
                    {}});
  // The protocol is the last step of an install, so the extension, the gateway and the emptied
  // routing list are finished when its session fails.
  ProgramResult quiet = Kestrin({"/install", "svc"});
  EXPECT_EQ(quiet.out, "Error!..\n");
  EXPECT_EQ(quiet.exit_code, 255);  // -1
  // A failed step does not undo the ones before it; a /remove is needed to take these objects out.
  EXPECT_TRUE(Exists(kExtension));
  EXPECT_TRUE(Exists(kGateway));
  EXPECT_THAT(Values(kGateway, "Routing-List"), IsEmpty());

  // The removal finds both objects of the partial install and then meets the same missing
  // container, so it reports two successes and still fails.
  ProgramResult remove = Kestrin({"/remove", "/verbose"});
  EXPECT_EQ(remove.out, std::string(kLookupLines) +
                            "Deinstalling gateway...Return Code: 0\n"
                            "Deinstalling admin-extension...Return Code: 0\n"
                            "Error!..\n");
  // The step's -1 becomes 255 in the exit status.
  EXPECT_EQ(remove.exit_code, 255);
}

TEST_F(KestrinProgramTest, TheProtocolStepsResultIsTheRemovesExitCode) {
  ASSERT_EQ(Kestrin({"/install", "svc"}).exit_code, 0);
  // Only the object goes and its container stays, so the session can start and it is the write
  // that fails.
  Directory::Apply({exchange::DirectoryWriteMode::kDelete, kProtocols, "HTTP (WML)", "", {}});
  ProgramResult run = Kestrin({"/remove", "/verbose"});
  // A failed write gives 1, whereas a session that cannot start gives 255. The failure prints no
  // line even with /verbose, so the exit code is its only sign.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, std::string(kLookupLines) +
                         "Deinstalling gateway...Return Code: 0\n"
                         "Deinstalling admin-extension...Return Code: 0\n");
}

TEST_F(KestrinProgramTest, RemovingWhatIsNotInstalledFailsAtTheGateway) {
  ProgramResult run = Kestrin({"/remove", "/verbose"});
  // There is no line for the admin extension: the removal stops at its first failing step.
  EXPECT_EQ(run.out,
            std::string(kLookupLines) + "Deinstalling gateway...Return Code: 2147500037\n");
  EXPECT_EQ(run.exit_code, 5);
}

// A failed lookup: nothing installed, one line on stderr (and the hint, where the cause is
// plain), an exit code of its own.
void ExpectFailedLookup(const ProgramResult& run, const std::string& reason,
                        const std::string& hint = "") {
  EXPECT_EQ(run.exit_code, kLookupFailedExitCode);
  EXPECT_THAT(run.err, StartsWith(kLookupFailed));
  // The reason has to stand in the first line; whatever follows that line has to be the hint and
  // nothing else.
  auto line_end = run.err.find('\n');
  EXPECT_THAT(run.err.substr(0, line_end), HasSubstr(reason));
  // With no line break at all, find gives npos and npos + 1 wraps to 0, so the whole text is
  // compared with the hint and the check fails, as it should for an unfinished line.
  EXPECT_EQ(run.err.substr(line_end + 1), hint) << run.err;
}

TEST_F(KestrinProgramTest, AMachineWithoutADirectoryIsAFailedLookupWithAHint) {
  // Undoes the site that SetUp made; the machine folder itself stays.
  RemoveDirectory();
  ProgramResult run = Kestrin({"/install", "svc", "/verbose"});
  ExpectFailedLookup(
      run, "(1722)",
      "--> Hint: this machine has no directory site yet; orva-admin directory init makes one.\n");
  // The lookup fails before the site's name is known, so even /verbose has nothing to print.
  EXPECT_EQ(run.out, "");
}

TEST_F(KestrinProgramTest, ASiteWithoutAServerIsAFailedLookupAfterTheSiteLine) {
  // Removes the server's object but leaves the site, so the lookup gets through its first half
  // only.
  Directory::Apply({exchange::DirectoryWriteMode::kDelete,
                    "/o=Acme/ou=Main/cn=Configuration/cn=Servers",
                    "EXCH01",
                    "",
                    {}});
  ProgramResult run = Kestrin({"/install", "svc", "/verbose"});
  ExpectFailedLookup(run, "no Computer object");
  EXPECT_EQ(run.out, "\nOrganization-name = \"/o=Acme/ou=Main\"\n\n");
  EXPECT_TRUE(NothingInstalled());
}

TEST_F(KestrinProgramTest, ASiteNameLongerThanItsBufferIsAFailedLookup) {
  // The export's line of this site is "Organizational-Unit,/o=Acme/ou=sss...".
  RemoveDirectory();
  // "/o=Acme/ou=" has 11 characters, so with 390 more the site's name is 401 long, past the limit
  // of 399. SetUp's site had to go first, as this one replaces it.
  Directory::InitSite("Acme", std::string(390, 's'), "EXCH02");
  ProgramResult run = Kestrin({"/install", "svc"});
  ExpectFailedLookup(run, "longer than 399");
}

TEST_F(KestrinProgramTest, ALibraryThatCannotBeLoadedIsAFailedLookup) {
  // kestrin alone in a folder of its own: no libdapi.so beside it.
  std::string alone = machine_.File("kestrin");
  // Only the program is copied; the library is looked for beside the program, so the copy cannot
  // find it.
  std::filesystem::copy_file(BuiltProgram("bin/kestrin"), alone);
  ProgramResult run = Kestrin({"/remove", "/verbose"}, alone);
  ExpectFailedLookup(run, "libdapi.so");
  EXPECT_EQ(run.out, "");
}

TEST_F(KestrinProgramTest, ATemporaryFolderThatRefusesFilesIsAFailedLookup) {
  // /sys is an existing directory, so kestrin accepts it as TMP and does not fall back to /tmp,
  // yet ordinary files cannot be created in it, even by root. Systems without it skip the test.
  if (!std::filesystem::is_directory("/sys")) GTEST_SKIP() << "no /sys";
  // Calls RunProgram directly, because Kestrin() would set TMP to the test's own folder.
  std::vector<std::string> args = {BuiltProgram("bin/kestrin"), "/install", "svc"};
  ProgramResult run =
      RunProgram(args, {.stdin_text = {}, .environment = {"TMP=/sys"}, .prefix = {}});
  ExpectFailedLookup(run, "a temporary file cannot be made in /sys");
  EXPECT_TRUE(NothingInstalled());
}

}  // namespace
}  // namespace orva::testing
