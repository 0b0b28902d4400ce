// The directory store through its interface: the site it initialises, the rules of a change,
// attribute syntaxes, change numbers, and a directory that is missing or read-only.
#include "exchange/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acme_site.h"
#include "support/machine_folder.h"
#include "win32/machine.h"

namespace orva::testing {
namespace {

using exchange::Directory;
using exchange::DirectoryAttribute;
using exchange::DirectoryChange;
using exchange::DirectoryError;
using exchange::DirectoryValue;
using exchange::DirectoryValueText;
using exchange::DirectoryWriteMode;
using ::testing::ElementsAre;

// Each test begins with the eight objects that InitSite makes for one site and one server.
class DirectoryTest : public MachineTest {
 protected:
  void SetUp() override { Directory::InitSite("Acme", "Main", "EXCH01"); }

  // Turns the outcome of a change into a number that a table can hold, 0 for success. Only
  // DirectoryError is caught; an exception of another type still fails the test.
  static std::uint32_t CodeOf(const DirectoryChange& change) {
    try {
      Directory::Apply(change);
      return 0;
    } catch (const DirectoryError& e) {
      return e.code();
    }
  }
  // Changes made with this helper all aim at the same object, GW below the connections container.
  // Successive calls in a test therefore build on each other.
  static DirectoryChange Gateway(DirectoryWriteMode mode,
                                 std::vector<DirectoryAttribute> attributes = {}) {
    return {mode, kConnections, "GW", "Mail-Gateway", std::move(attributes)};
  }
  static std::string GatewayDn() { return std::string(kConnections) + "/cn=GW"; }
};

TEST_F(DirectoryTest, InitCreatesTheSiteWithItsContainersAndServerOnce) {
  std::vector<std::string> listed;
  // Objects are listed in the order of their creation, with a container before what lies in it.
  for (const auto& o : Directory::Objects()) listed.push_back(o.object_class + " " + o.dn);
  EXPECT_THAT(listed, ElementsAre("Organization /o=Acme", "Organizational-Unit /o=Acme/ou=Main",
                                  "Container /o=Acme/ou=Main/cn=Configuration",
                                  "Container /o=Acme/ou=Main/cn=Configuration/cn=Servers",
                                  "Computer /o=Acme/ou=Main/cn=Configuration/cn=Servers/cn=EXCH01",
                                  "Container /o=Acme/ou=Main/cn=Configuration/cn=Add-Ins",
                                  "Container /o=Acme/ou=Main/cn=Configuration/cn=Connections",
                                  "Container /o=Acme/ou=Main/cn=Configuration/cn=Protocols"));
  // The same names in another case find the existing site: nothing is created, and all eight
  // objects are reported as existing.
  auto again = Directory::InitSite("ACME", "main", "EXCH01");
  EXPECT_TRUE(again.created.empty());
  EXPECT_EQ(again.existing.size(), 8u);
  EXPECT_EQ(Directory::Objects().size(), 8u);
  EXPECT_TRUE(Directory::IsServer("exch01"));
  EXPECT_FALSE(Directory::IsServer("EXCH02"));
}

TEST_F(DirectoryTest, InitRefusesNamesThatWouldBreakADistinguishedName) {
  // The slash parts the components of a distinguished name, so a name may not contain one; empty
  // names and control characters are refused too.
  for (const char* bad : {"", "a/b", "a\nb", "a\tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Directory::InitSite("Acme", bad, "S"), DirectoryError);
    EXPECT_THROW(Directory::InitSite(bad, "Main", "S"), DirectoryError);
  }
  // Still eight: a good organisation or server name next to a bad one must not leave part of a
  // site behind.
  EXPECT_EQ(Directory::Objects().size(), 8u);
}

TEST_F(DirectoryTest, ChangesFollowTheirModesRules) {
  const std::string servers = "/o=Acme/ou=Main/cn=Configuration/cn=Servers";
  // The rows run in order on one directory, and each code depends on the rows before it. GW is
  // missing for the first two, exists from "create" to "delete", and is made again by the last. A
  // new row in the middle can change the codes after it.
  struct Case {
    const char* what;
    DirectoryChange change;
    std::uint32_t code;
  } cases[] = {
      {"modify a missing object", Gateway(DirectoryWriteMode::kModify),
       exchange::kDirectoryNoSuchObject},
      {"delete a missing object", Gateway(DirectoryWriteMode::kDelete),
       exchange::kDirectoryNoSuchObject},
      {"create", Gateway(DirectoryWriteMode::kCreate), 0},
      {"create again", Gateway(DirectoryWriteMode::kCreate), exchange::kDirectoryObjectExists},
      {"modify", Gateway(DirectoryWriteMode::kModify), 0},
      {"modify as another class",
       {DirectoryWriteMode::kModify, kConnections, "GW", "Computer", {}},
       exchange::kDirectoryInvalidParameter},
      {"create in a missing container",
       {DirectoryWriteMode::kCreate, "/o=Acme/ou=Other", "X", "Container", {}},
       exchange::kDirectoryNoSuchObject},
      {"create without a class",
       {DirectoryWriteMode::kModifyOrCreate, kConnections, "New", "", {}},
       exchange::kDirectoryInvalidParameter},
      {"write a naming attribute",
       Gateway(DirectoryWriteMode::kModify, {{"Obj-Dist-Name", {DirectoryValue::Text("/o=X")}}}),
       exchange::kDirectoryInvalidParameter},
      {"delete a container with objects below it",
       {DirectoryWriteMode::kDelete, "/o=Acme/ou=Main/cn=Configuration", "Servers", "", {}},
       exchange::kDirectoryAccessDenied},
      {"delete", Gateway(DirectoryWriteMode::kDelete), 0},
      {"modify or create", Gateway(DirectoryWriteMode::kModifyOrCreate), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf(c.change), c.code);
  }
  // GW is there because the last row, modify or create, found it deleted and made it anew.
  EXPECT_TRUE(Directory::Find(GatewayDn()));
  // The refused delete of the Servers container must leave the server below it in place.
  EXPECT_TRUE(Directory::Find(servers + "/cn=EXCH01"));
}

TEST_F(DirectoryTest, AttributesAreReplacedClearedAndKeepTheirValuesOrder) {
  // The values go in as b before a, so a store that sorted them would be caught.
  Directory::Apply(
      Gateway(DirectoryWriteMode::kCreate,
              {{"Routing-List", {DirectoryValue::Text("b:*;1"), DirectoryValue::Text("a:*;1")}},
               {"Obj-Users", {DirectoryValue::Text("svc")}}}));
  auto object = Directory::Find(GatewayDn());
  ASSERT_TRUE(object);
  // Attribute names match in any case.
  EXPECT_THAT(object->Values("routing-list"),
              ElementsAre(DirectoryValue::Text("b:*;1"), DirectoryValue::Text("a:*;1")));
  // An empty value list clears an attribute, while a list with values replaces what was there and
  // adds nothing to it.
  Directory::Apply(Gateway(DirectoryWriteMode::kModify,
                           {{"Routing-List", {}}, {"Obj-Users", {DirectoryValue::Text("other")}}}));
  object = Directory::Find(GatewayDn());
  EXPECT_TRUE(object->Values("Routing-List").empty());
  EXPECT_THAT(object->Values("Obj-Users"), ElementsAre(DirectoryValue::Text("other")));
  // A cleared attribute is gone altogether; it does not stay on as an entry without values.
  EXPECT_EQ(object->attributes.size(), 1u);
}

TEST_F(DirectoryTest, TextsForBooleanAndBinaryAttributesAreConvertedOrRefused) {
  // The store converts by the attribute's syntax, not by the type of the value it is given. Hex
  // digits may be in either case and may follow an equals sign: =0aFF becomes the two bytes 0A FF.
  Directory::Apply(Gateway(DirectoryWriteMode::kCreate,
                           {{"Can-Preserve-DNs", {DirectoryValue::Text("TRUE")}},
                            {"Extension-Data", {DirectoryValue::Text("=0aFF")}},
                            {"Deliv-Ext-Cont-Types", {DirectoryValue::Text("2A86")}}}));
  auto object = Directory::Find(GatewayDn());
  EXPECT_THAT(object->Values("Can-Preserve-DNs"), ElementsAre(DirectoryValue::Boolean(true)));
  EXPECT_THAT(object->Values("Extension-Data"), ElementsAre(DirectoryValue::Binary("\x0a\xff")));
  EXPECT_THAT(object->Values("Deliv-Ext-Cont-Types"),
              ElementsAre(DirectoryValue::Binary("\x2a\x86")));

  // The refused texts are a word that is no boolean, an odd number of hex digits, and letters that
  // are not hex. The first entry spells out std::pair so that the list's type can be deduced; the
  // bare braces after it follow that type.
  for (auto [attribute, text] : {std::pair{"Can-Preserve-DNs", "yes"},
                                 {"Extension-Data", "ABC"},
                                 {"Extension-Data", "=GG"}}) {
    SCOPED_TRACE(text);
    DirectoryChange change{DirectoryWriteMode::kCreate,
                           kConnections,
                           "Bad",
                           "Mail-Gateway",
                           {{attribute, {DirectoryValue::Text(text)}}}};
    EXPECT_EQ(CodeOf(change), exchange::kDirectoryInvalidData);
    // One transaction: the refused value leaves no half-made object.
    EXPECT_FALSE(Directory::Find(std::string(kConnections) + "/cn=Bad"));
  }
}

TEST_F(DirectoryTest, EachChangeGetsTheNextNumberAndAFailedOneNone) {
  // Reads the object afresh at each call; the copies kept below do not change with later writes.
  auto usn = [] { return Directory::Find(GatewayDn()); };
  // The site's objects were created under one number. Six more objects were made after this one,
  // and yet the gateway's number is just one higher.
  std::int64_t site_usn = Directory::Find("/o=Acme/ou=Main")->usn_created;
  Directory::Apply(Gateway(DirectoryWriteMode::kCreate));
  auto created = usn();
  EXPECT_EQ(created->usn_created, site_usn + 1);
  EXPECT_EQ(created->usn_changed, created->usn_created);
  // This failed create sits between two good changes on purpose: had it used up a number, the
  // modify below would end at +2 instead of +1.
  EXPECT_NE(CodeOf(Gateway(DirectoryWriteMode::kCreate)), 0u);
  Directory::Apply(Gateway(DirectoryWriteMode::kModify));
  auto changed = usn();
  // A modify moves the changed number and leaves the created one as it was.
  EXPECT_EQ(changed->usn_created, created->usn_created);
  EXPECT_EQ(changed->usn_changed, created->usn_created + 1);
}

TEST_F(DirectoryTest, NamesAreFoundInAnyCaseAndBasesEndAtAPart) {
  EXPECT_TRUE(Directory::Find("/O=ACME/OU=MAIN/CN=CONFIGURATION"));
  // A site whose name begins with the other's, and one with LIKE's pattern characters.
  Directory::InitSite("Acme", "Main2", "S2");
  Directory::InitSite("Acme", "M_in", "S3");
  // A plain prefix match on ou=Main would also count the server of Main2 and give 2.
  EXPECT_EQ(Directory::Objects("Computer", "/o=Acme/ou=Main").size(), 1u);
  // In a LIKE pattern the underscore stands for any one character, so an unescaped M_in would
  // match Main as well.
  EXPECT_EQ(Directory::Objects("computer", "/o=Acme/ou=M_in").size(), 1u);
  // All three servers lie below the organisation, which shows that the smaller counts come from
  // the base and not from missing objects.
  EXPECT_EQ(Directory::Objects("Computer", "/o=Acme").size(), 3u);
  // The base object itself belongs to the result: the unit found here is ou=Main.
  EXPECT_EQ(Directory::Objects("Organizational-Unit", "/o=Acme/ou=Main").size(), 1u);
}

// What this process found may be kept between calls; a change that another process has committed
// must show at the very next call.
TEST_F(DirectoryTest, AChangeByAnotherProcessShowsAtTheNextRead) {
  const std::string machine = win32::MachineFolder();
  // Puts what a single lookup and a listing show into one text, so that a stale answer from either
  // is noticed.
  auto seen = [] {
    auto found = Directory::Find(GatewayDn());
    std::string text = found ? "found" : "missing";
    if (found) {
      for (const auto& value : found->Values("Extension-Data"))
        text += " " + DirectoryValueText(value);
    }
    return text + ", listed " + std::to_string(Directory::Objects("Mail-Gateway").size());
  };
  // The steps follow one object through its life and must stay in this order. Each state after a
  // step is the state before the next.
  struct Step {
    const char* what;
    DirectoryChange change;
    const char* after;
  } steps[] = {
      {"created", Gateway(DirectoryWriteMode::kCreate), "found, listed 1"},
      {"changed",
       Gateway(DirectoryWriteMode::kModify, {{"Extension-Data", {DirectoryValue::Text("0A")}}}),
       "found 0A, listed 1"},
      {"deleted", Gateway(DirectoryWriteMode::kDelete), "missing, listed 0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // This read fills whatever the process keeps between calls, and the repeat below would be
    // answered from it.
    std::string before = seen();
    ASSERT_EQ(seen(), before) << "read twice: the second may come from memory";
    // The change has to come from a second process, since a write made here could refresh the kept
    // state by itself. A refused change makes the callback return false.
    InAnotherProcess(machine, [&] { return CodeOf(step.change) == 0; });
    EXPECT_EQ(seen(), step.after);
  }
}

// A plain TEST without the fixture, so no site is created beforehand.
TEST(DirectoryWithoutFile, IsUnavailableAndIsNotCreatedByLooking) {
  MachineFolder machine;
  try {
    Directory::Objects();
    // Reached only when the call above did not throw; without it a missing error would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const DirectoryError& e) {
    EXPECT_EQ(e.code(), exchange::kDirectoryUnavailable);
  }
  // A write does not create the store either; that is left to InitSite.
  EXPECT_THROW(Directory::Apply({DirectoryWriteMode::kCreate, "/o=A", "B", "Container", {}}),
               DirectoryError);
  EXPECT_FALSE(Directory::Exists());
  // Looks at the disk itself, so the result does not rest on the store's own answer from Exists.
  EXPECT_NE(access(machine.File("directory.db").c_str(), F_OK), 0);
}

TEST_F(DirectoryTest, AReadOnlyDirectoryIsReadButRefusesChanges) {
  std::string path = Directory::DatabasePath();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The database is created for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  chmod(path.c_str(), 0400);
  // A new machine generation, so that the store reopens the file as it now is.
  win32::SetMachineFolder(machine_.path());
  // Reading must still work, so the refusal below comes from the write and not from a failure to
  // open the file.
  EXPECT_TRUE(Directory::Find("/o=Acme"));
  EXPECT_EQ(CodeOf(Gateway(DirectoryWriteMode::kCreate)), exchange::kDirectoryAccessDenied);
  chmod(path.c_str(), 0600);
}

}  // namespace
}  // namespace orva::testing
