/*
 * Checks the registry calls against a hive kept in registry.db in the machine folder. Small
 * helpers create keys, set values and read them back, and KeyHandle objects hold the open keys.
 * The first tests cover paths, values, enumeration, deletion and access rights within one process.
 * The later ones reopen the hive, make it read-only, group changes in a transaction, and let other
 * threads and processes change it, so that anything remembered between calls has to prove itself
 * current.
 */
#include "win32/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_folder.h"
#include "win32/machine.h"
#include "win32/sqlite_store.h"

namespace orva::win32 {
namespace {

using orva::testing::MachineTest;

using Key = KeyHandle;

// Opens the key if it exists and makes it otherwise, so tests use it for both. The root may be a
// predefined key or an open handle, in which case the path is relative to it.
LONG Create(HKEY root, const char* path, Key& key, REGSAM sam = KEY_ALL_ACCESS,
            DWORD* disposition = nullptr) {
  return RegCreateKeyEx(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, key.Out(),
                        disposition);
}

// The size passed counts the NUL, so "80" is stored as three bytes. A type other than REG_SZ
// changes only the label, not the bytes written.
LONG SetString(HKEY key, const char* name, const std::string& text, DWORD type = REG_SZ) {
  return RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}

// Stores the four bytes as they lie in memory: 8080 is 0x1F90, which reads back as 90 1F 00 00 on
// a little-endian machine.
LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
}

// Asks twice: first with no buffer, to learn the type and the size, then with a string of just
// that size. The result holds the stored bytes unchanged, so text comes back with its NUL and a
// comparison must include it.
std::string QueryRaw(HKEY key, const char* name, DWORD* type = nullptr) {
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(key, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
  std::string data(size, '\0');
  EXPECT_EQ(
      RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(data.data()), &size),
      ERROR_SUCCESS);
  return data;
}

class RegistryTest : public MachineTest {};

TEST_F(RegistryTest, CreateMakesEveryMissingKeyAndReportsTheDisposition) {
  Key key;
  DWORD disposition = 0;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\TARROW\\Orva", key, KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

  // Another letter case and one trailing backslash still name the same key, so the second call
  // opens what the first one made.
  Key again;
  ASSERT_EQ(
      Create(HKEY_LOCAL_MACHINE, "software\\tarrow\\ORVA\\", again, KEY_ALL_ACCESS, &disposition),
      ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  // Only the full path was created above, so finding this middle key shows that the missing
  // parents were made on the way. The lookup under HKEY_CURRENT_USER shows that the two roots do
  // not share their keys.
  Key middle;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\TARROW", 0, KEY_READ, middle.Out()),
            ERROR_SUCCESS);
  Key other_root;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\TARROW", 0, KEY_READ, other_root.Out()),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MalformedPathsAndHandlesAreRefused) {
  Key key;
  // One trailing backslash is accepted, but a leading one or two in a row would leave an empty key
  // name in the path, and that is refused.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, key.Out()),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "a\\\\b", key), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, "", 0, KEY_READ, key.Out()), ERROR_INVALID_HANDLE);
  EXPECT_EQ(
      RegOpenKeyEx(reinterpret_cast<HKEY>(std::uintptr_t{0x4242}), "", 0, KEY_READ, key.Out()),
      ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(std::uintptr_t{0x4242})), ERROR_INVALID_HANDLE);
  // A single key name of 256 characters is too long, and this is reported as a bad parameter
  // rather than a bad path.
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, std::string(256, 'k').c_str(), key),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ValuesKeepTheirBytesTypeAndFirstSpelling) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Test", key), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key.get(), "DeckHeader", "Orvandel"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.get(), "Port", 8080), ERROR_SUCCESS);
  // A value may have no data at all: a null pointer goes with size 0, and the query below finds
  // the value with an empty result.
  ASSERT_EQ(RegSetValueEx(key.get(), "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);

  DWORD type = 0;
  EXPECT_EQ(QueryRaw(key.get(), "deckheader", &type), std::string("Orvandel\0", 9));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(QueryRaw(key.get(), "PORT", &type), std::string("\x90\x1f\0\0", 4));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(QueryRaw(key.get(), "Empty", &type), "");

  // Setting under another spelling replaces data and type but keeps the name as first written.
  ASSERT_EQ(SetString(key.get(), "PORT", "80"), ERROR_SUCCESS);
  EXPECT_EQ(QueryRaw(key.get(), "Port", &type), std::string("80\0", 3));
  EXPECT_EQ(type, REG_SZ);
  char name[32];
  DWORD name_size = sizeof name;
  // Values are numbered in order of creation, so index 1 is the second one set. Writing it again
  // as "PORT" has neither moved it nor renamed it.
  ASSERT_EQ(RegEnumValue(key.get(), 1, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "Port");
}

TEST_F(RegistryTest, QueryReportsTheSizeWhenTheBufferIsShort) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Test", key), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key.get(), "ServerTimeOut", "60000"), ERROR_SUCCESS);
  // "60000" and its NUL take 6 bytes, two more than this buffer has. The call must still report
  // the size needed and the type, so that a caller can try again with enough room.
  std::int32_t buffer = 0;
  DWORD size = sizeof buffer;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueEx(key.get(), "ServerTimeOut", nullptr, &type,
                            reinterpret_cast<LPBYTE>(&buffer), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(RegQueryValueEx(key.get(), "Missing", nullptr, &type, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(key.get(), "Missing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationListsSubkeysByNameAndValuesInOrderOfCreation) {
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, "Enum", key), ERROR_SUCCESS);
  // The names are given out of alphabetical order, and each serves as both a subkey and a value,
  // so the two orders of listing can be told apart on the same key.
  for (const char* name : {"zeta", "Alpha", "mid"}) {
    Key sub;
    ASSERT_EQ(Create(key.get(), name, sub), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.get(), name, 1), ERROR_SUCCESS);
  }
  std::vector<std::string> keys, values;
  char name[16];
  for (DWORD i = 0;; ++i) {
    // Has to be set again on each pass: the call takes the room in the buffer from it and puts the
    // length of the name, without the NUL, in its place.
    DWORD size = sizeof name;
    LONG rc = RegEnumKeyEx(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    keys.emplace_back(name, size);
  }
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    LONG rc = RegEnumValue(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    values.emplace_back(name, size);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "mid", "zeta"}));
  EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Alpha", "mid"}));

  // "Alpha" needs 5 characters and a NUL, so room for 3 gives an error instead of a shortened
  // name.
  DWORD short_size = 3;
  EXPECT_EQ(RegEnumKeyEx(key.get(), 0, name, &short_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);

  // The longest names are counted without the NUL, so "Alpha" gives 5 for keys and for values
  // alike. The longest data is 4 bytes, the size of a DWORD.
  DWORD subkeys = 0, longest_key = 0, count = 0, longest_name = 0, longest_data = 0;
  ASSERT_EQ(RegQueryInfoKey(key.get(), nullptr, nullptr, nullptr, &subkeys, &longest_key, nullptr,
                            &count, &longest_name, &longest_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(longest_key, 5u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(longest_name, 5u);
  EXPECT_EQ(longest_data, 4u);
}

// Enumerating by index goes on where the handle's last call stood; a change made since, by this
// process or by another (here: a connection of its own to the hive file), has the index counted
// afresh, so every index names what it names on Windows.
TEST_F(RegistryTest, EnumerationByIndexFollowsChangesMadeBetweenCalls) {
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, "Enum", key), ERROR_SUCCESS);
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    ASSERT_EQ(SetDword(key.get(), name, 1), ERROR_SUCCESS);
    Key sub;
    ASSERT_EQ(Create(key.get(), (std::string("k") + name).c_str(), sub), ERROR_SUCCESS);
  }
  // Gives the name at an index, or the return code as text, so that one comparison covers both
  // outcomes and a failure shows its code in the test's output.
  auto value_at = [&](DWORD index) {
    char name[16];
    DWORD size = sizeof name;
    LONG rc = RegEnumValue(key.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? std::string(name, size) : "rc " + std::to_string(rc);
  };
  auto subkey_at = [&](DWORD index) {
    char name[16];
    DWORD size = sizeof name;
    LONG rc = RegEnumKeyEx(key.get(), index, name, &size, nullptr, nullptr, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? std::string(name, size) : "rc " + std::to_string(rc);
  };
  // Writes straight to the hive file through a connection of its own, past the registry calls, so
  // nothing in this process is told of its changes.
  SqliteStore other_process(machine_.File("registry.db"), "");
  const std::string no_more = "rc " + std::to_string(ERROR_NO_MORE_ITEMS);

  EXPECT_EQ(value_at(0), "a");
  EXPECT_EQ(value_at(1), "b");
  // One byte has room for the NUL alone, so "c" cannot be returned. The failed call must not move
  // the position on, or the same index would give "d" next.
  char tiny[1];
  DWORD tiny_size = sizeof tiny;
  EXPECT_EQ(RegEnumValue(key.get(), 2, tiny, &tiny_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  EXPECT_EQ(value_at(2), "c");  // the same index again, with room
  EXPECT_EQ(value_at(1), "b");  // backwards
  // With "a" gone the values are b, c, d, e, so index 2 moves from "c" to "d". Once the other
  // connection has removed "b" only c, d, e remain: index 3 is past the end and index 0 is "c".
  ASSERT_EQ(RegDeleteValue(key.get(), "a"), ERROR_SUCCESS);
  EXPECT_EQ(value_at(2), "d");
  other_process.Exec("DELETE FROM key_values WHERE name = 'b'");
  EXPECT_EQ(value_at(3), no_more);
  EXPECT_EQ(value_at(0), "c");

  // The same steps for subkeys. Without "ka" the list is kb, kc, kd, ke and index 2 is "kd";
  // without "kb" it is kc, kd, ke, so index 3 is past the end and index 1 is "kd".
  EXPECT_EQ(subkey_at(0), "ka");
  EXPECT_EQ(subkey_at(1), "kb");
  ASSERT_EQ(RegDeleteKey(key.get(), "ka"), ERROR_SUCCESS);
  EXPECT_EQ(subkey_at(2), "kd");
  other_process.Exec("DELETE FROM keys WHERE name = 'kb'");
  EXPECT_EQ(subkey_at(3), no_more);
  EXPECT_EQ(subkey_at(1), "kd");
  EXPECT_EQ(subkey_at(2), "ke");
}

TEST_F(RegistryTest, DeleteKeyRemovesOnlyLeavesAndInvalidatesOpenHandles) {
  Key parent, child;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Doomed", parent), ERROR_SUCCESS);
  ASSERT_EQ(Create(parent.get(), "Child", child), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(child.get(), "v", 1), ERROR_SUCCESS);

  // A key that still has a subkey is not deleted, while the values in "Child" do not stop its own
  // deletion on the next line.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Doomed"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(parent.get(), "Child"), ERROR_SUCCESS);
  // The handle itself is still open, so the error speaks of the deleted key and not of an invalid
  // handle.
  EXPECT_EQ(SetDword(child.get(), "v", 2), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKey(parent.get(), "Child"), ERROR_FILE_NOT_FOUND);
  // An empty path names the key of the handle itself, here a root, which cannot be deleted.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);

  // A key made again under the same name is a new key: the old handle stays dead.
  Key reborn;
  ASSERT_EQ(Create(parent.get(), "Child", reborn), ERROR_SUCCESS);
  DWORD size = 0;
  // The new key starts empty: the value "v" set in the first "Child" went away with it.
  EXPECT_EQ(RegQueryValueEx(reborn.get(), "v", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetDword(child.get(), "v", 3), ERROR_KEY_DELETED);
}

// One operation tried through a handle that lacks the right for it. The call is a plain function
// pointer, so the lambdas in the table cannot capture anything and get the handle as their
// argument.
struct RightCase {
  const char* name;
  REGSAM granted;
  LONG (*call)(HKEY);
};

TEST_F(RegistryTest, AHandleDoesOnlyWhatItsAccessMaskAllows) {
  {
    // Made through a handle with full access, which closes at the end of this block. The cases
    // below then open the key with only their own rights.
    Key setup;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Rights\\Sub", setup), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(setup.get(), "v", 1), ERROR_SUCCESS);
  }
  const RightCase cases[] = {
      {"query without KEY_QUERY_VALUE", KEY_SET_VALUE,
       [](HKEY k) {
         DWORD size = 0;
         return RegQueryValueEx(k, "v", nullptr, nullptr, nullptr, &size);
       }},
      {"set without KEY_SET_VALUE", KEY_READ, [](HKEY k) { return SetDword(k, "v", 2); }},
      {"delete value without KEY_SET_VALUE", KEY_READ,
       [](HKEY k) { return RegDeleteValue(k, "v"); }},
      {"enumerate without KEY_ENUMERATE_SUB_KEYS", KEY_QUERY_VALUE,
       [](HKEY k) {
         char n[8];
         DWORD s = 8;
         return RegEnumKeyEx(k, 0, n, &s, nullptr, nullptr, nullptr, nullptr);
       }},
      {"create without KEY_CREATE_SUB_KEY", KEY_READ | KEY_SET_VALUE,
       [](HKEY k) {
         Key sub;
         return Create(k, "New", sub);
       }},
  };
  // Opening succeeds with each mask, and the refusal comes only from the operation. The key and
  // the value "v" exist, so a missing item cannot be the reason for the error.
  for (const auto& c : cases) {
    Key key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Rights\\Sub", 0, c.granted, key.Out()),
              ERROR_SUCCESS);
    EXPECT_EQ(c.call(key.get()), ERROR_ACCESS_DENIED) << c.name;
  }
  // Generic rights map onto the key rights; opening an existing subkey needs no create right.
  Key generic;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Rights", 0, GENERIC_READ, generic.Out()),
            ERROR_SUCCESS);
  Key existing;
  // The parent handle came from GENERIC_READ and cannot create, yet the call succeeds because
  // "Sub" is already there. Setting a value through the same handle is still refused.
  EXPECT_EQ(Create(generic.get(), "Sub", existing), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(generic.get(), "v", 1), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, AReadOnlyHiveStillReadsAndRefusesEveryChange) {
  {
    // These handles close with the block, before the file is made read-only and the hive is opened
    // again.
    Key setup, sub;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\TARROW\\Orva", setup), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(setup.get(), "Port", 8080), ERROR_SUCCESS);
    ASSERT_EQ(Create(setup.get(), "Leaf", sub), ERROR_SUCCESS);
  }
  ASSERT_EQ(chmod(machine_.File("registry.db").c_str(), 0444), 0);
  SetMachineFolder(machine_.path());  // a new process's view: the hive is opened anew

  Key key;
  // Asking for full access succeeds even on the read-only hive. The refusal comes later, from each
  // call that would change something.
  ASSERT_EQ(
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\TARROW\\Orva", 0, KEY_ALL_ACCESS, key.Out()),
      ERROR_SUCCESS);
  EXPECT_EQ(QueryRaw(key.get(), "Port"), std::string("\x90\x1f\0\0", 4));

  Key created;
  EXPECT_EQ(SetDword(key.get(), "Port", 80), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetDword(key.get(), "New", 80), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(key.get(), "Port"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(key.get(), "NewKey", created), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(key.get(), "Leaf"), ERROR_ACCESS_DENIED);
  {
    // A transaction that cannot begin lets none of its calls through on their own.
    RegistryTransaction transaction;
    // This read works outside the transaction, as the lines before and after the block show.
    // Inside, it fails with the error that kept the transaction from beginning, and Commit reports
    // that error once more.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(key.get(), "Port", nullptr, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(transaction.Commit(), ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(QueryRaw(key.get(), "Port"), std::string("\x90\x1f\0\0", 4));
  // Reading left no files behind that would outlive the read-only spell.
  EXPECT_NE(access(machine_.File("registry.db-wal").c_str(), F_OK), 0);
  EXPECT_NE(access(machine_.File("registry.db-shm").c_str(), F_OK), 0);
}

TEST_F(RegistryTest, ChangesPersistInTheMachineFolderOwnerOnly) {
  {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Persist", key), ERROR_SUCCESS);
    ASSERT_EQ(SetString(key.get(), "Name", "kept"), ERROR_SUCCESS);
  }
  // Setting the same folder again drops the open connection, so the value read below has to come
  // from the file and not from anything this process remembered.
  SetMachineFolder(machine_.path());
  Key key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Persist", 0, KEY_READ, key.Out()), ERROR_SUCCESS);
  EXPECT_EQ(QueryRaw(key.get(), "Name"), std::string("kept\0", 5));

  struct stat st {};
  ASSERT_EQ(stat(machine_.File("registry.db").c_str(), &st), 0);
  // Only the owner may read and write the hive: the mask keeps the nine permission bits and leaves
  // out the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(machine_.path().c_str(), &st), 0);
}

TEST_F(RegistryTest, ATransactionKeepsAllOrNothing) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Tx", key), ERROR_SUCCESS);
  DWORD size = 0;
  // Reading the missing value first gives the process a chance to remember that it is absent. The
  // transaction below must then see its own write, and the absence must hold again once it is
  // dropped.
  ASSERT_EQ(RegQueryValueEx(key.get(), "a", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);  // known to be absent before the transaction
  {
    RegistryTransaction dropped;
    ASSERT_EQ(SetDword(key.get(), "a", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueEx(key.get(), "a", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS)
        << "the transaction reads its own change";
    Key sub;
    ASSERT_EQ(Create(key.get(), "Sub", sub), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegQueryValueEx(key.get(), "a", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  // The block ended without Commit, so the subkey made inside it is gone together with the value.
  Key sub;
  EXPECT_EQ(RegOpenKeyEx(key.get(), "Sub", 0, KEY_READ, sub.Out()), ERROR_FILE_NOT_FOUND);

  {
    RegistryTransaction kept;
    ASSERT_EQ(SetDword(key.get(), "a", 1), ERROR_SUCCESS);
    // A failing call inside the transaction undoes only itself.
    EXPECT_EQ(RegDeleteValue(key.get(), "missing"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(SetDword(key.get(), "b", 2), ERROR_SUCCESS);
    // Both values must outlast the failed delete between them. Without this call the end of the
    // block would drop them, as it did in the block before.
    EXPECT_EQ(kept.Commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegQueryValueEx(key.get(), "a", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(key.get(), "b", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
}

using orva::testing::InAnotherProcess;

// What this process reads of the hive may be kept between calls; a change that another process
// has committed must show at the very next call, never a moment later.
TEST_F(RegistryTest, AChangeByAnotherProcessShowsAtTheNextRead) {
  const std::string machine = machine_.path();
  Key settings;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Cached", settings), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(settings.get(), "Port", 80), ERROR_SUCCESS);
  // Errors are returned negated, so they cannot be mistaken for a port. ERROR_FILE_NOT_FOUND is 2,
  // so a missing value reads as -2 while a real port stays positive.
  constexpr LONG kNoPort = -static_cast<LONG>(ERROR_FILE_NOT_FOUND);  // as port() says it
  auto port = [&] {
    DWORD value = 0, size = sizeof value;
    LONG rc = RegQueryValueEx(settings.get(), "Port", nullptr, nullptr,
                              reinterpret_cast<LPBYTE>(&value), &size);
    return rc == ERROR_SUCCESS ? static_cast<LONG>(value) : -rc;
  };
  auto open_later = [] {
    Key later;
    return RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Cached\\Later", 0, KEY_READ, later.Out());
  };
  // Builds the step that the other process runs: open the key, or create it, then apply the
  // change. It reports true only if both succeed. Path and change are captured by value, because
  // the returned function outlives this call.
  auto in_child = [](const char* path, const std::function<LONG(HKEY)>& change) {
    return [=] {
      Key key;
      return Create(HKEY_LOCAL_MACHINE, path, key) == ERROR_SUCCESS &&
             change(key.get()) == ERROR_SUCCESS;
    };
  };
  // The rows depend on their order, since each starts from what the one before left behind. The
  // port goes from 80 to 81, is deleted, and comes back as 82; then the key "Later" is added and
  // deleted again.
  struct Case {
    const char* what;
    std::function<bool()> change;
    std::function<LONG()> read;
    LONG before, after;
  } cases[] = {
      {"a value changed",
       in_child("Software\\Cached", [](HKEY k) { return SetDword(k, "Port", 81); }), port, 80, 81},
      {"a value deleted",
       in_child("Software\\Cached", [](HKEY k) { return RegDeleteValue(k, "Port"); }), port, 81,
       kNoPort},
      {"a value added",
       in_child("Software\\Cached", [](HKEY k) { return SetDword(k, "Port", 82); }), port, kNoPort,
       82},
      {"a key added", in_child("Software\\Cached\\Later", [](HKEY) { return ERROR_SUCCESS; }),
       open_later, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {"a key deleted",
       in_child("Software\\Cached", [](HKEY k) { return RegDeleteKey(k, "Later"); }), open_later,
       ERROR_SUCCESS, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.read(), c.before);
    ASSERT_EQ(c.read(), c.before) << "read twice: the second may come from memory";
    InAnotherProcess(machine, c.change);
    EXPECT_EQ(c.read(), c.after);
  }

  // A handle open here on a key that another process deleted is dead at once.
  Key later;
  // The query below fails only because "x" does not exist, which proves that the handle works
  // before the other process deletes the key. Afterwards the same query must report the deleted
  // key instead.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Cached\\Later", later), ERROR_SUCCESS);
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueEx(later.get(), "x", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  InAnotherProcess(machine,
                   in_child("Software\\Cached", [](HKEY k) { return RegDeleteKey(k, "Later"); }));
  EXPECT_EQ(RegQueryValueEx(later.get(), "x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
}

// Readers in other threads never see a value older than one seen before, and each sees the last
// value once the writer is done (ThreadSanitizer runs this over the read cache).
TEST_F(RegistryTest, ThreadsReadWhatAnotherThreadJustWrote) {
  constexpr DWORD kWrites = 200;
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Counter", key), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.get(), "n", 0), ERROR_SUCCESS);
  auto read = [&] {
    DWORD value = 0, size = sizeof value;
    LONG rc =
        RegQueryValueEx(key.get(), "n", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
    // A failed read gives the largest DWORD. That is above kWrites, so the reader marks itself as
    // failed and its loop ends instead of running on.
    return rc == ERROR_SUCCESS ? value : ~DWORD{0};
  };
  std::atomic<DWORD> written{0};
  std::vector<std::thread> readers;
  // Holds char and not bool, because std::vector<bool> packs its elements into shared words and
  // readers writing to neighbours would then race.
  std::vector<char> in_order(3, 1);
  for (std::size_t r = 0; r < in_order.size(); ++r) {
    readers.emplace_back([&, r] {
      DWORD seen = 0;
      while (seen < kWrites) {
        DWORD least = written.load();  // set before this read began
        DWORD value = read();
        // Three things break the order: a value older than one already written when the read
        // began, one older than this reader saw before, and one that was never written. If 7 was
        // loaded from written, a read of 6 fails.
        if (value < least || value < seen || value > kWrites) in_order[r] = 0;
        seen = value;
      }
    });
  }
  for (DWORD i = 1; i <= kWrites; ++i) {
    if (SetDword(key.get(), "n", i) != ERROR_SUCCESS) {
      ADD_FAILURE() << "write " << i << " failed";
      // Without this the readers would wait forever for the last value. Being above kWrites, it
      // ends their loops and marks them as failed too.
      SetDword(key.get(), "n", kWrites + 1);  // ends the readers
      break;
    }
    // Stored only after the write has succeeded. A reader that loads i here may therefore insist
    // on reading at least i from the registry.
    written.store(i);
  }
  for (auto& thread : readers) thread.join();
  for (char each : in_order) EXPECT_TRUE(each);
}

TEST_F(RegistryTest, ThreadsAndProcessesWriteAtOnceWithoutLosingAChange) {
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 25;
  // Reports failure by its result and not by a test assertion, because it also runs in forked
  // children, where only the exit status reaches the parent. The prefix keeps the names of the
  // writers apart, so no write replaces another.
  auto write_values = [](const std::string& prefix) {
    Key key;
    if (Create(HKEY_LOCAL_MACHINE, "Software\\Shared", key) != ERROR_SUCCESS) return false;
    for (int i = 0; i < kValuesEach; ++i) {
      if (SetDword(key.get(), (prefix + std::to_string(i)).c_str(), static_cast<DWORD>(i)) !=
          ERROR_SUCCESS) {
        return false;
      }
    }
    return true;
  };

  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // The children are forked before this test starts its threads. A child has only the thread
    // that called fork, and a lock held by another thread at that moment would stay locked in it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetMachineFolder(machine_.path());  // the child opens its own connection
      // Ends the child at once, so it neither goes on with the rest of the test nor runs the exit
      // handlers it took over from the parent.
      _exit(write_values("process" + std::to_string(p) + "_") ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::vector<char> ok(kWriters, 0);
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] { ok[t] = write_values("thread" + std::to_string(t) + "_"); });
  }
  for (auto& thread : threads) thread.join();
  for (pid_t pid : children) {
    int status = 0;
    // Waits for the children before the values are counted, and accepts only a normal exit with
    // status 0, so a child killed by a signal counts as a failure.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (char each : ok) EXPECT_TRUE(each);

  Key key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, key.Out()),
            ERROR_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKey(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                            nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Four threads and two processes write 25 values each under names of their own, which makes 150.
  // A smaller count means that a change was lost.
  EXPECT_EQ(count, static_cast<DWORD>((kWriters + 2) * kValuesEach));
}

}  // namespace
}  // namespace orva::win32
