/*
 * Exercises the typed getters and putters of TTarrRegistry and checks both what they return and
 * what they leave stored. Store and Stored use the raw registry calls instead of the class, so a
 * mistake in it can't hide by reading back its own error. The rule behind most tests is that a
 * getter finding no value, or one of the wrong type, returns the caller's default and stores it
 * while WriteDefaults is on. For string lists the caller's vector carries the default in and the
 * result out.
 */
#include "config/tarr_registry.h"

#include <gtest/gtest.h>

#include <functional>

#include "rtl/exceptions.h"
#include "support/machine_folder.h"

namespace orva::config {
namespace {

using namespace win32;

class TTarrRegistryTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    registry_.SetRootKey(HKEY_LOCAL_MACHINE);
    registry_.KeyPath = "\\Software\\TARROW\\Test";
  }

  // The raw type and bytes stored under the test key, or type REG_NONE with "missing".
  std::pair<DWORD, std::string> Stored(const char* name,
                                       const char* key = "Software\\TARROW\\Test") {
    HKEY handle;
    // Opens without creating, so looking for a value doesn't change the registry.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) {
      return {REG_NONE, "missing key"};
    }
    DWORD type = 0, size = 0;
    std::pair<DWORD, std::string> result{REG_NONE, "missing"};
    // The first call has no buffer and learns only type and size; the second fills a string of
    // that size. Terminating NULs stay in the data, so expected values have to spell them out.
    if (RegQueryValueEx(handle, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::string data(size, '\0');
      RegQueryValueEx(handle, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(data.data()), &size);
      result = {type, data};
    }
    RegCloseKey(handle);
    return result;
  }

  // Returns void because ASSERT_EQ needs it. A failure leaves only this helper, and the calling
  // test runs on.
  void Store(const char* name, DWORD type, const std::string& data) {
    HKEY handle;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\TARROW\\Test", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(handle, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }

  TTarrRegistry registry_;
};

TEST_F(TTarrRegistryTest, AMissingValueYieldsTheDefaultAndStoresIt) {
  EXPECT_TRUE(registry_.WriteDefaults);
  EXPECT_EQ(registry_.GetInteger("Port", 80), 80);
  // Integers are stored as four bytes, lowest first: 80 is 0x50 followed by three zeros.
  EXPECT_EQ(Stored("Port"),
            (std::pair<DWORD, std::string>{REG_DWORD, std::string("\x50\0\0\0", 4)}));
  EXPECT_EQ(registry_.GetString("Header", "Orvandel"), "Orvandel");
  EXPECT_EQ(Stored("Header"),
            (std::pair<DWORD, std::string>{REG_SZ, std::string("Orvandel\0", 9)}));
  EXPECT_FALSE(registry_.GetBool("Flag", false));
  EXPECT_EQ(Stored("Flag"), (std::pair<DWORD, std::string>{REG_DWORD, std::string(4, '\0')}));
  EXPECT_EQ(registry_.CurrentKey(), nullptr);  // no key stays open

  registry_.WriteDefaults = false;
  EXPECT_EQ(registry_.GetInteger("Other", 5), 5);
  EXPECT_EQ(Stored("Other").second, "missing");
}

// Nothing is converted: the text "8080" doesn't become a port, GetInteger returns 80 and stores
// that. REG_EXPAND_SZ counts as a wrong type for GetString even though it holds text.
TEST_F(TTarrRegistryTest, AWrongTypeIsReplacedByTheDefaultOfTheRightType) {
  struct Case {
    const char* name;
    DWORD stored_type;
    std::string stored;
    std::function<void(TTarrRegistry&)> read;
    DWORD expected_type;
    std::string expected;
  } cases[] = {
      {"Expand", REG_EXPAND_SZ, std::string("x\0", 2),
       [](TTarrRegistry& r) { EXPECT_EQ(r.GetString("Expand", "d"), "d"); }, REG_SZ,
       std::string("d\0", 2)},
      {"Text", REG_SZ, std::string("8080\0", 5),
       [](TTarrRegistry& r) { EXPECT_EQ(r.GetInteger("Text", 80), 80); }, REG_DWORD,
       std::string("\x50\0\0\0", 4)},
      {"Binary", REG_BINARY, std::string("\1", 1),
       [](TTarrRegistry& r) { EXPECT_TRUE(r.GetBool("Binary", true)); }, REG_DWORD,
       std::string("\1\0\0\0", 4)},
  };
  for (const auto& c : cases) {
    Store(c.name, c.stored_type, c.stored);
    c.read(registry_);
    EXPECT_EQ(Stored(c.name), (std::pair<DWORD, std::string>{c.expected_type, c.expected}))
        << c.name;
  }
}

// Each getter is given the opposite of the expected answer as its default, so falling back to the
// default would fail the test.
TEST_F(TTarrRegistryTest, BooleansReadAnyNonZeroAsTrueAndStoreZeroOrOne) {
  Store("Zero", REG_DWORD, std::string(4, '\0'));
  Store("Two", REG_DWORD, std::string("\2\0\0\0", 4));
  EXPECT_FALSE(registry_.GetBool("Zero", true));
  EXPECT_TRUE(registry_.GetBool("Two", false));
  registry_.PutBool("Put", true);
  EXPECT_EQ(Stored("Put").second, std::string("\1\0\0\0", 4));
}

TEST_F(TTarrRegistryTest, LeadingBackslashMattersOnlyWhileAKeyIsOpen) {
  // No key is open at this point, so the path without a backslash is taken from the root key. The
  // write also ensures that the keys exist which the later OpenKey calls, made without leave to
  // create, depend on.
  registry_.KeyPath = "Software\\TARROW\\Test";
  registry_.PutInteger("Relative", 1);
  EXPECT_EQ(Stored("Relative").first, REG_DWORD);

  // With a key open, a relative path is taken below it and an absolute one from the root.
  ASSERT_TRUE(registry_.OpenKey("\\Software", false));
  registry_.KeyPath = "Below";
  ASSERT_TRUE(registry_.OpenKey(registry_.KeyPath, true));
  EXPECT_EQ(registry_.CurrentPath(), "Software\\Below");
  ASSERT_TRUE(registry_.OpenKey("\\Software", false));
  EXPECT_TRUE(registry_.OpenKey("\\Software\\TARROW\\Test", false));
  EXPECT_EQ(registry_.CurrentPath(), "Software\\TARROW\\Test");
}

TEST_F(TTarrRegistryTest, StringListsDropEmptyEntriesAndStopAtTheFirstEmptyString) {
  // An empty string ends a REG_MULTI_SZ list, so writing the middle entry would cut off "c". What
  // remains is two letters, a NUL after each and the closing NUL: 5 bytes.
  std::vector<std::string> list{"a", "", "c"};
  registry_.PutStrings("List", &list);
  EXPECT_EQ(Stored("List"),
            (std::pair<DWORD, std::string>{REG_MULTI_SZ, std::string("a\0c\0\0", 5)}));
  std::vector<std::string> read{"default"};
  registry_.GetStrings("List", &read);
  EXPECT_EQ(read, (std::vector<std::string>{"a", "c"}));

  // Fifteen bytes: "first" with its NUL (6), an empty string (1), "second" with its NUL (7) and
  // the closing NUL (1).
  Store("Gap", REG_MULTI_SZ, std::string("first\0\0second\0\0", 15));
  registry_.GetStrings("Gap", &read);
  EXPECT_EQ(read, std::vector<std::string>{"first"});

  // The vector still holds "first" here, so an empty result shows that a value of size 0 clears it
  // and isn't treated as missing.
  Store("Nothing", REG_MULTI_SZ, "");
  registry_.GetStrings("Nothing", &read);
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(Stored("Nothing").second, "");  // size 0 writes nothing back

  // With no entries only the closing NUL is written, so the value has one byte, unlike the zero
  // bytes above.
  std::vector<std::string> empty;
  registry_.PutStrings("Empty", &empty);
  EXPECT_EQ(Stored("Empty").second, std::string("\0", 1));
}

TEST_F(TTarrRegistryTest, AStringListOfAnotherTypeIsReplacedByTheDefault) {
  Store("List", REG_SZ, std::string("x\0", 2));
  std::vector<std::string> list{"d1", "d2"};
  registry_.GetStrings("List", &list);
  EXPECT_EQ(list, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(Stored("List"),
            (std::pair<DWORD, std::string>{REG_MULTI_SZ, std::string("d1\0d2\0\0", 7)}));
}

TEST_F(TTarrRegistryTest, AMissingListIsAnAssertionFailureNamingTheSource) {
  for (bool put : {false, true}) {
    try {
      put ? registry_.PutStrings("List", nullptr) : registry_.GetStrings("List", nullptr);
      ADD_FAILURE() << "no assertion";
    } catch (const rtl::EAssertionFailed& e) {
      // rfind from position 0 matches only at the start of the message. The line number after the
      // prefix is left open, so edits to the source don't break the test.
      EXPECT_EQ(e.Message().rfind("Assertion failure (TarrRegistry, line ", 0), 0u) << e.Message();
    }
  }
}

}  // namespace
}  // namespace orva::config
