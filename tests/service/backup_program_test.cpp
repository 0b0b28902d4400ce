// orva-admin backup and restore through the real programs: a backup taken while the service
// serves and another process changes the registry and a calendar restores into a new machine
// folder as one consistent moment of the machine; a quiet one restores to an identical machine;
// a restore is refused while the service runs, and for a damaged or foreign archive, with
// nothing changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/calendar_servers.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/machine_folder.h"
#include "support/orva_service.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr const char* kPassword = "Phone-Pw1";
constexpr const char* kStores[] = {"registry.db", "eventlog.db", "services.db",
                                   "accounts.db", "store.db",    "directory.db"};

// What an administrator sees of a machine, store by store: equal texts, equal machines.
const std::vector<std::vector<std::string>> kViews = {
    {"reg", "export", "HKLM", "FILE"},
    {"reg", "export", "HKCU", "FILE"},
    {"mailbox", "list", "--json"},
    {"calendar", "export", "anna"},
    {"calendar", "export", "bert"},
    {"calendar", "source", "show", "anna", "--json"},
    {"account", "list", "--json"},
    {"account", "policy"},
    {"events", "--json"},
    {"directory", "list", "--json"},
};

class BackupProgramTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Admin({"store", "init"}));
    for (const char* name : {"anna", "bert"}) {
      ASSERT_NO_FATAL_FAILURE(
          Admin({"account", "add", name, "--password-stdin"}, std::string(kPassword) + "\n"));
      ASSERT_NO_FATAL_FAILURE(Admin({"mailbox", "add", name, "--account", name}));
    }
    std::ofstream(machine_.File("bert.ics")) << SimpleEvent(
        "standup@backup.invalid", LocalDate(1) + "T090000", LocalDate(1) + "T093000", "Standup");
    ASSERT_NO_FATAL_FAILURE(Admin({"calendar", "import", "bert", machine_.File("bert.ics")}));
    ASSERT_NO_FATAL_FAILURE(
        Admin({"calendar", "source", "set", "anna", "http://127.0.0.1:9/never.ics", "--no-check"}));
    ASSERT_NO_FATAL_FAILURE(
        Admin({"directory", "init", "--organization", "Acme", "--site", "Main"}));
    ASSERT_NO_FATAL_FAILURE(Admin({"account", "policy", "--threshold", "50"}));
    ASSERT_NO_FATAL_FAILURE(InstallOrva(machine_));
  }
  void TearDown() override { StopOrva(orva_); }

  static ProgramResult On(const std::string& machine, std::vector<std::string> args) {
    args.insert(args.begin(), {BuiltProgram("bin/orva-admin"), "--machine", machine});
    return RunProgram(args);
  }
  // Every view of the machine, as one text; of a whole machine (every_view) each must succeed.
  std::string Views(const std::string& machine, bool every_view = false) {
    std::string all;
    const std::string file = machine_.File("view.out");
    for (auto view : kViews) {
      for (auto& a : view) a = a == "FILE" ? file : a;
      ProgramResult shown = On(machine, view);
      if (every_view) {
        EXPECT_EQ(shown.exit_code, 0) << ::testing::PrintToString(view) << ": " << shown.err;
      }
      all += "== " + ::testing::PrintToString(view) + " exit " + std::to_string(shown.exit_code) +
             "\n" + shown.out + shown.err;
      if (view.back() == file) {
        all += ReadTextFile(file);
        std::filesystem::remove(file);
      }
    }
    return all;
  }
  // The numbers N of the names PREFIX-N in text, which must be 1..count without a gap.
  static int Prefix(const std::string& text, const std::string& prefix) {
    std::set<int> seen;
    std::regex number(prefix + "([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
         it != std::sregex_iterator(); ++it)
      seen.insert(std::stoi((*it)[1]));
    int count = static_cast<int>(seen.size());
    if (count > 0 && *seen.rbegin() != count) return -1;  // a gap: no moment had this
    return count;
  }

  std::unique_ptr<ChildProcess> orva_;
  int port_ = 0;
};

TEST_F(BackupProgramTest, ABackupUnderLoadRestoresOneMomentAndAQuietOneAnIdenticalMachine) {
  orva_ = StartOrvaOnAFreePort(machine_, port_);
  ASSERT_TRUE(orva_);
  // Another process changes the registry and then a calendar, one step after the other (bert's:
  // anna's follows a source).
  const std::string admin = BuiltProgram("bin/orva-admin");
  std::ofstream(machine_.File("load.sh"))
      << "i=0\nwhile :; do i=$((i+1))\n"
      << "  \"" << admin << "\" reg add 'HKLM\\Software\\Load' /v step-$i /t REG_DWORD /d $i /f"
      << " >/dev/null || exit 1\n"
      << "  printf 'BEGIN:VCALENDAR\\r\\nVERSION:2.0\\r\\nPRODID:-//t//EN\\r\\nBEGIN:VEVENT\\r\\n"
         "UID:load-%s\\r\\nDTSTART:20300101T090000Z\\r\\nDTEND:20300101T100000Z\\r\\n"
         "SUMMARY:load-%s\\r\\nEND:VEVENT\\r\\nEND:VCALENDAR\\r\\n' $i $i > \""
      << machine_.File("load.ics") << "\"\n"
      << "  \"" << admin << "\" calendar import bert \"" << machine_.File("load.ics")
      << "\" >/dev/null 2>&1 || exit 1\ndone\n";
  ChildProcess load({"/bin/sh", machine_.File("load.sh")}, machine_.File("load.out"));
  // Phones meanwhile: refused logons are events, each page a line of the request log.
  std::atomic<bool> serving{true};
  std::thread phones([&] {
    while (serving) Fetch(port_, "GET /?U=anna&P=wrong HTTP/1.0\r\n\r\n");
  });
  struct Join {
    std::atomic<bool>& serving;
    std::thread& phones;
    ~Join() {
      serving = false;
      if (phones.joinable()) phones.join();
    }
  } join{serving, phones};
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Prefix(On(machine_.path(), {"calendar", "export", "bert"}).out, "load-") >= 3;
      },
      60s))
      << ReadTextFile(machine_.File("load.out"));

  const std::string loaded = machine_.File("loaded.orvabackup");
  ProgramResult backup = On(machine_.path(), {"backup", loaded});
  serving = false;
  phones.join();
  EXPECT_TRUE(load.Running()) << "the load ended before the backup did: "
                              << ReadTextFile(machine_.File("load.out"));
  EXPECT_TRUE(load.Stop(SIGTERM, 10s));
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  for (const char* store : kStores) EXPECT_THAT(backup.out, HasSubstr("    " + std::string(store)));
  struct stat st {};
  ASSERT_EQ(::stat(loaded.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Restored into a folder that is not there yet: one moment of the machine, each store whole.
  StopOrva(orva_);  // its record in the copy would otherwise name a process that still runs
  const std::string restored = machine_.File("restored");
  ProgramResult restore = On(restored, {"restore", loaded});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  ASSERT_EQ(::stat(restored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* store : kStores) {
    ASSERT_EQ(::stat((restored + "/" + store).c_str(), &st), 0) << store;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << store;
  }
  const int steps = Prefix(On(restored, {"reg", "query", "HKLM\\Software\\Load"}).out, "step-");
  const int imports = Prefix(On(restored, {"calendar", "export", "bert"}).out, "load-");
  EXPECT_GE(steps, 3);
  // The registry change of a step comes before its import: one moment has both or only it.
  EXPECT_TRUE(imports == steps || imports == steps - 1) << steps << " " << imports;
  EXPECT_THAT(On(restored, {"events", "--id", "122", "--limit", "1"}).out,
              HasSubstr("Logon attempt from 127.0.0.1 to the mailbox anna"));

  // Quiet now: a backup restores to a machine identical in every view.
  const std::string quiet = machine_.File("quiet.orvabackup");
  ASSERT_EQ(On(machine_.path(), {"backup", quiet}).exit_code, 0);
  const std::string copy = machine_.File("copy");
  ProgramResult again = On(copy, {"restore", quiet});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Views(copy, true), Views(machine_.path(), true));
  // Restoring over a machine replaces it: the loaded state becomes the quiet one.
  ASSERT_EQ(On(restored, {"restore", quiet}).exit_code, 0);
  EXPECT_EQ(Views(restored), Views(machine_.path()));
}

TEST_F(BackupProgramTest, ARestoreIsRefusedWhileTheServiceRunsAndForBadArchives) {
  const std::string archive = machine_.File("machine.orvabackup");
  ASSERT_EQ(On(machine_.path(), {"backup", archive}).exit_code, 0);
  // A target machine with a content of its own, which every refusal must leave as it is.
  const std::string target = machine_.File("target");
  ASSERT_EQ(
      On(target, {"reg", "add", "HKLM\\Software\\Mine", "/v", "x", "/d", "y", "/f"}).exit_code, 0);
  const std::string before = Views(target);

  std::string bytes = ReadTextFile(archive);
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(machine_.File(name), std::ios::binary | std::ios::trunc) << content;
    return machine_.File(name);
  };
  std::string flipped = bytes;
  for (std::size_t i = flipped.size() / 2; i < flipped.size() / 2 + 64; ++i) flipped[i] ^= 0x5a;
  struct BadArchive {
    std::string file;
    std::string refusal;
  } cases[] = {
      {machine_.File("nothing-here"), "cannot be read"},
      {write("text.orvabackup", "Windows Registry Editor Version 5.00\r\n"),
       "is not an Orva machine backup (not an SQLite database)"},
      {machine_.File("registry.db"), "is not an Orva machine backup"},  // SQLite, another's
      {write("flipped.orvabackup", flipped), "is damaged"},
      {write("cut.orvabackup", bytes.substr(0, bytes.size() / 2)), "is damaged"},
  };
  for (const auto& c : cases) {
    ProgramResult refused = On(target, {"restore", c.file});
    EXPECT_EQ(refused.exit_code, 1) << c.file;
    EXPECT_THAT(refused.err, HasSubstr(c.refusal)) << c.file;
    EXPECT_THAT(refused.err, HasSubstr("Nothing was changed.")) << c.file;
    EXPECT_THAT(refused.out, IsEmpty());
  }
  EXPECT_EQ(Views(target), before);
  for (const auto& entry : std::filesystem::directory_iterator(target))
    EXPECT_EQ(entry.path().string().find(".restoring"), std::string::npos) << entry.path();

  // No background sync that would change the machine between two looks at it.
  ASSERT_NO_FATAL_FAILURE(Admin({"calendar", "source", "remove", "anna"}));
  orva_ = StartOrvaOnAFreePort(machine_, port_);
  ASSERT_TRUE(orva_);
  const std::string running = Views(machine_.path());
  ProgramResult refused = On(machine_.path(), {"restore", archive});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("ERROR: the service \"Orvandel\" runs on the machine " + machine_.path() +
                        ": stop it first (orva-admin service stop Orvandel); "
                        "nothing was restored.\n"));
  EXPECT_EQ(Views(machine_.path()), running);
}

}  // namespace
}  // namespace orva::testing
