/*
 * Checks both directions of the .reg text format: ParseRegFile turns text into sections of values,
 * and FormatRegFile turns such sections back into text. The parse tests cover each form of value,
 * the 8-bit, UTF-8 and UTF-16 encodings, and malformed input, which must be reported with its line
 * number. The format tests fix the exact bytes written, line wrapping included. A round trip then
 * joins the two, so a change to one side that the other does not follow fails here.
 */
#include "admin/reg_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reg_bytes.h"

namespace orva::admin {
namespace {

using ::testing::HasSubstr;

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

// A file of one section holding the given lines.
std::string OneSection(std::string_view lines) {
  return std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\Software\\TARROW]\r\n" + std::string(lines) +
         "\r\n";
}

// The same text as UTF-16LE with its byte order mark, as regedit writes it.
std::string Utf16(std::u16string_view text) {
  // Each 16-bit unit goes out low byte first, so U+2019 becomes the bytes 19 20. A character
  // beyond U+FFFF is already two units in the u16string and needs no special care.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

std::u16string Widened(std::string_view latin1) {
  std::u16string wide;
  // The step through unsigned char matters where char is signed: without it the byte E9 would be
  // sign-extended to U+FFE9 instead of U+00E9.
  for (char c : latin1) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

// One piece of .reg text and the value it must give. The flag defaults to false, so that just the
// "=-" lines have to set it.
struct ValueCase {
  const char* lines;
  RegValue value;
  bool remove = false;
};

TEST(RegFileParseTest, ReadsEveryFormOfValue) {
  using namespace win32;
  // Expected strings include their closing NUL, and the explicit length keeps it:
  // string_view("text\0", 5) holds four letters and a NUL, while without the 5 it would end before
  // the NUL. Numbers are stored low byte first, so dword:00001f90 becomes 90 1f 00 00, and short
  // forms such as 1F are filled up with zero bytes.
  const ValueCase cases[] = {
      {"\"Name\"=\"text\"", {"Name", REG_SZ, Of(std::string_view("text\0", 5))}},
      {"@=\"default\"", {"", REG_SZ, Of(std::string_view("default\0", 8))}},
      {"\"a\\\"b\\\\\"=\"c\\\\d\\\"\"", {"a\"b\\", REG_SZ, Of(std::string_view("c\\d\"\0", 5))}},
      {"\"Empty\"=\"\"", {"Empty", REG_SZ, {0}}},
      {"\"8bit\"=\"caf\xE9\"", {"8bit", REG_SZ, {'c', 'a', 'f', 0xE9, 0}}},
      {"\"Port\"=dword:00001f90", {"Port", REG_DWORD, {0x90, 0x1f, 0, 0}}},
      {"\"Short\"=DWORD:1F", {"Short", REG_DWORD, {0x1f, 0, 0, 0}}},
      {"\"Bin\"=hex:00,ff,1", {"Bin", REG_BINARY, {0x00, 0xff, 0x01}}},
      {"\"NoBytes\"=hex:", {"NoBytes", REG_BINARY, {}}},
      {"\"Expand\"=hex(2):25,00", {"Expand", REG_EXPAND_SZ, {0x25, 0}}},
      {"\"Q\"=hex(b):01,02,03,04,05,06,07,08", {"Q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"\"None\"=HEX(0):", {"None", REG_NONE, {}}},
      {"\"Odd\"=hex(100000):ab", {"Odd", 0x100000, {0xab}}},
      {"  \"Spaced\" = \"x\"  ", {"Spaced", REG_SZ, {'x', 0}}},
      {"\"Gone\"=-", {"Gone", REG_NONE, {}}, true},
      {"@=-", {"", REG_NONE, {}}, true},
      // Continuation lines, the way regedit wraps long data.
      {"\"Wrapped\"=hex:01,\\\r\n  02,03", {"Wrapped", REG_BINARY, {1, 2, 3}}},
      {"\"Wrapped\"=hex(7):61,00,\\\n  62,00,\\\r\n\t00",
       {"Wrapped", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    RegFile file = ParseRegFile(OneSection(c.lines));
    ASSERT_EQ(file.sections.size(), 1u);
    ASSERT_EQ(file.sections[0].values.size(), 1u);
    const RegFileValue& entry = file.sections[0].values[0];
    EXPECT_EQ(entry.remove, c.remove);
    // A "=-" line carries neither type nor data, so the name is all there is to compare.
    if (c.remove) {
      EXPECT_EQ(entry.value.name, c.value.name);
    } else {
      EXPECT_EQ(entry.value, c.value);
    }
    // This holds for the wrapped values too: an entry's line is the one where its name stands, not
    // the one where its data ends.
    EXPECT_EQ(entry.line, 4);
  }
}

TEST(RegFileParseTest, ReadsSectionsCommentsAndLineEndsOfEitherKind) {
  const std::string text =
      "REGEDIT4\n"
      "\n"
      "; settings of the service\n"
      "[hkey_local_machine\\Software\\TARROW\\]\n"
      "\"Port\"=dword:50\n"
      "\n"
      "   ; an indented comment\n"
      "[-HKEY_CURRENT_USER\\Software\\Old]  \r\n"
      "[HKEY_CURRENT_USER\\Software\\New]\n"
      "@=\"x\"";  // no line end at the end of the file
  RegFile file = ParseRegFile(text);
  ASSERT_EQ(file.sections.size(), 3u);
  // The root was written in lower case and the key with a trailing backslash. The parser returns
  // the canonical root spelling and drops the backslash.
  EXPECT_EQ(file.sections[0].key, "HKEY_LOCAL_MACHINE\\Software\\TARROW");
  EXPECT_FALSE(file.sections[0].remove);
  EXPECT_EQ(file.sections[0].line, 4);
  ASSERT_EQ(file.sections[0].values.size(), 1u);
  EXPECT_EQ(file.sections[0].values[0].line, 5);
  EXPECT_EQ(file.sections[1].key, "HKEY_CURRENT_USER\\Software\\Old");
  EXPECT_TRUE(file.sections[1].remove);
  EXPECT_TRUE(file.sections[1].values.empty());
  EXPECT_EQ(file.sections[2].key, "HKEY_CURRENT_USER\\Software\\New");
  ASSERT_EQ(file.sections[2].values.size(), 1u);
  EXPECT_EQ(file.sections[2].values[0].value.data, Bytes({'x', 0}));
}

TEST(RegFileParseTest, ReadsUnicodeFilesAsIso88591) {
  const std::string latin1 = OneSection("\"Caf\xE9\"=\"cr\xE8me\"\r\n\"Port\"=dword:1f90");
  // The 8-bit parse is the reference for the two Unicode forms. The same é is E9 here, C3 A9 in
  // UTF-8 and E9 00 in UTF-16, and must end up as the single byte E9 each time, in names as well
  // as in data.
  const RegFile expected = ParseRegFile(latin1);

  std::string utf8 =
      "\xEF\xBB\xBF" + OneSection("\"Caf\xC3\xA9\"=\"cr\xC3\xA8me\"\r\n\"Port\"=dword:1f90");
  RegFile from_utf8 = ParseRegFile(utf8);
  ASSERT_EQ(from_utf8.sections.size(), 1u);
  ASSERT_EQ(from_utf8.sections[0].values.size(), 2u);
  EXPECT_EQ(from_utf8.sections[0].values[0].value, expected.sections[0].values[0].value);

  RegFile from_utf16 = ParseRegFile(Utf16(Widened(latin1)));
  ASSERT_EQ(from_utf16.sections.size(), 1u);
  ASSERT_EQ(from_utf16.sections[0].values.size(), 2u);
  EXPECT_EQ(from_utf16.sections[0].values[0].value, expected.sections[0].values[0].value);
  EXPECT_EQ(from_utf16.sections[0].values[1].value, expected.sections[0].values[1].value);
}

TEST(RegFileParseTest, TakesStringDataOfUtf16FilesAsUtf16) {
  // regedit writes REG_EXPAND_SZ and REG_MULTI_SZ of a UTF-16 file as UTF-16 bytes.
  std::string lines =
      "\"Path\"=hex(2):25,00,54,00,00,00\r\n"
      "\"List\"=hex(7):61,00,00,00,e9,00,00,00,00,00\r\n"
      "\"Bytes\"=hex:25,00";
  RegFile file = ParseRegFile(Utf16(Widened(OneSection(lines))));
  ASSERT_EQ(file.sections[0].values.size(), 3u);
  // The six bytes 25 00 54 00 00 00 are three UTF-16 units, which are stored as the three bytes 25
  // 54 00.
  EXPECT_EQ(file.sections[0].values[0].value.data, Bytes({'%', 'T', 0}));
  EXPECT_EQ(file.sections[0].values[1].value.data, Bytes({'a', 0, 0xE9, 0, 0}));
  EXPECT_EQ(file.sections[0].values[2].value.data, Bytes({0x25, 0}));  // binary stays as it is

  // An 8-bit file's string data is already what the registry stores.
  RegFile eight_bit = ParseRegFile(OneSection("\"Path\"=hex(2):25,00,54,00,00,00"));
  // The very bytes that shrank to three above stay six here, since it is the encoding of the file
  // that decides and not the look of the data.
  EXPECT_EQ(eight_bit.sections[0].values[0].value.data, Bytes({0x25, 0, 0x54, 0, 0, 0}));
}

// The text is a std::string because some cases contain NULs, at which a plain C string would end.
// The reason is a fragment of the message, so the rest of its wording may change.
struct MalformedCase {
  std::string text;
  int line;
  const char* reason;
};

TEST(RegFileParseTest, RefusesMalformedFilesNamingTheLine) {
  const std::string h = kHeader;
  const std::string s = h + "[HKEY_LOCAL_MACHINE\\Software\\TARROW]\r\n";  // lines 1-3
  const MalformedCase cases[] = {
      {"", 1, "the first line must be"},
      {"REGEDIT5\r\n[HKEY_LOCAL_MACHINE\\X]\r\n", 1, "not \"REGEDIT5\""},
      {"\r\n" + h, 1, "the first line must be"},
      {h + "\"Port\"=dword:1\r\n", 3, "before the first [key] section"},
      {h + "[HKEY_LOCAL_MACHINE\\X\r\n", 3, "has no closing ]"},
      {h + "[]\r\n", 3, "names no key"},
      {h + "[HKLM\\X]\r\n", 3, "must be spelled out as HKEY_LOCAL_MACHINE"},
      {h + "[HKEY_CLASSES_ROOT\\.txt]\r\n", 3, "not on this machine"},
      {h + "[HKEY_USERS\\.DEFAULT]\r\n", 3, "not on this machine"},
      {h + "[SOFTWARE\\X]\r\n", 3, "does not begin with HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER"},
      {h + "[HKEY_LOCAL_MACHINE\\a\\\\b]\r\n", 3, "empty key name"},
      {h + "[-HKEY_LOCAL_MACHINE]\r\n", 3, "would delete a root key"},
      // The hive takes names up to their NUL: this one would name the root, whose subkeys the
      // delete then walks again and again.
      {h + std::string("[-HKEY_CURRENT_USER\\\0\0Software\\Old]\r\n", 37), 3,
       "\"HKEY_CURRENT_USER\\\\0\\0Software\\Old\" has a NUL character in a key name"},
      {s + std::string("\"Port\0x\"=dword:1\r\n", 18), 4, "the value name has a NUL character"},
      {h + "[-HKEY_LOCAL_MACHINE\\X]\r\n\"a\"=\"b\"\r\n", 4, "which deletes its key"},
      {s + "\"a\"=\"unterminated\r\n", 4, "value \"a\" has no closing quote"},
      {s + "\"unterminated=\"x\"\r\n\r\n", 4, "= must follow the name"},
      {s + "\"name\r\n", 4, "the value name has no closing quote"},
      {s + "\"a\"=\"b\" c\r\n", 4, "\"c\" follows the closing quote"},
      {s + "\"a\"=\"line\\nbreak\"\r\n", 4, "escape \\n"},
      {s + "\"a\" \"b\"\r\n", 4, "= must follow the name"},
      {s + "\"a\"=dword:123456789\r\n", 4, "more than 8 hex digits"},
      {s + "\"a\"=dword:\r\n", 4, "no hex digits"},
      {s + "\"a\"=dword:12g\r\n", 4, "is not hexadecimal"},
      {s + "\"a\"=dword:-1\r\n", 4, "is not hexadecimal"},
      {s + "\"a\"=hex:0g\r\n", 4, "\"0g\" is not a byte"},
      {s + "\"a\"=hex:123\r\n", 4, "\"123\" is not a byte"},
      {s + "\"a\"=hex:01,,02\r\n", 4, "\"\" is not a byte"},
      {s + "\"a\"=hex(2:01\r\n", 4, "is not a type"},
      {s + "\"a\"=hex():01\r\n", 4, "is not a type"},
      {s + "\"a\"=hex(123456789):01\r\n", 4, "is not a type"},
      {s + "\"a\"=hex 01\r\n", 4, "needs a :"},
      {s + "\"a\"=word:1\r\n", 4, "\"word:1\" is no data"},
      {s + "\"a\"=\r\n", 4, "is no data"},
      {s + "Port=1\r\n", 4, "is not a [key] section, a value or a ; comment"},
      // Faults on continuation lines are reported where they are.
      {s + "\"a\"=hex:01,\\\r\n  02,\\\r\n  zz\r\n", 6, "\"zz\" is not a byte"},
      {s + "\"a\"=hex:01,\\", 4, "no line follows"},
      // Unicode text that the 8-bit registry cannot hold.
      {"\xEF\xBB\xBF" + s + "\"a\"=\"\xE2\x82\xAC\"\r\n", 4, "U+20AC is not in ISO-8859-1"},
      {"\xEF\xBB\xBF" + s + "\"a\"=\"\xC3\"\r\n", 4, "not valid UTF-8"},
      {Utf16(Widened(s) + u"\"a\"=\"\u2019\"\r\n"), 4, "U+2019 is not in ISO-8859-1"},
      {Utf16(Widened(s) + u"\"a\"=\"\U0001F600\"\r\n"), 4, "U+1F600"},
      {Utf16(Widened(s) + u"\"a\"=\"b\"") + "x", 4, "middle of a character"},
      {Utf16(Widened(s) + u"\"a\"=hex(1):19,20,00,00\r\n"), 4, "U+2019 is not in ISO-8859-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseRegFile(c.text);
      // Reached when the parser returns normally. An exception of another type is not caught below
      // and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const RegFileSyntaxError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

// Builds a value that is to be set, not removed. Its line is 0 because it was read from no file.
RegFileValue Entry(std::string name, win32::DWORD type, Bytes data) {
  return {RegValue{std::move(name), type, std::move(data)}, false, 0};
}

// An entry and the line it must become, without the line end, which the test adds.
struct WrittenCase {
  RegFileValue entry;
  const char* line;
};

TEST(RegFileFormatTest, WritesEachValueAsRegeditDoes) {
  using namespace win32;
  // The short forms are used where they lose nothing. A REG_SZ is quoted if it ends in its one NUL
  // and has no line break; with no NUL, an inner NUL or no bytes at all it becomes hex(1). A
  // REG_DWORD becomes dword: with exactly four bytes, so the two bytes 01 02 are written as
  // hex(4):01,02.
  const WrittenCase cases[] = {
      {Entry("Name", REG_SZ, Of(std::string_view("text\0", 5))), "\"Name\"=\"text\""},
      {Entry("", REG_SZ, Of(std::string_view("d\0", 2))), "@=\"d\""},
      {Entry("q\"\\", REG_SZ, Of(std::string_view("C:\\\"x\"\0", 7))),
       "\"q\\\"\\\\\"=\"C:\\\\\\\"x\\\"\""},
      {Entry("Port", REG_DWORD, {0x90, 0x1f, 0, 0}), "\"Port\"=dword:00001f90"},
      {Entry("Bin", REG_BINARY, {0, 0xab, 0xff}), "\"Bin\"=hex:00,ab,ff"},
      {Entry("Empty", REG_BINARY, {}), "\"Empty\"=hex:"},
      {Entry("Exp", REG_EXPAND_SZ, {'%', 0}), "\"Exp\"=hex(2):25,00"},
      {Entry("Multi", REG_MULTI_SZ, {'a', 0, 0}), "\"Multi\"=hex(7):61,00,00"},
      {Entry("Q", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}), "\"Q\"=hex(b):01,00,00,00,00,00,00,00"},
      {Entry("None", REG_NONE, {}), "\"None\"=hex(0):"},
      {Entry("Big", 0x100000, {1}), "\"Big\"=hex(100000):01"},
      // Strings that quotes cannot carry exactly are written as their bytes.
      {Entry("CrLf", REG_SZ, Of(std::string_view("a\r\nb\0", 5))),
       "\"CrLf\"=hex(1):61,0d,0a,62,00"},
      {Entry("NoNul", REG_SZ, {'a'}), "\"NoNul\"=hex(1):61"},
      {Entry("Inner", REG_SZ, {'a', 0, 'b', 0}), "\"Inner\"=hex(1):61,00,62,00"},
      {Entry("Nothing", REG_SZ, {}), "\"Nothing\"=hex(1):"},
      {Entry("Odd", REG_DWORD, {1, 2}), "\"Odd\"=hex(4):01,02"},
      {{RegValue{"Gone", REG_NONE, {}}, true, 0}, "\"Gone\"=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RegFile file{{{"HKEY_LOCAL_MACHINE\\X", false, {c.entry}, 0}}};
    // The first line end closes the value's line, and the second one is the blank line that ends
    // the section.
    EXPECT_EQ(FormatRegFile(file),
              std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\X]\r\n" + c.line + "\r\n\r\n");
  }
}

TEST(RegFileFormatTest, WritesSectionsInOrderEachEndedByABlankLine) {
  RegFile file{{
      {"HKEY_LOCAL_MACHINE\\A", false, {}, 0},
      {"HKEY_LOCAL_MACHINE\\A\\B", false, {Entry("x", win32::REG_DWORD, {1, 0, 0, 0})}, 0},
      {"HKEY_CURRENT_USER\\Old", true, {}, 0},
  }};
  EXPECT_EQ(FormatRegFile(file),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\A]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\A\\B]\r\n\"x\"=dword:00000001\r\n\r\n"
            "[-HKEY_CURRENT_USER\\Old]\r\n\r\n");
}

// Splits at CRLF and drops the line ends. A blank line gives an empty string, so "a\r\n\r\n" gives
// "a" and "", and text after the last CRLF is left out.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(RegFileFormatTest, WrapsLongDataBelowEightyColumns) {
  // The 90-character name fills more than 80 columns by itself, so the first line cannot keep to
  // the limit, while the lines after it still must.
  for (std::string name : {std::string("Data"), std::string(90, 'n')}) {
    SCOPED_TRACE(name.size());
    Bytes data(300);
    // The cast wraps round after 255, so byte 256 is 0 again. The data begins with 0, which the
    // check for "hex:00," relies on.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<win32::BYTE>(i);
    RegFile file{{{"HKEY_LOCAL_MACHINE\\X", false, {Entry(name, win32::REG_BINARY, data)}, 0}}};
    std::string text = FormatRegFile(file);
    std::vector<std::string> lines = Lines(text);
    // Three hundred bytes at three columns each need far more than one line. Stopping here also
    // keeps the indexes below within the vector.
    ASSERT_GT(lines.size(), 6u);
    // Header, blank, section, then the value over several lines, then the closing blank line.
    const std::size_t first = 3, last = lines.size() - 2;
    // rfind with position 0 looks at the start alone, which makes this a test for a prefix.
    EXPECT_EQ(lines[first].rfind("\"" + name + "\"=hex:00,", 0), 0u)
        << "the first byte stays on the name's line";
    for (std::size_t i = first; i <= last; ++i) {
      if (name.size() < 60 || i > first) {
        EXPECT_LT(lines[i].size(), 80u) << lines[i];
      }
      if (i > first) {
        EXPECT_EQ(lines[i].substr(0, 2), "  ") << lines[i];
      }
      // The last line must not end in a backslash, or the parser would take the blank line after
      // it as more data.
      if (i < last) {
        EXPECT_EQ(lines[i].substr(lines[i].size() - 2), ",\\") << lines[i];
      }
      // The first line depends on the length of the name and the last holds whatever is left over,
      // so just the lines between them must be full.
      if (i > first && i < last) {
        EXPECT_GT(lines[i].size(), 70u) << "lines are filled: " << lines[i];
      }
    }
    // Wrapping must not change the data: the parser joins the lines again into the same 300 bytes.
    EXPECT_EQ(ParseRegFile(text).sections[0].values[0].value.data, data);
  }
}

TEST(RegFileFormatTest, RefusesNamesThatALineCannotHold) {
  // Data with a line break can be written as hex, but a name has no such form, and the parser
  // knows no \n escape. Writing the break as it is would split the line and give a file that
  // cannot be read back, so the formatter throws.
  RegFile bad_value{
      {{"HKEY_LOCAL_MACHINE\\X", false, {Entry("two\nlines", win32::REG_SZ, {0})}, 0}}};
  EXPECT_THROW(FormatRegFile(bad_value), std::invalid_argument);
  RegFile bad_key{{{"HKEY_LOCAL_MACHINE\\two\rlines", false, {}, 0}}};
  EXPECT_THROW(FormatRegFile(bad_key), std::invalid_argument);
}

TEST(RegFileRoundTripTest, ReadsBackExactlyWhatItWrote) {
  using namespace win32;
  // All 256 byte values in order, so that a byte which the hex form writes or reads wrongly shows
  // up.
  Bytes every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[static_cast<std::size_t>(i)] = static_cast<BYTE>(i);
  RegFile file{{
      {"HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva",
       false,
       {
           Entry("", REG_SZ, Of(std::string_view("default\0", 8))),
           Entry("Quoted \"name\" \\ here", REG_SZ,
                 Of(std::string_view("\"C:\\Orva\\\" \xE9\0", 13))),
           Entry("CrLf", REG_SZ, Of(std::string_view("one\r\ntwo\0", 9))),
           Entry("Port", REG_DWORD, {0x90, 0x1f, 0, 0}),
           Entry("Expand", REG_EXPAND_SZ, Of(std::string_view("%TEMP%\\orva\0", 12))),
           Entry("Multi", REG_MULTI_SZ, Of(std::string_view("a\0b c\0\0", 7))),
           Entry("Every byte", REG_BINARY, every_byte),
           Entry("Q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}),
           Entry("None", REG_NONE, {}),
           Entry("Big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0x1f, 0x90}),
       },
       0},
      {"HKEY_CURRENT_USER\\Control Panel\\International", false, {}, 0},
      {"HKEY_CURRENT_USER\\Gone", true, {}, 0},
  }};
  // The formatter writes an 8-bit file, so the REG_EXPAND_SZ and REG_MULTI_SZ bytes must come back
  // unconverted.
  RegFile read = ParseRegFile(FormatRegFile(file));
  ASSERT_EQ(read.sections.size(), file.sections.size());
  // Keys, removal flags and values are compared in order, but line numbers are not: they are 0 in
  // the original and real positions in what was read.
  for (std::size_t i = 0; i < file.sections.size(); ++i) {
    EXPECT_EQ(read.sections[i].key, file.sections[i].key);
    EXPECT_EQ(read.sections[i].remove, file.sections[i].remove);
    ASSERT_EQ(read.sections[i].values.size(), file.sections[i].values.size());
    for (std::size_t k = 0; k < file.sections[i].values.size(); ++k) {
      EXPECT_EQ(read.sections[i].values[k].value, file.sections[i].values[k].value)
          << file.sections[i].values[k].value.name;
    }
  }
}

}  // namespace
}  // namespace orva::admin
