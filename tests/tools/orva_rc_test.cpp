// orva-rc: the bytes it writes, checked against the documented layouts written out by hand here,
// and the messages for bad sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "rc_binary.h"
#include "rc_header.h"
#include "rc_source.h"
#include "support/machine_folder.h"
#include "support/resource_files.h"
#include "support/run_program.h"

namespace orva::rc {
namespace {

using ::testing::HasSubstr;

// Builds expected bytes: little-endian WORDs and DWORDs, UTF-16 keys with their NUL, padding.
class Expected {
 public:
  // Only the low 16 bits of v are written; anything above them is dropped without notice.
  Expected& W(std::uint32_t v) { return Put(v, 2); }
  Expected& D(std::uint32_t v) { return Put(v, 4); }
  // Also used for string values, since they have the same form. It adds no padding: the caller
  // appends Zeros(2) wherever the next field has to start on a DWORD.
  Expected& Key(std::u16string_view key) {
    for (char16_t c : key) W(c);
    return W(0);
  }
  // Adds no NUL. The Zeros() call after it has to cover both the terminator and the padding.
  Expected& Ansi(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Expected& Zeros(std::size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  std::size_t size() const { return bytes.size(); }
  Bytes bytes;

 private:
  // Shifts out the lowest byte first, so the result does not depend on the host's byte order: v =
  // 0x409 with n = 2 gives 09 04.
  Expected& Put(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// Starts from an empty list at each call, so line numbers and duplicate checks concern this source
// alone. The name "test.rc" is what the expected messages begin with. An RcError passes through to
// the caller.
std::vector<Resource> Parse(const std::string& source) {
  std::vector<Resource> resources;
  ParseSource(source, "test.rc", resources);
  return resources;
}

TEST(OrvaRcTest, VersionInfoIsTheVsVersionInfoLayout) {
  // The two versions are separated by commas in one case and dots in the other, and both spellings
  // must parse. No resource name is given, and the test expects number 1 for it.
  auto resources = Parse(R"(VERSIONINFO FILEVERSION 1,2,3,4 PRODUCTVERSION 5.6.7.8
BEGIN
  BLOCK "StringFileInfo" { BLOCK "040904E4" { VALUE "A", "xy" } }
  BLOCK "VarFileInfo" { VALUE "Translation", 0x409, 1252 }
END)");
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].type.id, 16);  // RT_VERSION
  EXPECT_EQ(resources[0].name.id, 1);
  EXPECT_EQ(resources[0].language, 0x409);

  Expected e;
  // Each node starts with three WORDs: its length with all its children, the length of its value,
  // and its type (0 binary, 1 text). Here 240 is the whole resource and 52 the thirteen DWORDs of
  // fixed information that follow.
  e.W(240).W(52).W(0).Key(u"VS_VERSION_INFO").Zeros(2);  // 38 bytes, padded to 40
  // After the signature and the structure's version, each version fills two DWORDs with the
  // earlier part in the high half: 1,2,3,4 becomes 0x00010002 and 0x00030004.
  e.D(0xFEEF04BD).D(0x00010000).D(0x00010002).D(0x00030004).D(0x00050006).D(0x00070008);
  e.D(0x3F).D(0).D(0x00040004).D(1).D(0).D(0).D(0);  // mask, flags, OS, VFT_APP, subtype, date
  ASSERT_EQ(e.size(), 92u);
  // The length ends with the last child's final byte: 92 + 78 = 170. The two zero bytes that bring
  // the next sibling to 172 belong to the root's length only.
  e.W(78).W(0).W(1).Key(u"StringFileInfo");         // 92..128
  e.W(42).W(0).W(1).Key(u"040904E4");               // 128..152
  // 6 header bytes, 4 for the key, 2 of padding and 6 for "xy" with its NUL make 18. The value
  // length is 3 because the NUL is counted too.
  e.W(18).W(3).W(1).Key(u"A").Zeros(2).Key(u"xy");  // 152..170, the value counted in characters
  e.Zeros(2);                                       // to the next DWORD
  e.W(68).W(0).W(1).Key(u"VarFileInfo").Zeros(2);   // 172..204
  e.W(36).W(4).W(0).Key(u"Translation").Zeros(2).W(0x409).W(1252);  // 204..240, in bytes
  EXPECT_EQ(resources[0].data, e.bytes);
}

TEST(OrvaRcTest, MessageTablesAreBlocksOfConsecutiveIds) {
  // Number 5 stands first in the source so that the test shows the ids being sorted before they
  // are grouped into blocks.
  auto resources = Parse("MESSAGETABLE BEGIN 5, \"x\" 1, \"Hi\" 2, \"abcd\" END");
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].type.id, 11);  // RT_MESSAGETABLE
  Expected e;
  // The block count, then the lowest id, highest id and offset of each block. The first entry lies
  // at 4 + 2 * 12 = 28, and the second block at 28 + 8 + 12 = 48.
  e.D(2).D(1).D(2).D(28).D(5).D(5).D(48);  // two blocks: 1..2 and 5
  e.W(8).W(0).Ansi("Hi").Zeros(2);         // Length with the header, NUL, padding
  // 4 header bytes, 4 characters and a NUL make 9, rounded up to 12: the four zeros are the NUL
  // and three bytes of padding.
  e.W(12).W(0).Ansi("abcd").Zeros(4);
  e.W(8).W(0).Ansi("x").Zeros(3);
  EXPECT_EQ(resources[0].data, e.bytes);

  auto unicode = Parse("MESSAGETABLE UNICODE BEGIN 7, \"\\u00e9\" END");
  Expected u;
  // One block, so its entry starts at 4 + 12 = 16. The flag 1 marks UTF-16 text, and the length is
  // 4 + 2 + 2 = 8 bytes, which needs no padding.
  u.D(1).D(7).D(7).D(16).W(8).W(1).W(0xE9).W(0);
  EXPECT_EQ(unicode[0].data, u.bytes);
}

TEST(OrvaRcTest, EachLanguageOfAMessageTableIsAResourceOfItsOwn) {
  // The same id 1 occurs twice without being a duplicate, because the second entry carries its own
  // language, which overrides the LANGUAGE statement for that entry.
  auto resources = Parse(
      "LANGUAGE LANG_GERMAN, SUBLANG_GERMAN\n"
      "EVENTS MESSAGETABLE BEGIN 1, \"eins\" 1, 0x409, \"one\" END");
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].name.text, u"EVENTS");
  EXPECT_EQ(resources[0].language, 0x407);
  EXPECT_EQ(resources[1].language, 0x409);
}

TEST(OrvaRcTest, TheTreeIsThePeResourceDirectoryWithRvasFromTheBase) {
  Resource r{{16, {}}, {1, {}}, 0x409, {0xAA, 0xBB, 0xCC, 0xDD}, "test.rc:1"};
  Expected e;
  // A directory is 16 bytes, ending in the counts of named and numbered entries, plus 8 bytes per
  // entry. With one entry each, the three levels start at 0, 24 and 48. The high bit of an entry's
  // second DWORD says that it leads to another directory.
  e.D(0).D(0).W(0).W(0).W(0).W(1).D(16).D(0x80000000 | 24);  // types: 16
  e.D(0).D(0).W(0).W(0).W(0).W(1).D(1).D(0x80000000 | 48);   // names: 1
  // No high bit here: offset 72 is the data entry itself, just after the third directory.
  e.D(0).D(0).W(0).W(0).W(0).W(1).D(0x409).D(72);            // languages: 1033, a data entry
  // Directory offsets count from the start of the tree, but the data entry holds an RVA, so only
  // this field includes the base. The data follows the 16-byte entry, at 72 + 16 = 88.
  e.D(0x1000 + 88).D(4).D(0).D(0);                           // RVA, size, code page
  e.D(0xDDCCBBAA);
  EXPECT_EQ(ResourceTree({r}, 0x1000), e.bytes);
}

TEST(OrvaRcTest, NamedEntriesComeBeforeNumberedOnesEachInOrder) {
  // Both the names and the numbers are out of order in the source, and mixed, so keeping the
  // source order would fail the test.
  auto resources = Parse(
      "ZED MESSAGETABLE {1, \"z\"}\n3 MESSAGETABLE {1, \"3\"}\n"
      "ALPHA MESSAGETABLE {1, \"a\"}\n2 MESSAGETABLE {1, \"2\"}\n");
  Bytes tree = ResourceTree(resources, 0);
  auto le16 = [&](std::size_t at) { return tree[at] | tree[at + 1] << 8; };
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(le16(at) | le16(at + 2) << 16);
  };
  // The root's first entry starts at 16 and its second DWORD at 16 + 4. The mask removes the
  // subdirectory bit to leave a plain offset.
  std::size_t names = le32(16 + 4) & 0x7FFFFFFF;  // the only type's directory
  // These two counts must hold before the loop below reads four entries, or it would take other
  // bytes for entries.
  ASSERT_EQ(le16(names + 12), 2);                 // named
  ASSERT_EQ(le16(names + 14), 2);                 // numbered
  std::vector<std::string> order;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint32_t name = le32(names + 16 + 8 * i);
    // With the high bit set the field is the offset of a string: a WORD with the number of
    // characters, then the UTF-16 units without a NUL. Otherwise it is the number itself.
    // Narrowing to char is enough because the names here are ASCII.
    if (name & 0x80000000) {
      std::size_t at = name & 0x7FFFFFFF;
      std::string text;
      for (int k = 0; k < le16(at); ++k)
        text += static_cast<char>(le16(at + 2 + 2 * static_cast<std::size_t>(k)));
      order.push_back(text);
    } else {
      order.push_back(std::to_string(name));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ALPHA", "ZED", "2", "3"}));
}

TEST(OrvaRcTest, BadSourcesAreReportedWithFileAndLine) {
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"MESSAGETABLE BEGIN 1, \"open END", "test.rc:1: a string is not closed on its line"},
      {"\nFOO", "test.rc:2: expected LANGUAGE, VERSIONINFO or MESSAGETABLE"},
      {"/* never closed", "test.rc:1: a comment is not closed"},
      {"MESSAGETABLE BEGIN 1, \"a\"\n1, \"b\" END",
       "test.rc:2: message 1 is defined twice (first at test.rc:1)"},
      {"MESSAGETABLE {1, \"a\"}\nMESSAGETABLE {2, \"b\"}",
       "test.rc:2: the resource 11/1 of language 1033 is defined twice (first at test.rc:1)"},
      {"MESSAGETABLE BEGIN 1, \"\\u20ac\" END",
       "test.rc:1: message 1 has a character outside ISO-8859-1"},
      {"MESSAGETABLE BEGIN 1, \"\\q\" END", "test.rc:1: unknown escape \\q"},
      {"MESSAGETABLE BEGIN 1, \"\\x00\" END", "test.rc:1: a string may not hold a NUL"},
      {"VERSIONINFO FILEVERSION 70000 BEGIN END", "test.rc:1: a version part must be below 65536"},
      {"VERSIONINFO FILEDATE 1 BEGIN END", "test.rc:1: unknown VERSIONINFO statement FILEDATE"},
      {"VERSIONINFO BEGIN VALUE \"X\", 70000 END", "write L for a DWORD"},
      {"VERSIONINFO BEGIN STRING \"X\" END", "test.rc:1: expected BLOCK, VALUE or END"},
      {"0 MESSAGETABLE {}", "test.rc:1: a resource number must be 1 to 65535"},
      {"MESSAGETABLE BEGIN 1 \"a\" END", "test.rc:1: expected ',' after the message id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      // Parsing and building the tree both run inside the try, so a case passes whichever of the
      // two steps rejects the source.
      ResourceTree(Parse(c.source), 0);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const RcError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(OrvaRcTest, LongValuesAreDwordsAndTextsMaySpanLines) {
  // The L makes 70000 a DWORD, while the 1 after it stays a WORD. The same number without L is an
  // error, as a case of BadSourcesAreReportedWithFileAndLine expects.
  auto resources =
      Parse("VERSIONINFO BEGIN VALUE \"N\", 70000L, 1 VALUE \"T\", \"ab\"\n  \"c\" END");
  // No fixed version is given, yet the fixed block is still there. "N" takes 6 + 4 + 2 + 6 = 18
  // bytes up to 110, and its value length of 6 is in bytes.
  const Bytes& b = resources[0].data;
  // The root (92 bytes), then "N": header, key "N" padded, 4 + 2 value bytes.
  EXPECT_EQ(Bytes(b.begin() + 92, b.begin() + 92 + 18),
            (Expected().W(18).W(6).W(0).Key(u"N").Zeros(2).D(70000).W(1).bytes));
  // "T" starts at 112, the next DWORD after 110. The adjacent strings are joined into "abc",
  // counted as 4 characters with the NUL, and no padding follows the last node.
  EXPECT_EQ(Bytes(b.begin() + 112, b.end()),
            (Expected().W(20).W(4).W(1).Key(u"T").Zeros(2).Key(u"abc").bytes));
}

// A message's name is for the program's code only: the table's bytes are the same without it.
TEST(OrvaRcTest, NamedMessagesBecomeTheConstantsOfAHeader) {
  std::vector<Resource> resources;
  std::vector<MessageSymbol> symbols;
  ParseSource(
      "MESSAGETABLE BEGIN\n"
      "  kLater = 20, \"Tab\\there, back\\\\slash, caf\\u00e9 %1.\\r\\n\"\n"
      "  kFirst = 3, \"First\\r\\n\"\n"
      "  4, \"Not named\\r\\n\"\n"
      "  kFirst = 3, 0x407, \"Erste\\r\\n\"\n"  // another language's entry may repeat its name
      "END",
      "events.rc", resources, &symbols);
  // The German entry makes a second resource. It comes last in the source but first in the result,
  // as 0x407 is below 0x409.
  ASSERT_EQ(resources.size(), 2u);
  ASSERT_EQ(resources[1].language, 0x409);
  EXPECT_EQ(resources[1].data,
            Parse("MESSAGETABLE BEGIN 20, \"Tab\\there, back\\\\slash, caf\\u00e9 %1.\\r\\n\" "
                  "3, \"First\\r\\n\" 4, \"Not named\\r\\n\" END")[0]
                .data);
  // The constants are ordered by id, not by source position. Message 4 has no name and gets none,
  // and the German entry adds no second kFirst. The closing line break is left out of each
  // comment, while the tab and the accented letter are written as escapes.
  EXPECT_EQ(MessageIdHeader(symbols, "orva::events", {"events.rc"}),
            "// Generated by orva-rc from events.rc: the message ids named there. Edits are "
            "overwritten.\n"
            "#pragma once\n\n#include <cstdint>\n\nnamespace orva::events {\n\n"
            "// First\n"
            "inline constexpr std::uint32_t kFirst = 3;\n\n"
            // A backslash doubled: one at the end would splice the next line into the comment.
            "// Tab\\there, back\\\\slash, caf\\u00E9 %1.\n"
            "inline constexpr std::uint32_t kLater = 20;\n\n"
            "}  // namespace orva::events\n");
  // A namespace that ends in "::" has an empty last part and must be refused rather than written
  // into the header.
  EXPECT_THROW(MessageIdHeader(symbols, "orva::", {"events.rc"}), RcError);
}

TEST(OrvaRcTest, ANameForTwoIdsOrTwoNamesForOneIdAreReported) {
  struct Case {
    const char* source;
    const char* message;
  };
  // Names and ids must match one to one across languages as well: in the second case the 0x407
  // entry would be valid by itself, but it gives message 1 another name.
  const Case cases[] = {
      {"MESSAGETABLE BEGIN kA = 1, \"a\"\nkA = 2, \"b\" END",
       "test.rc:2: kA already names message 1 (at test.rc:1)"},
      {"MESSAGETABLE BEGIN kA = 1, \"a\"\nkB = 1, 0x407, \"b\" END",
       "test.rc:2: message 1 is already named kA (at test.rc:1)"},
      {"MESSAGETABLE BEGIN = 1, \"a\" END", "test.rc:1: expected a number"},
      {"MESSAGETABLE BEGIN kA = , \"a\" END", "test.rc:1: expected a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<Resource> resources;
    std::vector<MessageSymbol> symbols;
    try {
      ParseSource(c.source, "test.rc", resources, &symbols);
      ADD_FAILURE() << "no error";
    } catch (const RcError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

class OrvaRcProgramTest : public orva::testing::MachineTest {};

// The build runs the header mode at every change of orva-rc: a header that comes out the same
// keeps its time, so the code that includes it is not compiled again.
TEST_F(OrvaRcProgramTest, TheHeaderModeWritesTheNamedIdsAndKeepsAnUnchangedHeader) {
  std::string source = machine_.File("events.rc"), header = machine_.File("events.h");
  std::string text = "MESSAGETABLE BEGIN kStarted = 7, \"Started\\r\\n\" END";
  orva::testing::WriteBytes(source, {text.begin(), text.end()});
  const std::string program = orva::testing::BuiltProgram("tools/orva-rc/orva-rc");
  auto run = orva::testing::RunProgram({program, "--header", "orva::events", "-o", header, source});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto bytes = orva::testing::ReadBytes(header);
  EXPECT_THAT(std::string(bytes.begin(), bytes.end()),
              HasSubstr("namespace orva::events {\n\n// Started\n"
                        "inline constexpr std::uint32_t kStarted = 7;\n"));

  // Setting the time an hour back makes a rewrite visible even where the file system keeps coarse
  // times; two quick runs could otherwise leave equal times.
  auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(header, past);
  run = orva::testing::RunProgram({program, "--header", "orva::events", "-o", header, source});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(std::filesystem::last_write_time(header), past);

  run = orva::testing::RunProgram({program, "--header", "orva events", "-o", header, source});
  // Exit code 2 stands for a faulty command line, while a source that cannot be read or parsed
  // gives 1.
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("--header needs a C++ namespace name, not \"orva events\""));
  // Each option is valid by itself, but a header has no RVAs, so --base together with --header is
  // answered with the usage text.
  run = orva::testing::RunProgram(
      {program, "--header", "orva::events", "--base", "0x1000", "-o", header, source});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("usage: orva-rc"));
}

TEST_F(OrvaRcProgramTest, AFailedRunExitsWithTheReasonAndLeavesNoOutput) {
  std::string source = machine_.File("bad.rc"), output = machine_.File("out.rsrc");
  orva::testing::WriteBytes(source, {'F', 'O', 'O'});
  auto run = orva::testing::RunProgram(
      {orva::testing::BuiltProgram("tools/orva-rc/orva-rc"), "-o", output, source});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("orva-rc: " + source + ":1: expected LANGUAGE"));
  EXPECT_FALSE(std::filesystem::exists(output));
  // Checks the neighbouring temporary name too, so that a failed run leaves no partial result
  // under either name.
  EXPECT_FALSE(std::filesystem::exists(output + ".tmp"));

  run = orva::testing::RunProgram({orva::testing::BuiltProgram("tools/orva-rc/orva-rc"), "-o",
                                   output, machine_.File("missing.rc")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("missing.rc: cannot be read"));

  // Without -o there is nowhere to write, so the usage error is expected although the source file
  // exists and is itself bad.
  run = orva::testing::RunProgram({orva::testing::BuiltProgram("tools/orva-rc/orva-rc"), source});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("usage: orva-rc"));
}

}  // namespace
}  // namespace orva::rc
