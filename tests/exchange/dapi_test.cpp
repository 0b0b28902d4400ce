// The directory API's entry points, called as a C caller calls them, on a machine with a site.
#include "exchange/dapi/dapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "acme_site.h"
#include "exchange/directory.h"
#include "support/machine_folder.h"

namespace orva::testing {
namespace {

using exchange::Directory;
using exchange::DirectoryValue;
using ::testing::ElementsAre;

// Sessions start on a container given relative to this name: "/cn=Protocols" is the Protocols
// container below it.
constexpr const char kConfiguration[] = "/o=Acme/ou=Main/cn=Configuration";

// Only the pointer is stored, so the text must outlive the call that uses it; the tests pass
// literals. Size 0 means that the text ends at its NUL.
ATT_VALUE Text(const char* text, std::uint32_t size = 0) {
  return {DAPI_STRING8, {.pszA = text}, size, nullptr};
}
ATT_VALUE Boolean(bool value) { return {DAPI_BOOL, {.bValue = value}, 1, nullptr}; }

// The site from SetUp is what the names in the tests refer to. The result codes recur throughout:
// 1722 for an unknown server or no directory, 1168 for a missing object or container, 183 for an
// object that exists, 87 for refused parameters, 13 for unreadable import data and 2 for a missing
// file.
class DapiTest : public MachineTest {
 protected:
  void SetUp() override { Directory::InitSite("Acme", "Main", "EXCH01"); }

  // A file that cannot be opened reads as an empty string, so a comparison with the expected text
  // still fails.
  std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The stream is a temporary: it is flushed and closed at the end of its statement, before the
  // path goes to a reader.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(machine_.File(name), std::ios::binary) << text;
    return machine_.File(name);
  }

  // Fills the parameter block as a C caller would. The lists come by value because the terminators
  // are appended to them here.
  std::uint32_t Export(const std::string& file, std::vector<const char*> classes,
                       std::vector<ATT_VALUE> names = {}, const char* base = "",
                       const char* server = nullptr) {
    BEXPORT_PARMS p{};
    p.dwDAPISignature = DAPI_SIGNATURE;
    p.pszExportFile = file.c_str();
    p.pszDSAName = server;
    p.pszBasePoint = base;
    // The extra blank entry ends the array and is not counted: two names make three elements and a
    // count of 2.
    names.push_back({});
    DAPI_ENTRY entry{static_cast<std::uint32_t>(names.size() - 1), DAPI_TEXT_NAMES, names.data()};
    // Without names the pointer stays null, which asks the export for its default columns.
    if (names.size() > 1) p.pAttributes = &entry;
    // The class list has no count, so a null pointer marks its end.
    classes.push_back(nullptr);
    p.rgpszClasses = classes.size() > 1 ? classes.data() : nullptr;
    return BatchExport(&p);
  }
  // Imports the text with the separators tab, quote and percent. Each call overwrites the same
  // import.txt, so a test can import several times.
  std::uint32_t Import(const std::string& text, const char* base = kConnections,
                       const char* server = "EXCH01") {
    std::string file = Write("import.txt", text);
    BIMPORT_PARMS p{DAPI_SIGNATURE, 0x01800F84, file.c_str(), server, base, '\t', '"', '%'};
    return BatchImport(&p);
  }

  // Starts a session on container; fails the test when it cannot.
  DAPI_HANDLE Start(const char* container, const char* server = "EXCH01") {
    DAPI_PARMS p{DAPI_SIGNATURE, 0, server, kConfiguration, container, {}};
    DAPI_HANDLE session = nullptr;
    DAPI_EVENT* error = DAPIStart(&session, &p);
    // The event's message goes into the failure text, and it may itself be null. The event belongs
    // to the caller, who frees it after this use.
    EXPECT_EQ(error, nullptr) << (error && error->pszMessage ? error->pszMessage : "");
    if (error) DAPIFreeMemory(error);
    return session;
  }
  // One write; the error's code, 0 on success.
  std::uint32_t WriteObject(DAPI_HANDLE session, std::uint32_t mode, std::vector<ATT_VALUE> names,
                            std::vector<ATT_VALUE> values, std::uint32_t* usn = nullptr) {
    // Taken before the terminators are added, so both entries carry the number of real names.
    // Names and values pair up by position, and the two lists must be equally long.
    std::uint32_t count = static_cast<std::uint32_t>(names.size());
    names.push_back({});
    values.push_back({});
    DAPI_ENTRY n{count, DAPI_TEXT_NAMES, names.data()};
    DAPI_ENTRY v{count, DAPI_VALUE_LIST, values.data()};
    // Both pointers start out as non-null junk, their own addresses. The checks after the call
    // therefore prove that DAPIWrite sets them to null, whether the write succeeds or fails.
    void* account = &account;
    char* password = reinterpret_cast<char*>(&password);
    DAPI_EVENT* error = DAPIWrite(session, mode, &n, &v, usn, &account, &password);
    EXPECT_EQ(account, nullptr);
    EXPECT_EQ(password, nullptr);
    if (!error) return 0;
    // The code must be copied out before the event is freed.
    std::uint32_t code = error->dwDAPIError;
    EXPECT_NE(error->pszMessage, nullptr);
    DAPIFreeMemory(error);
    return code;
  }
};

TEST_F(DapiTest, ExportWritesTheHeaderAndOneLinePerObjectOldestFirst) {
  // The comma in the second site's name is also the export's field separator, which forces quotes
  // around that one value. The site is newer than the one from SetUp, so its line comes second.
  Directory::InitSite("Acme", "Second, with comma", "EXCH02");
  std::string file = machine_.File("export.csv");
  // The sizes 9 and 13 are the lengths of the two names without their NUL.
  ASSERT_EQ(
      Export(file, {"Organizational-Unit"}, {Text("Obj-Class", 9), Text("Obj-Dist-Name", 13)}), 0u);
  EXPECT_EQ(Read(file),
            "Obj-Class,Obj-Dist-Name\n"
            "Organizational-Unit,/o=Acme/ou=Main\n"
            "Organizational-Unit,\"/o=Acme/ou=Second, with comma\"\n");
  // The word struct is needed here, because the function stat hides the type of the same name. The
  // mode checked below lets only the owner read the export.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without an attribute list: Obj-Class and Obj-Dist-Name; an existing file is emptied first.
  ASSERT_EQ(Export(file, {"Computer"}, {}, "/o=Acme/ou=Main"), 0u);
  // EXCH02 is missing because it lies below the other site, outside the base point.
  EXPECT_EQ(Read(file),
            "Obj-Class,Obj-Dist-Name\n"
            "Computer,/o=Acme/ou=Main/cn=Configuration/cn=Servers/cn=EXCH01\n");
}

TEST_F(DapiTest, ExportWritesBooleansBinariesAndMultiValues) {
  // Covers one value of each syntax: a boolean, two raw bytes, and a list whose order must
  // survive.
  Directory::Apply(
      {exchange::DirectoryWriteMode::kCreate,
       kConnections,
       "GW",
       "Mail-Gateway",
       {{"Can-Preserve-DNs", {DirectoryValue::Boolean(true)}},
        {"Extension-Data", {DirectoryValue::Binary("\x01\xab")}},
        {"Routing-List", {DirectoryValue::Text("a:*;1"), DirectoryValue::Text("b:*;1")}}}});
  std::string file = machine_.File("export.csv");
  ASSERT_EQ(Export(file, {"Mail-Gateway"},
                   {Text("Common-Name"), Text("Can-Preserve-DNs"), Text("Extension-Data"),
                    Text("Routing-List"), Text("Obj-Users")}),
            0u);
  // True becomes 1, the bytes 01 AB become hex digits, and the two list values are joined by a
  // percent sign. Obj-Users has no value, so the line ends right after its comma.
  EXPECT_EQ(Read(file),
            "Common-Name,Can-Preserve-DNs,Extension-Data,Routing-List,Obj-Users\n"
            "GW,1,01AB,a:*;1%b:*;1,\n");
}

TEST_F(DapiTest, ExportRefusesBadBlocksUnknownServersAndLinks) {
  std::string file = machine_.File("export.csv");
  EXPECT_EQ(Export(file, {"Computer"}, {}, "", "EXCH01"), 0u);
  EXPECT_EQ(Export(file, {"Computer"}, {}, "", "ELSEWHERE"), 1722u);
  // The block is zeroed and gets a file name but no signature, and is refused with the same code
  // as a null pointer.
  BEXPORT_PARMS unsigned_block{};
  unsigned_block.pszExportFile = file.c_str();
  EXPECT_EQ(BatchExport(&unsigned_block), 87u);
  EXPECT_EQ(BatchExport(nullptr), 87u);
  // The export does not follow a link that someone put where the file should be.
  std::string target = Write("target", "keep");
  std::string link = machine_.File("link.csv");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The exact code is left open; what counts is that the call fails and that the link's target is
  // neither emptied nor overwritten.
  EXPECT_NE(Export(link, {"Computer"}), 0u);
  EXPECT_EQ(Read(target), "keep");
}

TEST_F(DapiTest, ExportWithoutADirectoryIsUnavailableAndWritesNothing) {
  // This fresh folder takes the place of the one in which SetUp created the site.
  MachineFolder empty;
  std::string file = empty.File("export.csv");
  EXPECT_EQ(Export(file, {"Computer"}), 1722u);
  // The directory has to be reached before the output file is opened, or a failed export would
  // leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(DapiTest, ImportAppliesEachLineByItsMode) {
  // The first line creates GW1. The second has no mode and creates GW2, as no such object exists.
  // The third changes GW1: ~del clears the routing list, the empty Obj-Users field leaves svc
  // alone, and 0 turns the boolean off. Line ends are mixed, and the last line has none.
  EXPECT_EQ(Import("Obj-Class\tMode\tCommon-Name\tRouting-List\tObj-Users\tCan-Preserve-DNs\r\n"
                   "Mail-Gateway\tCreate\tGW1\ta:*;1%\"b%c\"\tsvc\t1\r\n"
                   "Mail-Gateway\t\tGW2\t\t\t0\n"
                   "Mail-Gateway\tModify\tGW1\t~del\t\t0"),
            0u);
  auto gw1 = Directory::Find(std::string(kConnections) + "/cn=GW1");
  ASSERT_TRUE(gw1);
  EXPECT_TRUE(gw1->Values("Routing-List").empty());
  EXPECT_THAT(gw1->Values("Obj-Users"), ElementsAre(DirectoryValue::Text("svc")));
  EXPECT_THAT(gw1->Values("Can-Preserve-DNs"), ElementsAre(DirectoryValue::Boolean(false)));
  EXPECT_TRUE(Directory::Find(std::string(kConnections) + "/cn=GW2"));

  // A delete needs no more than the class, the mode and the name.
  EXPECT_EQ(Import("Obj-Class\tMode\tCommon-Name\nMail-Gateway\tDelete\tGW2"), 0u);
  EXPECT_FALSE(Directory::Find(std::string(kConnections) + "/cn=GW2"));
}

TEST_F(DapiTest, ImportKeepsMultiValuesAndQuotedSeparators) {
  // Percent and tab inside the quotes are text, and doubled quotes become single ones. The field
  // thus has two values: a:*;1 and b%c, a tab, "d".
  EXPECT_EQ(
      Import("Obj-Class\tCommon-Name\tRouting-List\nMail-Gateway\tGW\ta:*;1%\"b%c\t\"\"d\"\"\""),
      0u);
  EXPECT_THAT(Directory::Find(std::string(kConnections) + "/cn=GW")->Values("Routing-List"),
              ElementsAre(DirectoryValue::Text("a:*;1"), DirectoryValue::Text("b%c\t\"d\"")));
}

TEST_F(DapiTest, AFailedLineDoesNotStopTheNextOnesAndItsCodeIsTheResult) {
  // The first line fails with 1168, the second creates GW, and the third fails because GW now
  // exists. The result is 1168 and not 183, so the first failure's code is kept.
  EXPECT_EQ(Import("Obj-Class\tMode\tCommon-Name\n"
                   "Mail-Gateway\tDelete\tMissing\n"
                   "Mail-Gateway\tCreate\tGW\n"
                   "Mail-Gateway\tCreate\tGW\n"),
            1168u);
  EXPECT_TRUE(Directory::Find(std::string(kConnections) + "/cn=GW"));
  // The rows share one directory: "create twice" gets its 183 from the GW that the import above
  // left behind. In "too many fields" the line has three fields under a header of two.
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t code;
  } cases[] = {
      {"create twice", "Obj-Class\tMode\tCommon-Name\nMail-Gateway\tCreate\tGW", 183},
      {"unknown mode", "Obj-Class\tMode\tCommon-Name\nMail-Gateway\tReplace\tX", 13},
      {"too many fields", "Obj-Class\tCommon-Name\nMail-Gateway\tX\textra", 13},
      {"no name", "Obj-Class\tMode\nMail-Gateway\tCreate", 13},
      {"open quote", "Obj-Class\tCommon-Name\nMail-Gateway\t\"X", 13},
      {"empty file", "", 13},
      {"bad boolean", "Obj-Class\tCommon-Name\tCan-Preserve-DNs\nMail-Gateway\tY\tmaybe", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Import(c.text), c.code);
  }
  // X was named by three of the refused lines and Y by the one with the bad boolean. Neither may
  // exist, not even without the refused attribute.
  EXPECT_FALSE(Directory::Find(std::string(kConnections) + "/cn=X"));
  EXPECT_FALSE(Directory::Find(std::string(kConnections) + "/cn=Y"));
}

TEST_F(DapiTest, ImportRefusesAMissingFileAnUnknownServerAndAMissingContainer) {
  // The server may be null, so the missing file is what this call reports.
  BIMPORT_PARMS p{DAPI_SIGNATURE, 0, "/nonexistent/import.txt", nullptr, kConnections, 0, 0, 0};
  EXPECT_EQ(BatchImport(&p), 2u);
  EXPECT_EQ(Import("Obj-Class\tCommon-Name\nMail-Gateway\tGW", kConnections, "ELSEWHERE"), 1722u);
  EXPECT_EQ(Import("Obj-Class\tCommon-Name\nMail-Gateway\tGW", "/o=Acme/ou=Gone"), 1168u);
  // An empty base point is refused for an import, though an export takes it to mean the whole
  // directory.
  EXPECT_EQ(Import("Obj-Class\tCommon-Name\nMail-Gateway\tGW", ""), 87u);
}

TEST_F(DapiTest, ASessionWritesCreatesModifiesAndDeletes) {
  DAPI_HANDLE session = Start("/cn=Protocols");
  ASSERT_NE(session, nullptr);
  std::uint32_t usn = 0;
  // A size that counts the NUL, a size shorter than the text, and size 0 (up to the NUL).
  EXPECT_EQ(WriteObject(session, DAPI_WRITE_CREATE,
                        {Text("Obj-Class", 9), Text("Directory Name", 14), Text("HTTP-Pub-GAL", 12),
                         Text("Admin-Display-Name", 18), Text("Obj-Users", 9)},
                        {Text("Protocol-Cfg-HTTP-Site", 22), Text("HTTP (WML)", 10), Boolean(false),
                         Text("HTTP (WML) for Orva", 20), Text("svc-and-more", 3)},
                        &usn),
            0u);
  auto object = Directory::Find(std::string(kConfiguration) + "/cn=Protocols/cn=HTTP (WML)");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->object_class, "Protocol-Cfg-HTTP-Site");
  // The caller gets the object's creation number, cut to 32 bits.
  EXPECT_EQ(usn, static_cast<std::uint32_t>(object->usn_created));
  EXPECT_THAT(object->Values("HTTP-Pub-GAL"), ElementsAre(DirectoryValue::Boolean(false)));
  EXPECT_THAT(object->Values("Admin-Display-Name"),
              ElementsAre(DirectoryValue::Text("HTTP (WML) for Orva")));
  EXPECT_THAT(object->Values("Obj-Users"), ElementsAre(DirectoryValue::Text("svc")));

  EXPECT_EQ(WriteObject(session, DAPI_WRITE_CREATE, {Text("Obj-Class"), Text("Directory Name")},
                        {Text("Protocol-Cfg-HTTP-Site"), Text("HTTP (WML)")}),
            183u);
  // Several values hang on the first one; ~del clears.
  ATT_VALUE second = Text("b");
  ATT_VALUE first = Text("a");
  // The chain is linked by pointer, so second must stay alive until the write returns, even though
  // first is copied into the list.
  first.pNextValue = &second;
  EXPECT_EQ(
      WriteObject(
          session, DAPI_WRITE_UPDATE,
          {Text("Obj-Class"), Text("Directory Name"), Text("Routing-List"), Text("Obj-Users")},
          {Text("Protocol-Cfg-HTTP-Site"), Text("HTTP (WML)"), first, Text("~del", 4)}),
      0u);
  object = Directory::Find(std::string(kConfiguration) + "/cn=Protocols/cn=HTTP (WML)");
  EXPECT_THAT(object->Values("Routing-List"),
              ElementsAre(DirectoryValue::Text("a"), DirectoryValue::Text("b")));
  // The size given for ~del is 4, its length without the NUL, and the text is still recognised as
  // the clearing mark.
  EXPECT_TRUE(object->Values("Obj-Users").empty());

  EXPECT_EQ(WriteObject(session, DAPI_WRITE_DELETE, {Text("Obj-Class"), Text("Directory Name")},
                        {Text("Protocol-Cfg-HTTP-Site"), Text("HTTP (WML)")}),
            0u);
  // A repeated delete is an error and not a silent success.
  EXPECT_EQ(WriteObject(session, DAPI_WRITE_DELETE, {Text("Obj-Class"), Text("Directory Name")},
                        {Text("Protocol-Cfg-HTTP-Site"), Text("HTTP (WML)")}),
            1168u);
  // A mode the call does not know and, below, an update without a name are both refused as bad
  // parameters.
  EXPECT_EQ(WriteObject(session, 0x10000000, {Text("Obj-Class"), Text("Directory Name")},
                        {Text("Protocol-Cfg-HTTP-Site"), Text("X")}),
            87u);
  EXPECT_EQ(WriteObject(session, DAPI_WRITE_UPDATE, {Text("Obj-Class")},
                        {Text("Protocol-Cfg-HTTP-Site")}),
            87u);
  // Takes the handle's address so that it can null the caller's copy.
  DAPIEnd(&session);
  EXPECT_EQ(session, nullptr);
}

TEST_F(DapiTest, ASessionCannotStartOnAMissingContainerOrAnotherServer) {
  struct Case {
    const char* container;
    const char* server;
    std::uint32_t code;
  } cases[] = {{"/cn=Gone", "EXCH01", 1168}, {"/cn=Protocols", "ELSEWHERE", 1722}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    DAPI_PARMS p{DAPI_SIGNATURE, 0, c.server, kConfiguration, c.container, {}};
    // Starts as a non-null value, so the null check below shows that a failed start clears the
    // handle.
    DAPI_HANDLE session = reinterpret_cast<DAPI_HANDLE>(&p);
    DAPI_EVENT* error = DAPIStart(&session, &p);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->dwDAPIError, c.code);
    // A failed start also owes the caller a message text, not just a code.
    EXPECT_NE(std::string(error->pszMessage), "");
    EXPECT_EQ(session, nullptr);
    DAPIFreeMemory(error);
  }
}

}  // namespace
}  // namespace orva::testing
