// The kit's install functions: the import files they write, byte for byte, and what becomes of
// those files.
#include "installer/edk_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_dapi.h"
#include "support/machine_folder.h"
#include "win32/accounts.h"

namespace orva::testing {
namespace {

using installer::kEdkFailure;

// What one import was handed: its block's texts and the file as it was then.
struct CapturedImport {
  std::string file_name;
  std::string text;
  // Permission bits only; the file type is masked off when it is captured.
  mode_t mode = 0;
  std::uint32_t flags = 0;
  std::string server, base_point;
  // Column separator, quote and multi-value separator, in that order. There is no room for a
  // terminating null, so a string made from it needs the length 3.
  char separators[3] = {};
};

// Points TMP at an empty folder of the test's own and lets the fake directory import record each
// call. The file is gone once an install function returns, so its text and mode can only be taken
// during the import.
class EdkInstallTest : public MachineTest {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMP");
    had_tmp_ = tmp != nullptr;
    // Copied into a string, since setenv may invalidate the pointer that getenv gave. had_tmp_
    // keeps an unset TMP apart from an empty one for TearDown.
    if (tmp) saved_tmp_ = tmp;
    std::filesystem::create_directory(temp_);
    setenv("TMP", temp_.c_str(), 1);
    dapi_.on_import = [this](const BIMPORT_PARMS& p) {
      CapturedImport c;
      c.file_name = p.pszImportFile;
      // Binary, so that the CR LF pairs reach the comparison unchanged.
      std::ifstream in(c.file_name, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      c.text = text.str();
      struct stat st {};
      stat(c.file_name.c_str(), &st);
      c.mode = st.st_mode & 07777;
      c.flags = p.dwFlags;
      c.server = p.pszDSAName;
      c.base_point = p.pszBasePoint;
      c.separators[0] = p.chColSep;
      c.separators[1] = p.chQuote;
      c.separators[2] = p.chMVSep;
      imports_.push_back(c);
      // Read at the time of the call, so a test can set it after SetUp to make the import fail.
      return import_result_;
    };
  }
  void TearDown() override {
    if (had_tmp_)
      setenv("TMP", saved_tmp_.c_str(), 1);
    else
      unsetenv("TMP");
  }
  bool TempIsEmpty() const { return std::filesystem::is_empty(temp_); }

  std::string temp_ = machine_.File("tmp");
  FakeDapi dapi_;
  std::vector<CapturedImport> imports_;
  std::uint32_t import_result_ = 0;

 private:
  bool had_tmp_ = false;
  std::string saved_tmp_;
};

TEST_F(EdkInstallTest, TheAdminExtensionsImportFileCarriesItsFieldsByteForByte) {
  EXPECT_EQ(
      installer::InstallAdminExtension("EXCH01", "/o=Acme/ou=Main", "Orvandel for i386", "Orvacnf",
                                       0x00010000, 0x00000001, "Orvacnf.dll", "i386"),
      0u);
  ASSERT_EQ(imports_.size(), 1u);
  const CapturedImport& c = imports_[0];
  // The common name is joined from the name and the platform, "Orvacnf:i386". The version is the
  // low part 00000001 as "01000000", then the high part 00010000 as "00000100". No line end
  // follows the last row.
  EXPECT_EQ(
      c.text,
      "Obj-Class\tMode\tAdmin-Display-Name\tCommon-Name\tAdmin-Extension-Dll\tFile-Version\r\n"
      "Admin-Extension\tCreate\tOrvandel for i386\tOrvacnf:i386\tOrvacnf.dll\t0100000000000100");
  EXPECT_EQ(c.flags, 0x01800F84u);
  EXPECT_EQ(c.server, "EXCH01");
  EXPECT_EQ(c.base_point, "/o=Acme/ou=Main/cn=Configuration/cn=Add-Ins");
  EXPECT_EQ(std::string(c.separators, 3), "\t\"%");
  EXPECT_EQ(std::filesystem::path(c.file_name).parent_path(), temp_);
  EXPECT_THAT(std::filesystem::path(c.file_name).filename().string(),
              ::testing::StartsWith("EXCH"));
  // Only the owner may read or write the file while the import uses it.
  EXPECT_EQ(c.mode, 0600u);
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(EdkInstallTest, TheGatewaysImportFileCarriesItsFieldsByteForByte) {
  EXPECT_EQ(installer::InstallGateway("EXCH01", "/o=Acme/ou=Main", "Orvandel (EXCH01)",
                                      "Orvandel (EXCH01)", "Orvacnf", "", "", "ACME\\svc", 1),
            0u);
  ASSERT_EQ(imports_.size(), 1u);
  // The address type is empty here, so the routing entry begins with its colon. The computer name
  // comes from the machine and cannot be a fixed text.
  EXPECT_EQ(imports_[0].text,
            "Obj-Class\tMode\tCommon-Name\tAdmin-Display-Name\tDelivery-Mechanism\t"
            "Deliv-Ext-Cont-Types\tExtension-Name\tComputer-Name\tHome-Server\tRouting-List\t"
            "Obj-Users\tCan-Preserve-DNs\r\n"
            "Mail-Gateway\tCreate\tOrvandel (EXCH01)\tOrvandel (EXCH01)\t2\t2A864886F7140501\t"
            "Orvacnf\t" +
                win32::ComputerName() +
                "\t/o=Acme/ou=Main/cn=Configuration/cn=Servers/cn=EXCH01\t:*;1\tACME\\svc\t1");
  EXPECT_EQ(imports_[0].base_point, "/o=Acme/ou=Main/cn=Configuration/cn=Connections");
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(EdkInstallTest, TheGatewaysOptionalFieldsAppearOnlyWhenGiven) {
  // No account, no extension name: neither field; extension data and an address type: theirs.
  installer::InstallGateway("S", "/o=A/ou=B", "D", "C", "", "0A1B", "SMTP", "", 0);
  ASSERT_EQ(imports_.size(), 1u);
  // A field left out loses its heading and its value together, or the later columns would shift.
  // "D" and "C" differ to show that the display name is passed first but written second. The
  // extension data gets a leading "=".
  EXPECT_EQ(imports_[0].text,
            "Obj-Class\tMode\tCommon-Name\tAdmin-Display-Name\tDelivery-Mechanism\t"
            "Deliv-Ext-Cont-Types\tExtension-Data\tComputer-Name\tHome-Server\tRouting-List\t"
            "Can-Preserve-DNs\r\n"
            "Mail-Gateway\tCreate\tC\tD\t2\t2A864886F7140501\t=0A1B\t" +
                win32::ComputerName() +
                "\t/o=A/ou=B/cn=Configuration/cn=Servers/cn=S\tSMTP:*;1\t0");
}

// A delete needs only the class, the mode and the common name, but that name and the base point
// must be the ones used on creation, or another object would be addressed.
TEST_F(EdkInstallTest, TheRemoveFunctionsImportADeleteOfTheObject) {
  installer::RemoveGateway("EXCH01", "/o=Acme/ou=Main", "Orvandel (EXCH01)");
  installer::RemoveAdminExtension("EXCH01", "/o=Acme/ou=Main", "Orvacnf", "i386");
  ASSERT_EQ(imports_.size(), 2u);
  EXPECT_EQ(imports_[0].text,
            "Obj-Class\tMode\tCommon-Name\r\nMail-Gateway\tDelete\tOrvandel (EXCH01)");
  EXPECT_EQ(imports_[0].base_point, "/o=Acme/ou=Main/cn=Configuration/cn=Connections");
  EXPECT_EQ(imports_[1].text,
            "Obj-Class\tMode\tCommon-Name\r\nAdmin-Extension\tDelete\tOrvacnf:i386");
  EXPECT_EQ(imports_[1].base_point, "/o=Acme/ou=Main/cn=Configuration/cn=Add-Ins");
}

TEST_F(EdkInstallTest, AValueWithASeparatorIsQuotedSoThatItStaysOneValue) {
  installer::InstallGateway("S", "/o=A/ou=B", "D", "C", "", "", "", "a%b\t\"c\"", 1);
  ASSERT_EQ(imports_.size(), 1u);
  // The whole value is put in quotes and each quote inside is doubled: the one after c becomes
  // two, and the closing quote makes three. The tab and the percent sign stay as they are.
  EXPECT_THAT(imports_[0].text, ::testing::HasSubstr("\t\"a%b\t\"\"c\"\"\"\t1"));
}

TEST_F(EdkInstallTest, AFailedImportIsEFailAndItsFileIsDeletedAllTheSame) {
  // Any code but 0 would do; the caller gets kEdkFailure and not the 13.
  import_result_ = 13;
  EXPECT_EQ(installer::RemoveGateway("S", "/o=A/ou=B", "C"), kEdkFailure);
  ASSERT_EQ(imports_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(imports_[0].file_name));
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(EdkInstallTest, ANameTooLongForTheKitsBuffersIsEFailWithoutAnImport) {
  // One character too many: the last call below drops one and succeeds, so the longest name that
  // fits has kEdkBuffer - 1 characters.
  std::string long_name(installer::kEdkBuffer, 'x');
  EXPECT_EQ(installer::RemoveGateway("S", "/o=A/ou=B", long_name), kEdkFailure);
  EXPECT_EQ(installer::RemoveGateway("S", "/o=A/ou=" + long_name, "C"), kEdkFailure);
  EXPECT_TRUE(imports_.empty());
  EXPECT_EQ(installer::RemoveGateway("S", "/o=A/ou=B", long_name.substr(1)), 0u);
}

TEST_F(EdkInstallTest, ATemporaryFileThatCannotBeMadeIsTheWindowsCodeOfTheFailure) {
  // Nobody may create files in /sys, root included.
  if (!std::filesystem::is_directory("/sys")) GTEST_SKIP() << "no /sys";
  setenv("TMP", "/sys", 1);
  // The Windows error 5 in its HRESULT form, 0x8007 followed by 0005, and not the general
  // kEdkFailure of a failed import.
  EXPECT_EQ(installer::RemoveGateway("S", "/o=A/ou=B", "C"), 0x80070005u);  // access denied
  EXPECT_TRUE(imports_.empty());
}

// The second argument is written first: 0xA0B0C0D0 gives "d0c0b0a0", then 0x01020304 gives
// "04030201". The digits are in lower case.
TEST(VersionText, IsTheLowPartThenTheHighPartEachLeastSignificantByteFirst) {
  EXPECT_EQ(installer::VersionText(0x00010000, 0x00000001), "0100000000000100");
  EXPECT_EQ(installer::VersionText(0x01020304, 0xA0B0C0D0), "d0c0b0a004030201");
}

}  // namespace
}  // namespace orva::testing
