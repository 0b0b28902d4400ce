// orva-admin reg as administrators use it: the real program on a machine folder of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/machine_folder.h"
#include "support/run_program.h"

namespace orva::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tests type the short form, and the program prints and exports the long one, so expected
// output is built from kOrvaFull.
constexpr char kOrva[] = "HKLM\\Software\\TARROW\\Orva";
constexpr char kOrvaFull[] = "HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva";
constexpr char kSuccess[] = "The operation completed successfully.\n";
constexpr char kNotFound[] =
    "ERROR: The system was unable to find the specified registry key or value.\n";

// Binary mode keeps the CRLFs as they are. A file that cannot be opened reads as an empty string,
// so comparing two files proves something only if one of them is known to have content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // Replaces what the file held. The temporary stream is closed at the end of the statement, so a
  // program started next sees the whole content.
  std::ofstream(path, std::ios::binary) << content;
}

// Options that answer the program's Yes/No prompts with this text. Empty text means that the input
// ends without an answer.
ProgramOptions WithInput(std::string text) {
  ProgramOptions options;
  options.stdin_text = std::move(text);
  return options;
}

// Each Reg call is a separate run of the program, so what one call stores and a later one prints
// has gone through the machine folder and not through memory. The helpers use EXPECT, not ASSERT:
// a failed step is recorded and the test goes on.
class RegProgramTest : public MachineTest {
 protected:
  // orva-admin reg ARGS, on this test's machine folder unless ARGS say otherwise.
  static ProgramResult Reg(std::vector<std::string> args, const ProgramOptions& options = {}) {
    // args is the function's own copy, so putting the program and "reg" in front does not alter
    // the caller's list.
    args.insert(args.begin(), {BuiltProgram("bin/orva-admin"), "reg"});
    return RunProgram(args, options);
  }

  // The same on another machine folder.
  static ProgramResult RegOn(const MachineFolder& machine, std::vector<std::string> args) {
    // The --machine option belongs to orva-admin itself and therefore stands before the word reg.
    args.insert(args.begin(), {BuiltProgram("bin/orva-admin"), "--machine", machine.path(), "reg"});
    return RunProgram(args);
  }

  // The output must be the success line and nothing more. A prompt would also appear in it, so
  // commands that may ask have to be passed /f or /y.
  static void MustSucceed(const ProgramResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kSuccess);
    EXPECT_EQ(r.err, "");
  }

  // Sets one value, where an empty name means the key's default value, written with /ve. The /f
  // lets a test set the same value again without being asked.
  static void Add(const std::string& key, const std::string& name, const std::string& type,
                  const std::string& data) {
    SCOPED_TRACE(key + " " + name);
    if (name.empty()) {
      MustSucceed(Reg({"add", key, "/ve", "/t", type, "/d", data, "/f"}));
    } else {
      MustSucceed(Reg({"add", key, "/v", name, "/t", type, "/d", data, "/f"}));
    }
  }

  static void AddEveryType();

  // The file that holds the registry. The permission tests change its mode to make it unwritable.
  std::string Hive() const { return machine_.File("registry.db"); }
};

TEST_F(RegProgramTest, AddThenQueryPrintsTheValueAsRegExeDoes) {
  // The data is given in decimal and printed in hexadecimal: 8080 is 0x1f90.
  MustSucceed(Reg({"add", kOrva, "/v", "Port", "/t", "REG_DWORD", "/d", "8080", "/f"}));
  ProgramResult r = Reg({"query", kOrva, "/v", "Port"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\n    Port    REG_DWORD    0x1f90\n\n");
}

// The values of every type that the tests below store, in the order they are set.
void RegProgramTest::AddEveryType() {
  struct Value {
    const char* name;
    const char* type;
    const char* data;
  };
  // The order counts, because queries and exports list values in the order they were first set.
  // The data of Hosts contains a backslash and a 0, two characters that reg reads as the
  // separator, giving the strings "a" and "b c". Big is 2 to the power 32, one more than a
  // REG_DWORD can hold. The x of Nothing is stored with its NUL, as the bytes 78 00.
  const Value values[] = {
      {"Port", "REG_DWORD", "0x1F90"},
      {"Name", "REG_SZ", "C:\\Orva \"x\""},
      {"Path", "REG_EXPAND_SZ", "%TEMP%\\orva"},
      {"Hosts", "REG_MULTI_SZ", "a\\0b c"},
      {"Key", "REG_BINARY", "00ff10"},
      {"Big", "reg_qword", "4294967296"},
      {"Nothing", "REG_NONE", "x"},
      {"", "REG_SZ", "default"},
  };
  for (const auto& v : values) Add(kOrva, v.name, v.type, v.data);
}

TEST_F(RegProgramTest, QueryListsValuesOfEveryTypeThenSubkeys) {
  AddEveryType();
  // Zeta is created before alpha, and Z also comes before a by byte value. The listing must still
  // show alpha first, so it follows neither of these orders.
  MustSucceed(Reg({"add", std::string(kOrva) + "\\Zeta"}));
  // Neither alpha nor deep exists yet, so add has to create the key in between as well.
  Add(std::string(kOrva) + "\\alpha\\deep", "Level", "REG_DWORD", "3");

  ProgramResult r = Reg({"query", kOrva});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without /s just the direct subkeys are named, so alpha appears and alpha\deep does not.
  EXPECT_EQ(r.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\n"
            "    Port    REG_DWORD    0x1f90\n"
            "    Name    REG_SZ    C:\\Orva \"x\"\n"
            "    Path    REG_EXPAND_SZ    %TEMP%\\orva\n"
            "    Hosts    REG_MULTI_SZ    a\\0b c\n"
            "    Key    REG_BINARY    00FF10\n"
            "    Big    REG_QWORD    0x100000000\n"
            "    Nothing    REG_NONE    7800\n"
            "    (Default)    REG_SZ    default\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\\alpha\n"
            "HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\\Zeta\n");

  // The operation, the root and the switch are typed in other cases and with a dash, and the root
  // is still printed in its long upper-case form. With /s, alpha gets its heading although it has
  // no values.
  r = Reg({"QUERY", "hkey_local_machine\\Software\\TARROW\\Orva\\alpha", "-S"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\\alpha\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\\alpha\\deep\n"
            "    Level    REG_DWORD    0x3\n"
            "\n");

  // A search with /v and /s prints the keys that have the value, not the ones it passed on the
  // way, and ends with the number of matches.
  r = Reg({"query", "HKLM\\Software\\TARROW", "/v", "Level", "/s"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\\alpha\\deep\n"
            "    Level    REG_DWORD    0x3\n"
            "\n"
            "End of search: 1 match(es) found.\n");

  r = Reg({"query", kOrva, "/ve"});
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\n    (Default)    REG_SZ    default\n\n");
}

TEST_F(RegProgramTest, MissingKeysAndValuesAreReportedAsRegExeDoes) {
  Add(kOrva, "Port", "REG_DWORD", "8080");
  const std::string file = machine_.File("out.reg");
  // The deletions carry /f, so no prompt can get into the output. A recursive search that matches
  // nothing counts as not found too, and does not report 0 matches with success.
  const std::vector<std::vector<std::string>> cases = {
      {"query", "HKLM\\Software\\Nope"},
      {"query", kOrva, "/v", "Nope"},
      {"query", kOrva, "/ve"},
      {"query", "HKLM\\Software", "/v", "Nope", "/s"},
      {"delete", kOrva, "/v", "Nope", "/f"},
      {"delete", "HKLM\\Software\\Nope", "/f"},
      {"delete", "HKLM\\Software\\Nope", "/va", "/f"},
      {"export", "HKLM\\Software\\Nope", file},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramResult r = Reg(args);
    EXPECT_EQ(r.exit_code, 1);
    // Just the start is compared, which leaves the program free to add details after the standard
    // message.
    EXPECT_THAT(r.err, StartsWith(kNotFound));
    EXPECT_EQ(r.out, "");
  }
  // The export must find out that the key is missing before it creates the file.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RegProgramTest, RefusesWrongCommandLinesWithoutTouchingTheRegistry) {
  struct Case {
    std::vector<std::string> args;
    const char* headline;
    const char* detail;
  };
  // Most of these lines are wrong in their data or switches while the key itself is valid, so they
  // would leave a key behind if add created it before checking the rest. 4294967296 is one above
  // the largest REG_DWORD.
  const Case cases[] = {
      {{"query", "HKCR\\.txt"}, "ERROR: Invalid key name.\n", "HKCR is not on this machine"},
      {{"add", "HKU\\x", "/f"}, "ERROR: Invalid key name.\n", "HKU is not on this machine"},
      {{"add", "Software\\TARROW", "/f"},
       "ERROR: Invalid key name.\n",
       "\"Software\\TARROW\" does not begin"},
      {{"add", "HKLM\\Software\\TARROW\\Orva", "/v", "Port", "/t", "REG_DWORD", "/d", "4294967296",
        "/f"},
       "ERROR: Invalid syntax.\n",
       "REG_DWORD data \"4294967296\" is larger than 4294967295"},
      {{"add", "HKLM\\Software\\TARROW\\Orva", "/v", "Key", "/t", "REG_BINARY", "/d", "abc", "/f"},
       "ERROR: Invalid syntax.\n",
       "odd number of hex digits"},
      {{"add", "HKLM\\Software\\TARROW\\Orva", "/v", "X", "/t", "REG_LINK", "/f"},
       "ERROR: Invalid syntax.\n",
       "/t REG_LINK is not a type add can set"},
      {{"add", "HKLM\\Software\\TARROW\\Orva", "/d", "x", "/f"},
       "ERROR: Invalid syntax.\n",
       "name it with /v"},
      {{"add", "HKLM\\Software\\TARROW\\Orva", "/v", "X", "/s", ",", "/f"},
       "ERROR: Invalid syntax.\n",
       "separator of REG_MULTI_SZ data only"},
      {{"delete", "HKLM", "/f"}, "ERROR: Invalid key name.\n", "HKEY_LOCAL_MACHINE is a root key"},
      {{"query", "HKLM", "/x"}, "ERROR: Invalid syntax.\n", "/x is not a switch of REG QUERY"},
      {{"frobnicate"}, "ERROR: Invalid syntax.\n", "\"frobnicate\" is not an operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramResult r = Reg(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith(c.headline));
    EXPECT_THAT(r.err, HasSubstr(c.detail));
    EXPECT_EQ(r.out, "");
  }
  // Several of the refused lines tried to add Orva below this key. That TARROW is still not found
  // shows that none of them created anything.
  EXPECT_THAT(Reg({"query", "HKLM\\Software\\TARROW"}).err, StartsWith(kNotFound));
}

TEST_F(RegProgramTest, PrintsUsageForEveryWayOfAskingForHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},    {"/?"},           {"query", "/?"},  {"query", "--help"},
      {"ADD", "-h"}, {"delete", "/?"}, {"export", "/?"}, {"import", "--help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramResult r = Reg(args);
    EXPECT_EQ(r.exit_code, 0);
    // Help that was asked for is a success: it goes to standard output with exit code 0, unlike
    // the errors above.
    EXPECT_THAT(r.out, StartsWith("orva-admin reg "));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_THAT(Reg({"query", "/?"}).out, HasSubstr("QUERY KEY [/v NAME | /ve] [/s]"));
  // Run directly, because Reg would put "reg" in front of --help and ask for the help of reg
  // alone.
  ProgramResult top = RunProgram({BuiltProgram("bin/orva-admin"), "--help"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_THAT(top.out, HasSubstr("reg"));
}

TEST_F(RegProgramTest, AsksBeforeOverwritingOrDeleting) {
  // These commands leave out /f on purpose, since it would suppress the prompts that are under
  // test.
  const std::vector<std::string> overwrite = {"add", kOrva,       "/v", "Port",
                                              "/t",  "REG_DWORD", "/d", "1"};
  const std::vector<std::string> delete_value = {"delete", kOrva, "/v", "Port"};
  const std::vector<std::string> delete_key = {"delete", kOrva};
  const std::vector<std::string> delete_values = {"delete", kOrva, "/va"};
  const std::string overwrite_prompt = "Value Port exists, overwrite(Yes/No)? ";
  const std::string delete_value_prompt = "Delete the registry value Port (Yes/No)? ";
  const std::string delete_key_prompt =
      std::string("Permanently delete the registry key ") + kOrvaFull + " (Yes/No)? ";
  const std::string delete_values_prompt =
      std::string("Delete all values under the registry key ") + kOrvaFull + " (Yes/No)? ";
  // One command, the prompt it must print, the answer it is given, and whether the change must
  // then take place.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string prompt;
    std::string answer;
    bool done;
  };
  // Just y and yes, in either case, let the change go ahead. No, other words, an empty line and
  // the end of the input all cancel it, so a script without input changes nothing.
  const Case cases[] = {
      {"overwrite, no", overwrite, overwrite_prompt, "n\n", false},
      {"overwrite, end of input", overwrite, overwrite_prompt, "", false},
      {"overwrite, something else", overwrite, overwrite_prompt, "ok\n", false},
      {"overwrite, yes", overwrite, overwrite_prompt, "yes\n", true},
      {"overwrite, Y", overwrite, overwrite_prompt, "Y\n", true},
      {"delete value, no", delete_value, delete_value_prompt, "no\n", false},
      {"delete value, yes", delete_value, delete_value_prompt, "YES\n", true},
      {"delete key, no", delete_key, delete_key_prompt, "n\n", false},
      {"delete key, yes", delete_key, delete_key_prompt, "y\n", true},
      {"delete values, empty answer", delete_values, delete_values_prompt, "\n", false},
      {"delete values, yes", delete_values, delete_values_prompt, "y\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets the value anew each time, because the cases answered with yes overwrite it or remove
    // it, one of them together with its key.
    Add(kOrva, "Port", "REG_DWORD", "8080");
    ProgramResult r = Reg(c.args, WithInput(c.answer));
    // The prompt ends without a line break, and the success message may follow it in the same
    // output, so the prompt is compared as a prefix.
    EXPECT_THAT(r.out, StartsWith(c.prompt));
    ProgramResult after = Reg({"query", kOrva, "/v", "Port"});
    if (c.done) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr(kSuccess));
      // Output and errors are searched together: after an overwrite the query prints 0x1, and
      // after a deletion it fails with an error. In both cases the old 0x1f90 must be gone.
      EXPECT_THAT(after.out + after.err, ::testing::Not(HasSubstr("0x1f90")));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "The operation was cancelled by the user.\n");
      // After a refusal the old value must still be there with its old data, not merely under its
      // name.
      EXPECT_THAT(after.out, HasSubstr("Port    REG_DWORD    0x1f90"));
    }
  }
}

TEST_F(RegProgramTest, DeletesValuesAndWholeKeyTrees) {
  AddEveryType();
  // Gives the later deletion a tree three levels deep, with b and b2 side by side as names that
  // share a prefix. Sibling lies outside the tree and must survive.
  Add(std::string(kOrva) + "\\a\\b\\c", "Deep", "REG_SZ", "x");
  Add(std::string(kOrva) + "\\a\\b2", "Deep", "REG_SZ", "x");
  Add("HKLM\\Software\\TARROW\\Sibling", "Keep", "REG_SZ", "x");

  MustSucceed(Reg({"delete", kOrva, "/v", "name", "/f"}));  // names are case-insensitive
  MustSucceed(Reg({"delete", kOrva, "/ve", "/f"}));
  ProgramResult r = Reg({"query", kOrva});
  // The four spaces on both sides match the name column of a listing, so the same word elsewhere
  // in the output does not count.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("    Name    ")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("(Default)")));
  EXPECT_THAT(r.out, HasSubstr("    Port    "));

  // /va empties the key but keeps it and its subkeys, so the query still succeeds and shows the
  // heading and the subkey a.
  MustSucceed(Reg({"delete", kOrva, "/va", "/f"}));
  EXPECT_EQ(Reg({"query", kOrva}).out,
            std::string("\n") + kOrvaFull + "\n\n" + kOrvaFull + "\\a\n");

  // Without /v, /ve or /va the key goes with everything below it. The deletion must stop there,
  // leaving the parent TARROW and the key Sibling.
  MustSucceed(Reg({"delete", kOrva, "/f"}));
  EXPECT_THAT(Reg({"query", kOrva}).err, StartsWith(kNotFound));
  EXPECT_EQ(
      Reg({"query", "HKLM\\Software\\TARROW"}).out,
      "\nHKEY_LOCAL_MACHINE\\Software\\TARROW\n\nHKEY_LOCAL_MACHINE\\Software\\TARROW\\Sibling\n");
}

// What AddEveryType and the subkeys of the round trip export as.
const char kEveryTypeExport[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva]\r\n"
    "\"Port\"=dword:00001f90\r\n"
    "\"Name\"=\"C:\\\\Orva \\\"x\\\"\"\r\n"
    "\"Path\"=hex(2):25,54,45,4d,50,25,5c,6f,72,76,61,00\r\n"
    "\"Hosts\"=hex(7):61,00,62,20,63,00,00\r\n"
    "\"Key\"=hex:00,ff,10\r\n"
    "\"Big\"=hex(b):00,00,00,00,01,00,00,00\r\n"
    "\"Nothing\"=hex(0):78,00\r\n"
    "@=\"default\"\r\n"
    "\"Lines\"=hex(1):6f,6e,65,0d,0a,74,77,6f,00\r\n"
    "\"Void\"=hex:\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\\Child]\r\n"
    "\"Latin\"=\"caf\xE9\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\\Child\\Grandchild]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\\Empty]\r\n"
    "\r\n";

TEST_F(RegProgramTest, ExportAndImportCarryEveryTypeToAnotherMachine) {
  AddEveryType();
  // Adds what the common set lacks: a string with a line break, which quotes cannot carry, a value
  // without data, and further down a byte above 7F and two keys without values. The expected
  // export lists them in this order, so steps added or moved here change kEveryTypeExport too.
  Add(kOrva, "Lines", "REG_SZ", "one\r\ntwo");
  Add(kOrva, "Void", "REG_BINARY", "");
  Add(std::string(kOrva) + "\\Child", "Latin", "REG_SZ", "caf\xE9");
  MustSucceed(Reg({"add", std::string(kOrva) + "\\Child\\Grandchild"}));
  MustSucceed(Reg({"add", std::string(kOrva) + "\\Empty"}));

  const std::string first = machine_.File("first.reg");
  MustSucceed(Reg({"export", kOrva, first}));
  // Compared byte by byte, so the line ends, the order and the blank line after each section are
  // all part of what is fixed.
  EXPECT_EQ(ReadFile(first), kEveryTypeExport);
  // No temporary file may stay beside the finished export.
  EXPECT_FALSE(std::filesystem::exists(first + ".tmp"));

  // The second machine shares nothing with the first, so whatever it exports can have come from
  // the imported file alone.
  MachineFolder other;
  MustSucceed(RegOn(other, {"import", first}));
  const std::string second = machine_.File("second.reg");
  MustSucceed(RegOn(other, {"export", kOrva, second}));
  // The first file has already been matched against the expected text, so this cannot pass by
  // comparing two empty strings.
  EXPECT_EQ(ReadFile(second), ReadFile(first));
  EXPECT_EQ(RegOn(other, {"query", kOrva, "/v", "Port"}).out,
            "\nHKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\n    Port    REG_DWORD    0x1f90\n\n");
}

TEST_F(RegProgramTest, ImportDeletesWhatTheFileSaysAndReadsRegeditsUtf16) {
  // Old has a subkey, so the import must delete a whole tree. Stale is to be removed and Kept,
  // which the file does not mention, is to stay.
  Add(std::string(kOrva) + "\\Old\\Below", "x", "REG_SZ", "1");
  Add(kOrva, "Stale", "REG_SZ", "1");
  Add(kOrva, "Kept", "REG_SZ", "1");
  // NeverWasThere and Missing do not exist, yet the import must succeed. That differs from the
  // delete command, which reports a missing key or value as an error.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\\Old]\r\n\r\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\TARROW\\NeverWasThere]\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva]\r\n"
      "\"Stale\"=-\r\n"
      "\"Missing\"=-\r\n"
      "\"Greeting\"=\"gr\xFC\xDF dich\"\r\n";
  std::string utf16 = "\xFF\xFE";
  // Each byte of the text is an ISO-8859-1 character with the same number in Unicode, so a zero
  // byte after it makes it UTF-16LE: FC becomes FC 00. The braces build a string of two
  // characters, the NUL included.
  for (char c : text) utf16 += std::string{c, '\0'};
  const std::string file = machine_.File("regedit.reg");
  WriteFile(file, utf16);
  MustSucceed(Reg({"import", file}));
  // Greeting comes back as single bytes, FC and DF, and is listed after Kept because it was set
  // later.
  EXPECT_EQ(Reg({"query", kOrva}).out,
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\n"
            "    Kept    REG_SZ    1\n"
            "    Greeting    REG_SZ    gr\xFC\xDF dich\n"
            "\n");
}

TEST_F(RegProgramTest, RefusesMalformedFilesWholeNamingTheLine) {
  Add(kOrva, "Port", "REG_DWORD", "8080");
  const std::string valid =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\TARROW\\Imported]\r\n"
      "\"x\"=\"y\"\r\n"
      "\r\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva]\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\TARROW\\Imported\\Below]\r\n";  // lines 1-8
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* reason;
  };
  const Case cases[] = {
      {"bad header",
       "Windows Registry Editor Version 4.00\r\n" + valid.substr(valid.find("\r\n") + 2), 1,
       "the first line must be"},
      {"unterminated string", valid + "\"a\"=\"no end\r\n", 9, "has no closing quote"},
      {"bad hex", valid + "\"a\"=hex:01,\\\r\n  02,x3\r\n", 10, "\"x3\" is not a byte"},
      {"dword too long", valid + "\"a\"=dword:000000001\r\n", 9, "more than 8 hex digits"},
      {"value before any section",
       "Windows Registry Editor Version 5.00\r\n\r\n\"a\"=\"b\"\r\n" + valid.substr(40), 3,
       "before the first [key] section"},
      {"unknown root", valid + "\r\n[HKEY_CLASSES_ROOT\\.reg]\r\n", 10,
       "HKEY_CLASSES_ROOT is not on this machine"},
  };
  const std::string file = machine_.File("bad.reg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file, c.text);
    ProgramResult r = Reg({"import", file});
    EXPECT_EQ(r.exit_code, 1);
    // The message begins with the file and the line, in the form file:line:, for the administrator
    // to find the place.
    EXPECT_THAT(r.err, StartsWith("ERROR: " + file + ":" + std::to_string(c.line) + ": "));
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    EXPECT_EQ(r.out, "");
    // In most cases the valid sections come before the fault, so a program that applied sections
    // while reading would have created Imported and deleted Orva by now. Neither may have
    // happened.
    EXPECT_THAT(Reg({"query", "HKLM\\Software\\TARROW\\Imported"}).err, StartsWith(kNotFound));
    EXPECT_EQ(Reg({"query", kOrva, "/v", "Port"}).exit_code, 0);
  }
  // The counterpart to the loop: without a fault the same text has both effects, which shows that
  // the checks above would have noticed them.
  WriteFile(file, valid);
  MustSucceed(Reg({"import", file}));  // the same file without its fault goes in
  EXPECT_EQ(Reg({"query", "HKLM\\Software\\TARROW\\Imported", "/v", "x"}).exit_code, 0);
  EXPECT_THAT(Reg({"query", kOrva}).err, StartsWith(kNotFound));
}

TEST_F(RegProgramTest, ExportReplacesAFileOnlyWhenAllowed) {
  Add(kOrva, "Port", "REG_DWORD", "8080");
  const std::string file = machine_.File("settings.reg");
  WriteFile(file, "old contents");

  ProgramResult r = Reg({"export", kOrva, file}, WithInput("n\n"));
  EXPECT_THAT(r.out, StartsWith("File " + file + " already exists. Overwrite (Yes/No)?"));
  EXPECT_EQ(r.exit_code, 1);
  // Refusing must leave the old file as it was, so it may not be emptied before the answer is
  // known.
  EXPECT_EQ(ReadFile(file), "old contents");

  r = Reg({"export", kOrva, file}, WithInput("y\n"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(ReadFile(file), HasSubstr("\"Port\"=dword:00001f90\r\n"));

  // A new number, 80 or hexadecimal 50, tells this export from the one before. MustSucceed also
  // shows that /y leaves out the prompt.
  Add(kOrva, "Port", "REG_DWORD", "80");
  MustSucceed(Reg({"export", kOrva, file, "/y"}));
  EXPECT_THAT(ReadFile(file), HasSubstr("\"Port\"=dword:00000050\r\n"));

  // The folder does not exist and export does not create it. The error names the path that was
  // asked for, and no temporary file is left.
  const std::string nowhere = machine_.File("no/such/folder/x.reg");
  r = Reg({"export", kOrva, nowhere, "/y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("ERROR: Cannot write the file " + nowhere));
  EXPECT_FALSE(std::filesystem::exists(nowhere + ".tmp"));
}

TEST_F(RegProgramTest, ReadOnlyHiveRefusesChangesButAnswersQueries) {
  // The value has to be stored while the hive can still be written. The queries at the end need
  // it.
  Add(kOrva, "Port", "REG_DWORD", "8080");
  ASSERT_EQ(chmod(Hive().c_str(), 0444), 0);

  const std::string file = machine_.File("in.reg");
  // The file is valid, so the import below can fail only because of the hive and not because of
  // its content.
  WriteFile(file,
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\X]\r\n");
  // The commands that change something, each with /f where it might ask, so that a prompt cannot
  // hide the refusal.
  const std::vector<std::vector<std::string>> changes = {
      {"add", kOrva, "/v", "Port", "/t", "REG_DWORD", "/d", "1", "/f"},
      {"add", "HKLM\\Software\\New", "/f"},
      {"delete", kOrva, "/v", "Port", "/f"},
      {"delete", kOrva, "/f"},
      {"import", file},
  };
  for (const auto& args : changes) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramResult r = Reg(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, StartsWith("ERROR: Access is denied.\n"));
  }
  // Reading needs no write access, and the old number shows that none of the refused commands got
  // through.
  ProgramResult r = Reg({"query", kOrva, "/v", "Port"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("0x1f90"));
}

TEST_F(RegProgramTest, AnotherUserMayReadButNotChangeTheHive) {
  // Just root can switch to another user, and setpriv is the tool that does it, so the test is
  // skipped where either is absent.
  if (geteuid() != 0 || !HaveProgram("setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run as nobody";
  Add(kOrva, "Port", "REG_DWORD", "8080");
  // Others may enter the folder and read the hive, but only the owner may write to it. Without
  // these modes the query at the end could fail for nobody as well.
  ASSERT_EQ(chmod(machine_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(Hive().c_str(), 0644), 0);
  ProgramOptions as_nobody;
  // The prefix goes in front of the program's command line. --clear-groups is needed because a
  // changed user and group would otherwise keep root's supplementary groups.
  as_nobody.prefix = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  // Tries as nobody whether the hive can be read and the program run. This also covers the folders
  // above them, such as a build tree in a private home, whose modes the test does not change.
  if (RunProgram({"test", "-r", Hive(), "-a", "-x", BuiltProgram("bin/orva-admin")}, as_nobody)
          .exit_code != 0) {
    GTEST_SKIP() << "nobody cannot reach the machine folder or the program here";
  }

  // The same command succeeds for the owner in the other tests, so the refusal comes from the user
  // it runs as.
  ProgramResult r =
      Reg({"add", kOrva, "/v", "Port", "/t", "REG_DWORD", "/d", "1", "/f"}, as_nobody);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, StartsWith("ERROR: Access is denied.\n"));

  // The value must still be 0x1f90, which shows both that nobody can read the hive and that the
  // refused add has changed nothing.
  r = Reg({"query", kOrva, "/v", "Port"}, as_nobody);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\TARROW\\Orva\n    Port    REG_DWORD    0x1f90\n\n");
}

}  // namespace
}  // namespace orva::testing
