/*
 * Exercises TRegistry on a machine folder of the test's own: how keys are resolved, which errors
 * reads and writes raise, and how trees are deleted. Store puts raw bytes in place through the
 * win32 calls, so that TRegistry meets data it would not write itself, and ErrorOf turns a raised
 * ERegistryException into its message for comparison.
 */
#include "rtl/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "rtl/exceptions.h"
#include "support/machine_folder.h"
#include "win32/machine.h"

namespace orva::rtl {
namespace {

using namespace win32;

class TRegistryTest : public testing::MachineTest {
 protected:
  // Stores raw bytes of any type, as another program might have.
  void Store(const char* key, const char* name, DWORD type, const std::string& data) {
    HKEY handle;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &handle, nullptr),
              ERROR_SUCCESS);
    // The data goes in with exactly its own length and no zero is added, so callers that want a
    // terminated string include the zero themselves.
    ASSERT_EQ(RegSetValueEx(handle, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }

  // Gives "no error" when the call returns normally, so a read that wrongly succeeds shows up as a
  // plain mismatch. Exceptions of other types pass through to the test.
  template <typename Read>
  std::string ErrorOf(Read read) {
    try {
      read();
    } catch (const ERegistryException& e) {
      return e.Message();
    }
    return "no error";
  }
};

TEST_F(TRegistryTest, StartsOnTheCurrentUserWithFullAccess) {
  TRegistry registry;
  EXPECT_EQ(registry.RootKey(), HKEY_CURRENT_USER);
  EXPECT_EQ(registry.Access(), KEY_ALL_ACCESS);
  EXPECT_TRUE(registry.LazyWrite());
  EXPECT_EQ(registry.CurrentKey(), nullptr);
}

TEST_F(TRegistryTest, RelativeKeysOpenBelowTheCurrentKeyAndAbsoluteOnesFromTheRoot) {
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenKey("Software", true));
  EXPECT_EQ(registry.CurrentPath(), "Software");
  ASSERT_TRUE(registry.OpenKey("TARROW", true));
  EXPECT_EQ(registry.CurrentPath(), "Software\\TARROW");
  // The leading backslash starts again at the root key; without it the search would go below
  // Software\TARROW. CurrentPath then shows the path without that backslash.
  ASSERT_TRUE(registry.OpenKey("\\Software", false));
  EXPECT_EQ(registry.CurrentPath(), "Software");
  EXPECT_TRUE(registry.KeyExists("TARROW"));
  EXPECT_TRUE(registry.KeyExists("\\Software\\TARROW"));
  EXPECT_FALSE(registry.KeyExists("\\TARROW"));
  EXPECT_FALSE(registry.OpenKey("Missing", false));
  EXPECT_EQ(registry.CurrentPath(), "Software");  // a failed open changes nothing
}

TEST_F(TRegistryTest, PlainReadsRaiseTheRegistryErrorsNamingTheValue) {
  // The sizes choose the error. "20" with its zero takes 3 bytes and fits into a 4-byte integer,
  // so the type is what fails; "60000" takes 6 bytes, does not fit, and the read itself fails.
  Store("Software\\T", "Two", REG_SZ, std::string("20\0", 3));
  Store("Software\\T", "Five", REG_SZ, std::string("60000\0", 6));
  // The lowest byte comes first: 2a 00 00 00 is 42.
  Store("Software\\T", "Number", REG_DWORD, std::string("\x2a\0\0\0", 4));
  Store("Software\\T", "Expand", REG_EXPAND_SZ, std::string("%TEMP%\0", 7));
  Store("Software\\T", "Empty", REG_DWORD, "");
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenKey("Software\\T", false));

  EXPECT_EQ(ErrorOf([&] { registry.ReadInteger("Two"); }), "Invalid data type for 'Two'");
  EXPECT_EQ(ErrorOf([&] { registry.ReadInteger("Five"); }), "Failed to get data for 'Five'");
  EXPECT_EQ(ErrorOf([&] { registry.ReadInteger("Missing"); }), "Failed to get data for 'Missing'");
  EXPECT_EQ(ErrorOf([&] { registry.ReadString("Number"); }), "Invalid data type for 'Number'");
  EXPECT_EQ(registry.ReadInteger("Number"), 42);
  EXPECT_TRUE(registry.ReadBool("Number"));
  EXPECT_EQ(registry.ReadString("Expand"), "%TEMP%");
  EXPECT_EQ(registry.ReadString("Empty"), "");  // size 0 reads as empty, whatever its type
  EXPECT_EQ(registry.GetDataType("Expand"), TRegDataType::rdExpandString);
  EXPECT_EQ(registry.GetDataSize("Missing"), -1);
}

TEST_F(TRegistryTest, WritesStoreWindowsBytesAndRaiseWhenTheHiveRefuses) {
  TRegistry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(registry.OpenKey("Software\\W", true));
  registry.WriteString("S", "abc");
  registry.WriteBool("B", true);
  registry.WriteInteger("I", -2);
  // Three characters and the terminating zero make 4 bytes.
  EXPECT_EQ(registry.GetDataSize("S"), 4);
  EXPECT_EQ(registry.ReadInteger("B"), 1);
  EXPECT_EQ(registry.ReadInteger("I"), -2);
  registry.CloseKey();

  // With the hive file read-only, opening the existing key and reading still work. The refusal
  // comes only at the write, and the old value "abc" has to survive it.
  ASSERT_EQ(chmod(machine_.File("registry.db").c_str(), 0444), 0);
  SetMachineFolder(machine_.path());
  ASSERT_TRUE(registry.OpenKey("Software\\W", false));
  EXPECT_EQ(ErrorOf([&] { registry.WriteString("S", "x"); }), "Failed to set data for 'S'");
  EXPECT_EQ(registry.ReadString("S"), "abc");
}

TEST_F(TRegistryTest, DeleteKeyRemovesTheWholeTree) {
  TRegistry registry;
  ASSERT_TRUE(registry.OpenKey("Tree\\A\\B\\C", true));
  // The current key is now Tree\A\B\C, so the backslash is needed to put D beside B and not below
  // C.
  ASSERT_TRUE(registry.OpenKey("\\Tree\\A\\D", true));
  registry.WriteString("v", "x");
  ASSERT_TRUE(registry.OpenKey("\\Tree", false));
  EXPECT_EQ(registry.GetKeyNames(), std::vector<std::string>{"A"});
  // The name is relative to the current key Tree. A still holds B\C and D with a value, and one
  // call has to remove them all.
  EXPECT_TRUE(registry.DeleteKey("A"));
  EXPECT_FALSE(registry.KeyExists("A"));
  EXPECT_FALSE(registry.HasSubKeys());
  // Deleting a key that is already gone returns false and raises nothing.
  EXPECT_FALSE(registry.DeleteKey("A"));
}

}  // namespace
}  // namespace orva::rtl
