// Resources, version information and message texts: the reader on ELF and PE files that the tests
// make with the real orva-rc, and the Win32 semantics on top. This program carries resources of
// its own (resource_test.rc and its version resource), for the calls about the running program.
#include "win32/resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/machine_folder.h"
#include "support/resource_files.h"
#include "win32/version_block.h"
#include "win32/window.h"

namespace orva::win32 {
namespace {

using orva::testing::CompileResources;
using orva::testing::ElfWithResources;
using orva::testing::FileBytes;
using orva::testing::PeWithResources;
using orva::testing::Put;
using orva::testing::WriteBytes;

constexpr const char* kVersionSource = R"(
1 VERSIONINFO
  FILEVERSION 1,2,3,4
  PRODUCTVERSION 5.6
  FILETYPE VFT_DLL
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904E4"
    BEGIN
      VALUE "CompanyName", "TARROW"
      VALUE "ProductVersion", "5.6"
      VALUE "Comments", "caf\u00e9 \u20ac"
      VALUE "Empty", ""
    END
    BLOCK "040704B0"
    BEGIN
      VALUE "CompanyName", "TARROW GmbH"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1252, 0x407, 1200
  END
END
)";

// Compiles to a resource tree with a message table but no version, which makes it the input for
// the cases where the version type is missing.
constexpr const char* kMessagesOnly = "MESSAGETABLE BEGIN 1, \"text\" END\n";

// rva matters for the PE formats: data entries in a PE resource tree hold image addresses, so the
// tree has to be compiled for the address at which the file maps it. The ELF rows use 0.
struct Format {
  const char* name;
  bool pe;
  bool wide;  // ELF64 or PE32+
  std::uint32_t rva;
};
// Tests pick entries by position: index 1 (ELF64) is the default of Make and index 3 (PE32+) holds
// the Unicode table, so new formats belong at the end. The two PE rows use different addresses, so
// a reader that assumed a fixed one would fail on at least one of them.
constexpr Format kFormats[] = {
    {"ELF32", false, false, 0},
    {"ELF64", false, true, 0},
    {"PE32", true, false, 0x2000},
    {"PE32+", true, true, 0x5000},
};

// Fixture for the tests that need files of their own. The files go into the folder of machine_,
// which the base class supplies; the tests that need no made files use plain TEST instead.
class ResourceTest : public orva::testing::MachineTest {
 protected:
  // A program file of the format holding source's resources.
  std::string Make(const std::string& name, const std::string& source,
                   const Format& format = kFormats[1]) {
    // The same rva goes to the compiler and to the PE builder. If the two differed, the data
    // entries would point outside the section and the resources could not be found.
    FileBytes tree = CompileResources(machine_.path(), source, format.rva);
    return Write(name, format.pe ? PeWithResources(tree, format.wide, format.rva)
                                 : ElfWithResources(tree, format.wide));
  }
  std::string Write(const std::string& name, const FileBytes& bytes) {
    std::string path = machine_.File(name);
    WriteBytes(path, bytes);
    return path;
  }
};

// The block GetFileVersionInfo fills, in memory of exactly its size.
std::unique_ptr<std::uint8_t[]> VersionBlock(const char* file) {
  // A size of 0 is how the call reports failure. The checks here are EXPECT and not ASSERT because
  // an ASSERT returns without a value, which a function with a result does not allow. A null file
  // stands for the running program.
  DWORD size = GetFileVersionInfoSize(file, nullptr);
  EXPECT_GT(size, 0u) << "error " << GetLastError();
  auto block = std::make_unique<std::uint8_t[]>(size);
  EXPECT_TRUE(GetFileVersionInfo(file, 0, size, block.get()));
  return block;
}

std::string StringValue(const void* block, const char* path) {
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValue(block, path, &value, &length)) return "<none>";
  return static_cast<const char*>(value);
}

// Reads one source through two routes in each format: first the version calls, which fill a copied
// block, then the module calls, which hand out the raw resource.
TEST_F(ResourceTest, EveryFileFormatGivesTheSameResources) {
  for (const auto& format : kFormats) {
    SCOPED_TRACE(format.name);
    std::string file = Make(std::string("program-") + format.name, kVersionSource, format);
    auto block = VersionBlock(file.c_str());
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValue(block.get(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Each DWORD packs two version parts, the earlier one in the high word: 1,2,3,4 becomes
    // 0x00010002 and 0x00030004. PRODUCTVERSION 5.6 gives two parts, so its lower DWORD is 0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00050006u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, VFT_DLL);
    EXPECT_EQ(StringValue(block.get(), "\\StringFileInfo\\040904E4\\ProductVersion"), "5.6");

    HMODULE module = LoadLibraryEx(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << GetLastError();
    HRSRC version = FindResource(module, MAKEINTRESOURCE(VS_VERSION_INFO), RT_VERSION);
    ASSERT_NE(version, nullptr);
    const auto* data =
        static_cast<const std::uint8_t*>(LockResource(LoadResource(module, version)));
    ASSERT_NE(data, nullptr);
    // A version resource starts with its own length as a little-endian WORD, and for an undamaged
    // root that equals the size of the resource. The shift binds tighter than the |, so the high
    // byte is moved before the two are joined.
    EXPECT_EQ(SizeofResource(module, version), static_cast<DWORD>(data[0] | data[1] << 8));
    // The key follows three WORDs, hence offset 6. It is UTF-16 in the raw resource, so its 15
    // characters take 30 bytes; the NUL is left out of the comparison.
    EXPECT_EQ(std::memcmp(data + 6, u"VS_VERSION_INFO", 30), 0);
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST_F(ResourceTest, VerQueryValueFindsValuesByPathWithoutRegardToCase) {
  auto block = VersionBlock(Make("program", kVersionSource).c_str());
  struct Query {
    const char* path;
    bool found;
    std::string text;
    UINT length;  // characters with the NUL
  };
  // The rows cover a path without its leading backslash, paths in other case, a value that is
  // empty (length 1, the NUL) and a block that has no value (length 0). The table 040904B0 mixes
  // the language of one table with the code page of the other and must not match either.
  const Query queries[] = {
      {"\\StringFileInfo\\040904E4\\ProductVersion", true, "5.6", 4},
      {"\\stringfileinfo\\040904e4\\PRODUCTVERSION", true, "5.6", 4},
      {"StringFileInfo\\040904E4\\CompanyName", true, "TARROW", 7},
      {"\\StringFileInfo\\040704B0\\CompanyName", true, "TARROW GmbH", 12},
      // ISO-8859-1 keeps the e-acute; the euro sign has no place in it.
      {"\\StringFileInfo\\040904E4\\Comments", true, "caf\xe9 ?", 7},
      {"\\StringFileInfo\\040904E4\\Empty", true, "", 1},
      {"\\StringFileInfo", true, "", 0},
      {"\\StringFileInfo\\040904E4\\Missing", false, "", 0},
      {"\\StringFileInfo\\040904B0\\CompanyName", false, "", 0},
      {"\\NoSuchBlock", false, "", 0},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.path);
    void* value = nullptr;
    // Starting at 99 shows that the call writes the length itself, also when the path is not found
    // and 0 is expected.
    UINT length = 99;
    ASSERT_EQ(VerQueryValue(block.get(), q.path, &value, &length), q.found ? TRUE : FALSE);
    EXPECT_EQ(length, q.length);
    // A found path must hand out a pointer to readable, NUL-terminated text even where the length
    // is 0, as for the block \StringFileInfo, since the text is read here regardless.
    if (q.found) {
      EXPECT_EQ(std::string(static_cast<const char*>(value)), q.text);
    }
  }

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValue(block.get(), "\\VarFileInfo\\Translation", &value, &length));
  // Translation is binary, so its length counts bytes, not characters: two pairs of WORDs make 8.
  ASSERT_EQ(length, 8u);
  DWORD translations[2];
  // Copied out rather than read through a DWORD pointer, so the test does not depend on how the
  // value is aligned. In the first pair 1252 is 0x04E4 and lands above 0x0409, giving 0x04E40409.
  std::memcpy(translations, value, sizeof translations);
  EXPECT_EQ(translations[0], 0x04E40409u);  // language in the low word, code page in the high
  EXPECT_EQ(translations[1], 0x04B00407u);
}

TEST_F(ResourceTest, AShortBufferGetsTheResourceCutAndNoTextsButIsNeverOverrun) {
  std::string file = Make("program", kVersionSource);
  DWORD size = GetFileVersionInfoSize(file.c_str(), nullptr);
  // Above 200, the 120-byte buffer is truly short and half the size is at least 100. The root
  // needs 92 bytes up to the end of its fixed info: 6 of header, 32 of key, 2 of padding and 52 of
  // VS_FIXEDFILEINFO. So each length below can still answer "\\".
  ASSERT_GT(size, 200u);
  // Exactly the bytes given: AddressSanitizer reports any read or write past them.
  for (DWORD length : {size - 1, size / 2, DWORD{120}}) {
    SCOPED_TRACE(length);
    auto block = std::make_unique<std::uint8_t[]>(length);
    // A short buffer is no error: the call succeeds with the resource cut to fit. Even one byte
    // less than the full size costs the texts, while the fixed info at the front stays readable.
    ASSERT_TRUE(GetFileVersionInfo(file.c_str(), 0, length, block.get()));
    void* value = nullptr;
    UINT value_length = 0;
    EXPECT_TRUE(VerQueryValue(block.get(), "\\", &value, &value_length));
    EXPECT_FALSE(VerQueryValue(block.get(), "\\StringFileInfo\\040904E4\\ProductVersion", &value,
                               &value_length));
    EXPECT_FALSE(VerQueryValue(block.get(), "\\StringFileInfo\\040704B0\\CompanyName", &value,
                               &value_length));
  }
  // Four bytes cannot hold even the three WORDs that begin the root, so here the call has to fail
  // instead of cutting.
  std::uint8_t tiny[4];
  EXPECT_FALSE(GetFileVersionInfo(file.c_str(), 0, sizeof tiny, tiny));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(ResourceTest, FilesThatCannotBeReadFailWithWindowsCodes) {
  FileBytes no_resources_tree = CompileResources(machine_.path(), kMessagesOnly);
  // Cut down further below to make the broken PE files. The address 0x1000 is given twice because
  // the tree and the file around it must agree on it.
  FileBytes version_pe =
      PeWithResources(CompileResources(machine_.path(), kVersionSource, 0x1000), true, 0x1000);
  // make is a function so that a file is written when its own case runs. The lambdas capture by
  // reference, which holds because the trees and the fixture outlive the loop.
  struct Case {
    const char* name;
    std::function<std::string()> make;
    DWORD load_error;     // LoadLibraryEx's, 0 when it succeeds
    DWORD version_error;  // GetFileVersionInfoSize's
  };
  // The two error columns differ where a program is well formed but has no resources: loading
  // reports missing resource data, while the version call reports a missing type. With resources
  // but no version, loading succeeds and the version call alone fails.
  const Case cases[] = {
      {"missing file", [&] { return machine_.File("nothing-here"); }, ERROR_FILE_NOT_FOUND,
       ERROR_FILE_NOT_FOUND},
      {"missing folder", [&] { return machine_.File("nothing-here/program"); },
       ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {"text file",
       [&] {
         return Write("notes.txt", FileBytes{'h', 'e', 'l', 'l', 'o', '\n'});
       },
       ERROR_BAD_EXE_FORMAT, ERROR_BAD_EXE_FORMAT},
      {"empty file", [&] { return Write("empty", {}); }, ERROR_BAD_EXE_FORMAT,
       ERROR_BAD_EXE_FORMAT},
      {"folder", [&] { return machine_.path(); }, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {"ELF without .rsrc",
       [&] { return Write("plain.elf", ElfWithResources(no_resources_tree, true, false)); },
       ERROR_RESOURCE_DATA_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"PE without resource directory",
       [&] { return Write("plain.exe", PeWithResources(no_resources_tree, true, 0)); },
       ERROR_RESOURCE_DATA_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"resources without version", [&] { return Make("messages", kMessagesOnly); }, 0,
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"PE cut in its headers",
       [&] { return Write("cut.exe", FileBytes(version_pe.begin(), version_pe.begin() + 0x100)); },
       ERROR_BAD_EXE_FORMAT, ERROR_BAD_EXE_FORMAT},
      {"MS-DOS program",
       [&] { return Write("dos.exe", FileBytes(version_pe.begin(), version_pe.begin() + 0x80)); },
       ERROR_BAD_EXE_FORMAT, ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.make();
    // Clears the code left by the previous case, so that it cannot pass for the load error of this
    // one.
    SetLastError(0);
    HMODULE module = LoadLibraryEx(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (c.load_error == 0) {
      EXPECT_NE(module, nullptr);
      FreeLibrary(module);
    } else {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(GetLastError(), c.load_error);
    }
    // Preset to a value other than 0 to prove that the call clears the handle even when it fails.
    DWORD handle = 7;
    EXPECT_EQ(GetFileVersionInfoSize(file.c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), c.version_error);
    EXPECT_EQ(handle, 0u);
  }
}

// Version resources whose root lies about itself, as a damaged or hostile file has them. Each
// block is exactly as large as asked for: AddressSanitizer reports a walk past it.
TEST_F(ResourceTest, AVersionRootIsReadWithinTheResourceItsFileHolds) {
  FileBytes tree = CompileResources(machine_.path(), kVersionSource);
  const char16_t kRootKey[] = u"VS_VERSION_INFO";
  // Finds the root by its UTF-16 key instead of a fixed offset, so the test does not depend on how
  // the compiler lays out the directories before it. The 30 bytes are the 15 characters without
  // the NUL.
  auto key = std::search(tree.begin(), tree.end(), reinterpret_cast<const std::uint8_t*>(kRootKey),
                         reinterpret_cast<const std::uint8_t*>(kRootKey) + 30);
  ASSERT_NE(key, tree.end());
  // The key comes after wLength, wValueLength and wType, so the node begins 6 bytes before it. The
  // offsets in the cases count from here.
  const std::size_t root = static_cast<std::size_t>(key - tree.begin()) - 6;
  // The root's true length as compiled, read low byte first. One case writes this plus one, the
  // smallest lie that reaches past the resource.
  const std::size_t held = tree[root] | tree[root + 1] << 8;

  struct Case {
    const char* name;
    std::size_t field;  // the root's WORD at this offset: 0 wLength, 2 wValueLength, 4 wType
    std::uint16_t value;
    DWORD error;          // GetFileVersionInfoSize's; 0 when the block is read
    bool fixed;           // "\\" hands out a whole VS_FIXEDFILEINFO, else nothing
    std::string version;  // ProductVersion when the children still read as they were
  };
  // With wLength 16, the 6 bytes of header leave 10 for the key, which is just "VS_VE". An empty
  // version in a row means that the texts are not checked, not that they must be missing.
  const Case cases[] = {
      // Cut to the bytes the resource holds, the root must be cut alike; its texts stay readable.
      {"root longer than its resource", 0, 0xFFFF, 0, true, "5.6"},
      {"root longer by one", 0, static_cast<std::uint16_t>(held + 1), 0, true, "5.6"},
      // The key "VS_VERSION_INFO" has no NUL within 16 bytes: the root is no node at all.
      {"root key without its NUL", 0, 16, ERROR_INVALID_DATA, false, ""},
      // The root's value is the fixed info whatever its type: never a text of a few bytes.
      {"root typed as text", 4, 1, 0, true, ""},
      {"root typed as text without value", 2, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so that the damage of one does not carry over into the next.
    FileBytes damaged = tree;
    Put(damaged, root + c.field, c.value, 2);
    // The case that clears wValueLength needs a second change, wType 1, to become a text without
    // value; a row has room for one field.
    if (c.field == 2) Put(damaged, root + 4, 1, 2);
    std::string file = Write("damaged", ElfWithResources(damaged, true));
    SetLastError(0);
    DWORD size = GetFileVersionInfoSize(file.c_str(), nullptr);
    if (c.error != 0) {
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(GetLastError(), c.error);
      // There is no size to go by after the failure, so a fixed 512 bytes is used. That is ample
      // for a root, so the refusal comes from the damage and not from a short buffer.
      auto block = std::make_unique<std::uint8_t[]>(512);
      EXPECT_FALSE(GetFileVersionInfo(file.c_str(), 0, 512, block.get()));
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_GT(size, 0u) << GetLastError();
    auto block = std::make_unique<std::uint8_t[]>(size);
    ASSERT_TRUE(GetFileVersionInfo(file.c_str(), 0, size, block.get()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_EQ(VerQueryValue(block.get(), "\\", &value, &length), c.fixed ? TRUE : FALSE);
    if (c.fixed) {
      ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
      EXPECT_EQ(static_cast<const VS_FIXEDFILEINFO*>(value)->dwSignature, VS_FFI_SIGNATURE);
    }
    if (!c.version.empty()) {
      EXPECT_EQ(StringValue(block.get(), "\\StringFileInfo\\040904E4\\ProductVersion"), c.version);
    }
    (void)VersionStrings(block.get());
  }
}

// Loading without a data flag is refused. After the first FreeLibrary the handle is stale, and
// both a second free and a lookup must answer with ERROR_INVALID_HANDLE.
TEST_F(ResourceTest, ModulesAreOnlyLoadedAsDataAndFreedOnce) {
  std::string file = Make("program", kVersionSource);
  EXPECT_EQ(LoadLibraryEx(file.c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HMODULE module = LoadLibraryEx(file.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FindResource(module, MAKEINTRESOURCE(1), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ResourceTest, FindResourceTakesNumbersNamesAndLanguagesAsWindowsDoes) {
  // Null and the handle of GetModuleHandle(nullptr) both mean the running program. Lookups through
  // either must give the same HRSRC, also when the name differs in case.
  HMODULE program = GetModuleHandle(nullptr);
  HRSRC named = FindResource(nullptr, "EVENTS", RT_MESSAGETABLE);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(FindResource(program, "events", RT_MESSAGETABLE), named);
  EXPECT_EQ(FindResource(nullptr, "#1", RT_VERSION),
            FindResource(nullptr, MAKEINTRESOURCE(1), RT_VERSION));
  // Needed beside the comparison above, which would also hold if both lookups failed and returned
  // null.
  EXPECT_NE(FindResource(nullptr, "#1", RT_VERSION), nullptr);

  struct Miss {
    LPCSTR name;
    LPCSTR type;
    DWORD error;
  };
  // The lookup goes by type, then name, then language, and the error tells which step failed: name
  // 1 exists as a version, but under RT_STRING the type itself is missing.
  const Miss misses[] = {
      {MAKEINTRESOURCE(99), RT_VERSION, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"OTHER", RT_MESSAGETABLE, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"#2", RT_VERSION, ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCE(1), RT_STRING, ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  for (const auto& m : misses) {
    EXPECT_EQ(FindResource(nullptr, m.name, m.type), nullptr);
    EXPECT_EQ(GetLastError(), m.error);
  }
  // FindResourceEx takes the type before the name, the reverse of FindResource. Table 1 exists, so
  // language 1036 is what fails here.
  EXPECT_EQ(FindResourceEx(nullptr, RT_MESSAGETABLE, MAKEINTRESOURCE(1), 1036), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);

  // Without a language: language-neutral, else US English, else the first there is.
  struct Choice {
    const char* languages;  // LANGUAGE statements before each table
    WORD chosen;
  };
  // A language id is the sublanguage shifted left by 10 plus the primary language: 9,1 is 1024 + 9
  // = 1033 and 7,1 is 1031. In the last row 12,1 (1036) comes first in the source, yet 1031 is
  // chosen: "first" means the lowest id, not the source order.
  const Choice choices[] = {
      {"LANGUAGE 7,1|LANGUAGE 9,1", 1033},
      {"LANGUAGE 7,1|LANGUAGE 0,0|LANGUAGE 9,1", 0},
      {"LANGUAGE 12,1|LANGUAGE 7,1", 1031},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.languages);
    std::string source, languages = c.languages;
    // Emits one table per LANGUAGE part. For "LANGUAGE 7,1|LANGUAGE 9,1" the bar is at 12, so the
    // next part starts at 13; there find gives npos, substr takes the rest, and setting at to npos
    // ends the loop.
    for (std::size_t at = 0; at != std::string::npos;) {
      std::size_t bar = languages.find('|', at);
      source += languages.substr(at, bar - at) + "\nMESSAGETABLE BEGIN 1, \"x\" END\n";
      at = bar == std::string::npos ? bar : bar + 1;
    }
    HMODULE module =
        LoadLibraryEx(Make("languages", source).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    HRSRC found = FindResource(module, MAKEINTRESOURCE(1), RT_MESSAGETABLE);
    EXPECT_NE(found, nullptr);
    // Asking for the expected language outright must give the same handle as the open lookup. The
    // check for null before it keeps two failures from counting as a match.
    EXPECT_EQ(found, FindResourceEx(module, RT_MESSAGETABLE, MAKEINTRESOURCE(1), c.chosen));
    FreeLibrary(module);
  }
}

TEST_F(ResourceTest, TheRunningProgramIsANullOrEmptyNameAndCarriesItsBuildsVersion) {
  // The cast gives both list elements the type const char*, without which the loop's list could
  // not be deduced.
  for (const char* self : {static_cast<const char*>(nullptr), ""}) {
    auto block = VersionBlock(self);
    EXPECT_EQ(StringValue(block.get(), "\\StringFileInfo\\040904E4\\FileDescription"),
              "Resource tests of the win32 layer");
    EXPECT_EQ(StringValue(block.get(), "\\StringFileInfo\\040904E4\\CompanyName"), "TARROW");
    EXPECT_EQ(StringValue(block.get(), "\\StringFileInfo\\040904E4\\InternalName"),
              "win32_resource_test");
  }
  // An empty name loads the running program as data too, and its handle is freed like that of a
  // file.
  HMODULE own = LoadLibraryEx("", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(FindResource(own, "EVENTS", RT_MESSAGETABLE), nullptr);
  FreeLibrary(own);
}

// ---- FormatMessage ----

std::string Format(const char* message, DWORD flags, const std::vector<const char*>& arguments) {
  // From its declaration on, Format names this function and hides the struct of the same name,
  // which then has to be written as struct Format.
  char buffer[512];
  // The argument array carries no count, so a message must not ask for an insert beyond the end of
  // arguments.
  DWORD length = FormatMessage(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | flags,
                               message, 0, 0, buffer, sizeof buffer, arguments.data());
  // A length of 0 counts as failure, so a message that expands to nothing would show up here as an
  // error text.
  return length ? std::string(buffer, length) : "<error " + std::to_string(GetLastError()) + ">";
}

TEST(FormatMessageTest, InsertsAndEscapesBecomeText) {
  // Ten arguments, so that %10 has something to insert and can be told apart from %1 followed by a
  // 0.
  const std::vector<const char*> args = {"one", "two", "three", "4", "5",
                                         "6",   "7",   "8",     "9", "ten"};
  struct Case {
    const char* message;
    DWORD flags;
    std::string expected;
  };
  // The low byte of the flags is the line width. With 10, "aaa bbb ccc" would take 11 characters,
  // so the line breaks before ccc; the 14 letters e have no blank to break at and are split into
  // 10 and 4.
  const Case cases[] = {
      {"%1, %2 and %3", 0, "one, two and three"},
      {"%3%2%1", 0, "threetwoone"},
      {"%10 but %1%00", 0, "ten but one"},  // two digits at most; %0 ends it
      {"a%nb", 0, "a\r\nb"},
      {"100%% sure", 0, "100% sure"},
      {"cut here%0 never seen\r\n", 0, "cut here"},
      {"Dot%. Bang%! Blank% |", 0, "Dot. Bang! Blank |"},
      {"tab%tcr%r", 0, "tab\tcr\r"},
      {"%1!s!|%2!5s!|%3!-7s!|%1!.2s!", 0, "one|  two|three  |on"},
      {"%4!d! and %4!lu!", 0, "4 and 4"},  // text arguments: other conversions insert the text
      {"line\r\nbreak", 0, "line\r\nbreak"},
      {"%1 %n %%", FORMAT_MESSAGE_IGNORE_INSERTS, "%1 %n %%"},
      // With a width, the text's own line breaks are blanks and only %n breaks a line.
      {"First\r\nsecond%nthird\r\n", FORMAT_MESSAGE_MAX_WIDTH_MASK, "First second\r\nthird "},
      {"aaa bbb ccc ddd%neeeeeeeeeeeeee", 10, "aaa bbb\r\nccc ddd\r\neeeeeeeeee\r\neeee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Format(c.message, c.flags, args), c.expected);
  }
}

TEST(FormatMessageTest, BadRequestsAndShortBuffersFail) {
  const char* args[] = {"value"};
  char buffer[16];
  // Three bad requests: an insert without arguments, flags that name no source for the message,
  // and a format after %1 that lacks its closing exclamation mark.
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING, "%1", 0, 0, buffer, sizeof buffer, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatMessage(0, "text", 0, 0, buffer, sizeof buffer, args), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING, "%1!-5s", 0, 0, buffer, sizeof buffer, args),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // "value!" is 6 characters: the NUL needs a seventh.
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING, "%1%!", 0, 0, buffer, 6, args), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING, "%1%!", 0, 0, buffer, 7, args), 6u);
  EXPECT_STREQ(buffer, "value!");

  char* allocated = nullptr;
  // With ALLOCATE_BUFFER the buffer parameter is really the address of a pointer, hence the cast,
  // and the size of 0 sets no minimum. The caller owns the memory and releases it with LocalFree,
  // which returns null on success.
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, "%1%!", 0, 0,
                          reinterpret_cast<LPSTR>(&allocated), 0, args),
            6u);
  ASSERT_NE(allocated, nullptr);
  EXPECT_STREQ(allocated, "value!");
  EXPECT_EQ(LocalFree(allocated), nullptr);
}

// Fetches a message with "Orva" as %1 and "80" as %2. Failures come back as text holding the
// decimal error code, so the tables of expected results can list them beside the messages.
std::string FromModule(const void* module, DWORD flags, DWORD id, DWORD language) {
  const char* args[] = {"Orva", "80"};
  char buffer[256];
  DWORD length = FormatMessage(flags | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id, language, buffer,
                               sizeof buffer, args);
  return length ? std::string(buffer, length) : "<error " + std::to_string(GetLastError()) + ">";
}

TEST(FormatMessageTest, MessagesComeFromTheModulesTableInTheLanguageAsked) {
  const std::string english = "Service Orva started on port 80.\r\n";
  struct Case {
    DWORD id;
    DWORD language;
    std::string expected;
  };
  // Error 317 means that the message id was not found in the table, 1815 that the table does not
  // exist in that language. Asking for 1031 does not fall back to English: message 100 fails there
  // although the English table has it.
  const Case cases[] = {
      {1, 0, english},
      {1, 1033, english},
      {1, 1031, "Dienst Orva auf Port 80 gestartet.\r\n"},
      {2, 0, "First line\r\nsecond line\r\n"},
      {100, 0, "Only in English.\r\n"},
      {100, 1031, "<error 317>"},  // the German table lacks it
      {3, 0, "<error 317>"},
      {1, 1036, "<error 1815>"},
  };
  HMODULE own = LoadLibraryEx(nullptr, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(own, nullptr);
  // Three ways to name the running program: null, its module handle, and a handle from loading it
  // as data. The casts give the list one element type.
  for (const void* module :
       {static_cast<const void*>(nullptr), static_cast<const void*>(GetModuleHandle(nullptr)),
        static_cast<const void*>(own)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "module " << module << ", message " << c.id << ", language " << c.language);
      EXPECT_EQ(FromModule(module, FORMAT_MESSAGE_FROM_HMODULE, c.id, c.language), c.expected);
    }
  }
  FreeLibrary(own);
}

TEST(FormatMessageTest, SystemTextsEndWithALineBreakAndAnswerWhatTheModuleLacks) {
  struct Case {
    DWORD flags;
    DWORD id;
    std::string expected;
  };
  // With both sources set the module is searched first: message 1 comes from its table, while 5 is
  // missing there and falls through to the system texts. Without the system flag the same 5 is
  // error 317. With the width mask the closing line break turns into a blank.
  const Case cases[] = {
      {FORMAT_MESSAGE_FROM_SYSTEM, 2, "The file could not be found.\r\n"},
      {FORMAT_MESSAGE_FROM_SYSTEM, 0x7FFF0000, "<error 317>"},
      {FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, 5, "Access was denied.\r\n"},
      {FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, 1,
       "Service Orva started on port 80.\r\n"},
      {FORMAT_MESSAGE_FROM_HMODULE, 5, "<error 317>"},
      {FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, 2,
       "The file could not be found. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << ", message " << c.id);
    EXPECT_EQ(FromModule(nullptr, c.flags, c.id, 0), c.expected);
  }
}

TEST_F(ResourceTest, UnicodeTablesAreConvertedAndModulesWithoutATableSaySo) {
  HMODULE unicode = LoadLibraryEx(
      Make("unicode", "MESSAGETABLE UNICODE BEGIN 1, \"caf\\u00e9 \\u20ac %1%n\" END\n",
           kFormats[3])
          .c_str(),
      nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(unicode, nullptr);
  EXPECT_EQ(FromModule(unicode, FORMAT_MESSAGE_FROM_HMODULE, 1, 0), "caf\xe9 ? Orva\r\n");
  FreeLibrary(unicode);

  HMODULE version_only =
      LoadLibraryEx(Make("version", kVersionSource).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(version_only, nullptr);
  // Error 1813 says that the module has no message table at all, as opposed to 317 for a table
  // without the message.
  EXPECT_EQ(FromModule(version_only, FORMAT_MESSAGE_FROM_HMODULE, 1, 0), "<error 1813>");
  FreeLibrary(version_only);
}

}  // namespace
}  // namespace orva::win32
