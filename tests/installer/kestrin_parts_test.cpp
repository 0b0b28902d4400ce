// Kestrin's parts in process: what the session steps hand the directory API, the command line's
// limits, the temporary folder and the exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fake_dapi.h"
#include "installer/command_line.h"
#include "installer/install_steps.h"
#include "installer/kestrin.h"
#include "installer/temp_file.h"
#include "support/machine_folder.h"
#include "win32/errno_error.h"

namespace orva::testing {
namespace {

using installer::KestrinState;

// One element of a write's entry as the test compares it.
struct Element {
  // The raw DapiType; the tests below write 1 for a text and 5 for a boolean.
  std::uint32_t type;
  std::string text;  // the size bytes of a text; "0"/"1" of a boolean
  // The size field as the step set it. A text is cut by this same number, so a wrong size shows in
  // both fields.
  std::uint32_t size;
  bool operator==(const Element&) const = default;
};

// gtest finds this by argument lookup and prints a mismatched element with its fields instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Element& e) {
  return out << "{" << e.type << ", \"" << e.text << "\", " << e.size << "}";
}

// The entry's elements, checking that the array ends with an all-zero element.
std::vector<Element> Elements(const DAPI_ENTRY& entry) {
  std::vector<Element> elements;
  for (std::uint32_t i = 0; i < entry.unAttributes; ++i) {
    const ATT_VALUE& v = entry.rgEntryValues[i];
    // A non-null pointer would chain a further value to the attribute; the steps tested here hand
    // over one value each.
    EXPECT_EQ(v.pNextValue, nullptr);
    // The type decides which member of Value is read, so a boolean must not be taken for a text
    // pointer.
    if (v.DapiType == DAPI_BOOL) {
      elements.push_back({v.DapiType, std::to_string(v.Value.bValue), v.size});
    } else {
      // Takes exactly size bytes and does not stop at a zero byte, so a counted terminator stays
      // visible in the comparison.
      elements.push_back({v.DapiType, std::string(v.Value.pszA, v.size), v.size});
    }
  }
  // This reads one element past unAttributes, so a step's array must hold unAttributes + 1
  // elements.
  const ATT_VALUE& end = entry.rgEntryValues[entry.unAttributes];
  EXPECT_TRUE(end.DapiType == 0 && end.Value.pszA == nullptr && end.size == 0 && !end.pNextValue);
  return elements;
}

// What one Write call received. The elements are copies, so they can be compared after the step
// has returned.
struct CapturedWrite {
  std::uint32_t mode = 0;
  std::vector<Element> names, values;
};

// Runs single session steps against FakeDapi with a fixed site, server and gateway name, and
// records every write they make.
class SessionStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.SiteDN = "/o=Acme/ou=Main";
    state_.ExchangeServerName = "EXCH01";
    state_.GatewayName = "Orvandel (EXCH01)";
    dapi_.on_write = [this](std::uint32_t mode, const DAPI_ENTRY& names, const DAPI_ENTRY& values) {
      EXPECT_EQ(names.ulEvalTag, DAPI_TEXT_NAMES);
      EXPECT_EQ(values.ulEvalTag, DAPI_VALUE_LIST);
      writes_.push_back({mode, Elements(names), Elements(values)});
      // Read at the time of the write, so a test can still change write_succeeds_ after SetUp has
      // run.
      return write_succeeds_;
    };
  }
  KestrinState state_;
  // Its constructor puts the fake functions in place and its destructor takes them out again, so
  // the steps reach it for the length of one test.
  FakeDapi dapi_;
  std::vector<CapturedWrite> writes_;
  bool write_succeeds_ = true;
};

TEST_F(SessionStepTest, RemoveSMTPEntryPassesTheGatewayNamesRealLength) {
  EXPECT_EQ(installer::RemoveSMTPEntry(state_), 0);
  ASSERT_EQ(writes_.size(), 1u);
  // The mode tells the steps apart: 0x30000000 here, 0x20000000 for AddProtocol and 0x40000000 for
  // RemoveProtocol.
  EXPECT_EQ(writes_[0].mode, 0x30000000u);
  EXPECT_THAT(writes_[0].names,
              ::testing::ElementsAre(Element{1, "Obj-Class", 9}, Element{1, "Directory Name", 14},
                                     Element{1, "Routing-List", 12}));
  // The size must follow the gateway name in use: "Orvandel (EXCH01)" is 8 + 1 + 8 = 17
  // characters. A size fixed for another server name would cut the text or run past it.
  EXPECT_THAT(writes_[0].values,
              ::testing::ElementsAre(Element{1, "Mail-Gateway", 12},
                                     Element{1, "Orvandel (EXCH01)", 17}, Element{1, "~del", 4}));
  // Start adds one and End takes one away, so 0 means that the session was ended exactly once.
  EXPECT_EQ(dapi_.sessions_open, 0);
}

TEST_F(SessionStepTest, AddAndRemoveProtocolWriteTheProtocolObject) {
  EXPECT_EQ(installer::AddProtocol(state_), 0);
  EXPECT_EQ(installer::RemoveProtocol(state_), 0);
  ASSERT_EQ(writes_.size(), 2u);
  EXPECT_EQ(writes_[0].mode, 0x20000000u);
  EXPECT_THAT(
      writes_[0].names,
      ::testing::ElementsAre(Element{1, "Obj-Class", 9}, Element{1, "Directory Name", 14},
                             Element{1, "HTTP-Pub-GAL", 12}, Element{1, "Enabled-Protocol-Cfg", 20},
                             Element{1, "Admin-Display-Name", 18}));
  // Names and values pair up by position. The last size is 20 although "HTTP (WML) for Orva" has
  // 19 characters, so the terminating zero is part of the value; the explicit length keeps
  // std::string from dropping it.
  EXPECT_THAT(
      writes_[0].values,
      ::testing::ElementsAre(Element{1, "Protocol-Cfg-HTTP-Site", 22}, Element{1, "HTTP (WML)", 10},
                             Element{5, "0", 1}, Element{5, "1", 1},
                             Element{1, std::string("HTTP (WML) for Orva\0", 20), 20}));
  EXPECT_EQ(writes_[1].mode, 0x40000000u);
  // A removal hands over just the class and the name of the object, without its other attributes.
  EXPECT_THAT(writes_[1].names,
              ::testing::ElementsAre(Element{1, "Obj-Class", 9}, Element{1, "Directory Name", 14}));
  EXPECT_THAT(writes_[1].values, ::testing::ElementsAre(Element{1, "Protocol-Cfg-HTTP-Site", 22},
                                                        Element{1, "HTTP (WML)", 10}));
}

TEST_F(SessionStepTest, AFailedWriteIsOneAndStillEndsTheSessionAndFreesTheReport) {
  write_succeeds_ = false;
  EXPECT_EQ(installer::AddProtocol(state_), 1);
  EXPECT_EQ(dapi_.sessions_open, 0);
  // Each failed write counts one report up and each Free counts one down; anything but 0 is a
  // leaked or doubly freed report.
  EXPECT_EQ(dapi_.reports_outstanding, 0);
}

// Start fails before it opens a session, so the step has a report to free but no session to end
// and nothing to write.
TEST_F(SessionStepTest, ASessionThatCannotStartIsMinusOneWithoutAWrite) {
  dapi_.start_fails = true;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(installer::RemoveProtocol(state_), -1);
  // Fetching the text also ends the capture begun above, so it has to happen once in the test.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error!..\n");
  EXPECT_TRUE(writes_.empty());
  EXPECT_EQ(dapi_.reports_outstanding, 0);
}

TEST(KestrinArguments, AnAccountLongerThanItsBufferIsAWrongParameter) {
  // The two lengths lie on either side of the limit: kMaxText characters are accepted, kTextBuffer
  // characters are refused.
  std::string fits(installer::kMaxText, 'a'), too_long(installer::kTextBuffer, 'a');
  const char* ok[] = {"kestrin", "/install", fits.c_str()};
  const char* refused[] = {"kestrin", "/install", too_long.c_str()};
  KestrinState state;
  // The count of 3 includes the program's name, as in main.
  EXPECT_TRUE(installer::ReadArguments(3, ok, &state));
  EXPECT_EQ(state.Account, fits);
  EXPECT_FALSE(installer::ReadArguments(3, refused, &state));
}

// A process exit status keeps only the low 8 bits, so a failing step's code must not shrink to 0
// or to the code kept for a failed lookup.
TEST(KestrinExitStatus, NoStepCodeLooksLikeSuccessOrAFailedLookup) {
  EXPECT_EQ(installer::ExitStatus(0), 0);
  EXPECT_EQ(installer::ExitStatus(1), 1);
  EXPECT_EQ(installer::ExitStatus(0xFFFFFFFFu), 255);
  // The low byte of 0x80004005 is 0x05.
  EXPECT_EQ(installer::ExitStatus(0x80004005u), 5);
  // The low byte of 0x80070100 is 0, which would read as success, so the status becomes 1.
  EXPECT_EQ(installer::ExitStatus(0x80070100u), 1);
  // Every code a temporary file's failure can give.
  for (int error = 1; error < 200; ++error) {
    // Builds the HRESULT form of a Win32 error: 0x8007 in the upper half, the error number in the
    // lower.
    int status = installer::ExitStatus(0x80070000u | win32::Win32ErrorFromErrno(error));
    EXPECT_NE(status, 0) << "errno " << error;
    EXPECT_NE(status, installer::kLookupFailedExitCode) << "errno " << error;
  }
}

// Saves TMP before each test and puts it back afterwards, since the environment is shared by all
// tests in the process.
class TempFolderTest : public MachineTest {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMP");
    // An unset TMP and an empty one are different states, and saved_ alone could not tell them
    // apart.
    had_tmp_ = tmp != nullptr;
    if (tmp) saved_ = tmp;
  }
  void TearDown() override {
    if (had_tmp_)
      setenv("TMP", saved_.c_str(), 1);
    else
      unsetenv("TMP");
  }

 private:
  bool had_tmp_ = false;
  std::string saved_;
};

TEST_F(TempFolderTest, IsTmpWhenItNamesAnExistingDirectoryElseSlashTmp) {
  setenv("TMP", machine_.path().c_str(), 1);
  EXPECT_EQ(installer::TempFolder(), machine_.path());
  // The temporary stream is closed at the end of the statement, so a regular file exists before
  // TMP names it.
  std::ofstream(machine_.File("file")) << "x";
  setenv("TMP", machine_.File("file").c_str(), 1);
  EXPECT_EQ(installer::TempFolder(), "/tmp");
  setenv("TMP", machine_.File("missing").c_str(), 1);
  EXPECT_EQ(installer::TempFolder(), "/tmp");
  unsetenv("TMP");
  EXPECT_EQ(installer::TempFolder(), "/tmp");
}

TEST_F(TempFolderTest, ATempFileIsOwnerOnlyWithItsPrefixAndGoesWithItsObject) {
  setenv("TMP", machine_.path().c_str(), 1);
  std::string path;
  {
    installer::TempFile file("ORVAINST_");
    ASSERT_TRUE(file.ok());
    // Copied out, because the path is needed after the object is gone.
    path = file.path();
    EXPECT_THAT(path, ::testing::StartsWith(machine_.path() + "/ORVAINST_"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of these
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orva::testing
