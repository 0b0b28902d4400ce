/*
 * Checks what TWCConfig loads from the registry, what it writes back, and how it copes with a hive
 * it can't write. The constructor does the whole load, so tests arrange registry values first and
 * then create the object. Port, DeckHeader, LogFile and logging are written back with their
 * defaults when missing, while the other settings are only read, and a wrong type among those
 * stops the load with an exception. The helpers use raw registry calls, and SetMachineFolder
 * stands in for a new program start. Further tests cover the service registrations and the
 * Exchange store path.
 */
#include "config/wc_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "rtl/exceptions.h"
#include "rtl/registry.h"
#include "rtl/sysutils.h"
#include "support/machine_folder.h"
#include "win32/machine.h"

namespace orva::config {
namespace {

using namespace win32;

// Keeps type and raw bytes together, so the right text stored under the wrong type still compares
// unequal.
struct Value {
  DWORD type;
  std::string data;
  bool operator==(const Value&) const = default;
};

class TWCConfigTest : public testing::MachineTest {
 protected:
  // The default date format comes from the locale, so a developer's own LC_ALL could otherwise
  // change the expected MM/dd/yy.
  static void SetUpTestSuite() { setenv("LC_ALL", "C", 1); }

  // Lists the values directly under one key, without its subkeys. A missing key gives the same
  // empty map as a key without values.
  static std::map<std::string, Value> ValuesOf(const char* key) {
    std::map<std::string, Value> values;
    HKEY handle;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return values;
    for (DWORD i = 0;; ++i) {
      char name[64];
      // RegEnumValue overwrites both sizes, so they are set afresh on each pass. A name or value
      // too large for these buffers makes the call fail, which ends the loop and leaves out the
      // rest.
      DWORD name_size = sizeof name, type = 0, size = 512;
      std::string data(size, '\0');
      if (RegEnumValue(handle, i, name, &name_size, nullptr, &type,
                       reinterpret_cast<LPBYTE>(data.data()), &size) != ERROR_SUCCESS) {
        break;
      }
      // size now holds the stored length, so the unused part of the buffer goes and the bytes
      // compare exactly.
      data.resize(size);
      values[name] = {type, data};
    }
    RegCloseKey(handle);
    return values;
  }

  // Creates the key if needed and takes any type with any bytes, which lets tests plant values
  // that TWCConfig must refuse.
  static void Store(const char* key, const char* name, DWORD type, const std::string& data) {
    HKEY handle;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &handle, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(handle, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }

  static void StoreSetting(const char* name, DWORD type, const std::string& data) {
    Store("Software\\TARROW\\Orva", name, type, data);
  }

  // Copies the integer as it lies in memory. The signed parameter lets a test store -1, which is
  // four bytes of FF.
  static std::string Dword(std::int32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
  }
  // Stored text includes its NUL, so Sz("20") is three bytes long.
  static std::string Sz(const std::string& s) { return s + '\0'; }

  std::string folder_ = rtl::ExtractFilePath(rtl::ProgramFileName());
};

TEST_F(TWCConfigTest, AnEmptyMachineGivesTheDefaultsAndWritesBackExactlyFourValues) {
  TWCConfig config;
  EXPECT_EQ(config.Port, 80);
  EXPECT_EQ(config.ServerTimeOut, 60000);
  EXPECT_EQ(config.SocketTimeOut, 1000);
  EXPECT_EQ(config.DeckHeader, "Orvandel");
  EXPECT_EQ(config.CharSet, "iso-8859-1");
  EXPECT_EQ(config.LogFile, folder_ + "Orva.log");
  EXPECT_TRUE(config.logging);
  EXPECT_EQ(config.TraceFile, folder_ + "Orva.trace");
  EXPECT_EQ(config.TraceDetailness, 0);
  EXPECT_EQ(config.ExchangeServer, "127.0.0.1");
  EXPECT_EQ(config.DateFormat, "MM/dd/yy");  // the C locale's short date
  EXPECT_EQ(config.TimeFormat, "hh:mm");
  EXPECT_EQ(config.MaxConnections, 20);
  EXPECT_EQ(config.CalendarMaxAge, 60);
  EXPECT_EQ(config.CalendarSyncWait, 2000);
  EXPECT_EQ(config.CalendarFirstSyncWait, 20000);
  EXPECT_EQ(config.CalendarKeepDays, 30);

  // Compared as a whole map, so an extra value written back fails the test just as a missing one
  // does.
  std::map<std::string, Value> expected{
      {"Port", {REG_DWORD, Dword(80)}},
      {"DeckHeader", {REG_SZ, Sz("Orvandel")}},
      {"LogFile", {REG_SZ, Sz(folder_ + "Orva.log")}},
      {"logging", {REG_DWORD, Dword(1)}},
  };
  EXPECT_EQ(ValuesOf("Software\\TARROW\\Orva"), expected);
}

// Nothing is adjusted on the way in: 0 and -1 aren't replaced by defaults, %CHARSET% isn't
// expanded in spite of its type, and the blanks around the trace path stay. A stored logging of 2
// counts as true.
TEST_F(TWCConfigTest, StoredSettingsAreUsedAsStored) {
  StoreSetting("Port", REG_DWORD, Dword(8080));
  StoreSetting("ServerTimeOut", REG_DWORD, Dword(0));
  StoreSetting("CharSet", REG_EXPAND_SZ, Sz("%CHARSET%"));
  StoreSetting("TraceFile", REG_SZ, Sz(" /var/log/orva.trace "));
  StoreSetting("TraceDetailness", REG_DWORD, Dword(3));
  StoreSetting("logging", REG_DWORD, Dword(2));
  StoreSetting("DateFormat", REG_SZ, "");  // size 0: the empty text, not the default
  StoreSetting("MaxConnections", REG_DWORD, Dword(-1));
  TWCConfig config;
  EXPECT_EQ(config.Port, 8080);
  EXPECT_EQ(config.ServerTimeOut, 0);
  EXPECT_EQ(config.CharSet, "%CHARSET%");
  EXPECT_EQ(config.TraceFile, " /var/log/orva.trace ");
  EXPECT_EQ(config.TraceDetailness, 3);
  EXPECT_TRUE(config.logging);
  EXPECT_EQ(config.DateFormat, "");
  EXPECT_EQ(config.MaxConnections, -1);
}

// Both settings are among the four written back, so a wrong type is handled like a missing value:
// no exception, the default is used and the stored value is overwritten. Expandable text is
// refused here, though the plainly read CharSet accepts it.
TEST_F(TWCConfigTest, WriteBackValuesOfTheWrongTypeAreReplaced) {
  StoreSetting("DeckHeader", REG_EXPAND_SZ, Sz("Expanded"));
  StoreSetting("Port", REG_SZ, Sz("8080"));
  TWCConfig config;
  EXPECT_EQ(config.DeckHeader, "Orvandel");
  EXPECT_EQ(config.Port, 80);
  auto values = ValuesOf("Software\\TARROW\\Orva");
  EXPECT_EQ(values["DeckHeader"], (Value{REG_SZ, Sz("Orvandel")}));
  EXPECT_EQ(values["Port"], (Value{REG_DWORD, Dword(80)}));
}

TEST_F(TWCConfigTest, APlainReadOfTheWrongTypeStopsTheLoadNamingTheValue) {
  // The wording of the message goes with the size of the data. "20" with its NUL is three bytes,
  // fits a four-byte integer and is refused for its type; "60000" with its NUL is six bytes, too
  // many, so fetching the data already fails.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
    const char* message;
  } cases[] = {
      {"MaxConnections", REG_SZ, Sz("20"), "Invalid data type for 'MaxConnections'"},
      {"ServerTimeOut", REG_SZ, Sz("60000"), "Failed to get data for 'ServerTimeOut'"},
      {"TraceDetailness", REG_BINARY, "\3", "Invalid data type for 'TraceDetailness'"},
      {"CharSet", REG_DWORD, Dword(1), "Invalid data type for 'CharSet'"},
      {"TimeFormat", REG_MULTI_SZ, std::string("h\0\0", 3), "Invalid data type for 'TimeFormat'"},
  };
  for (const auto& c : cases) {
    StoreSetting(c.name, c.type, c.data);
    try {
      TWCConfig config;
      ADD_FAILURE() << c.name << " loaded";
    } catch (const rtl::ERegistryException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // The bad value must go before the next round, or its exception could come first and name the
    // wrong setting.
    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\TARROW\\Orva", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    RegDeleteValue(key, c.name);
    RegCloseKey(key);
  }
}

TEST_F(TWCConfigTest, TheDefaultDateAndTimeFormatsAreTheMachinesShortFormats) {
  {
    rtl::TRegistry international;
    ASSERT_TRUE(international.OpenKey("Control Panel\\International", true));
    international.WriteString("sShortDate", "d.M.yyyy");
    // These two choose a 12-hour clock without a leading zero on the hour, hence "h:mm AMPM" below
    // and not "hh:mm".
    international.WriteString("iTime", "0");
    international.WriteString("iTLZero", "0");
  }
  SetMachineFolder(machine_.path());  // regional settings are read once per start
  TWCConfig config;
  EXPECT_EQ(config.DateFormat, "d.M.yyyy");
  EXPECT_EQ(config.TimeFormat, "h:mm AMPM");
}

TEST_F(TWCConfigTest, RegistrationsAreWrittenAndRemoved) {
  TWCConfig config;
  config.RegisterDescription();
  config.RegisterEventSource();
  EXPECT_EQ(ValuesOf("SYSTEM\\CurrentControlSet\\Services\\Orvandel")["Description"],
            (Value{REG_SZ, Sz("Read Exchange dates on Wap-Phones")}));
  // The whole key is compared here: it may hold only EventMessageFile, which names the running
  // program.
  EXPECT_EQ(
      ValuesOf("SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Orva"),
      (std::map<std::string, Value>{{"EventMessageFile", {REG_SZ, Sz(rtl::ProgramFileName())}}}));

  // The nested key means that deleting just the event source's own key isn't enough, as Windows'
  // RegDeleteKey refuses a key with subkeys. ImagePath is planted for the opposite reason:
  // removing the description must leave the service's other values alone.
  Store("SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Orva\\Nested", "x", REG_DWORD,
        Dword(1));
  Store("SYSTEM\\CurrentControlSet\\Services\\Orvandel", "ImagePath", REG_SZ, Sz("/opt/orva"));
  config.UnregisterEventSource();
  config.UnregisterDescription();
  HKEY key;
  // Asks for the key itself, because ValuesOf can't tell a removed key from an empty one.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                         "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Orva", 0,
                         KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ValuesOf("SYSTEM\\CurrentControlSet\\Services\\Orvandel"),
            (std::map<std::string, Value>{{"ImagePath", {REG_SZ, Sz("/opt/orva")}}}));

  // Removing what is not there is quietly nothing.
  EXPECT_NO_THROW(config.UnregisterEventSource());
  EXPECT_NO_THROW(config.UnregisterDescription());
}

// One object meets three states in turn, which shows that the path isn't kept from construction: a
// missing value gives empty text, a stored one comes back unexpanded, and a wrong type throws.
TEST_F(TWCConfigTest, TheExchangeStorePathIsReadAnewAndAsStored) {
  TWCConfig config;
  EXPECT_EQ(config.ExchangeStorePath(), "");
  Store("SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", "ImagePath", REG_EXPAND_SZ,
        Sz("%ORVA_HOME%/bin/store"));
  EXPECT_EQ(config.ExchangeStorePath(), "%ORVA_HOME%/bin/store");
  Store("SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", "ImagePath", REG_DWORD, Dword(1));
  EXPECT_THROW(config.ExchangeStorePath(), rtl::ERegistryException);
}

TEST_F(TWCConfigTest, AReadOnlyHiveStillLoadsTheStoredSettings) {
  { TWCConfig first; }  // the first start writes the four write-back values
  StoreSetting("Port", REG_DWORD, Dword(8080));
  // Takes write permission from the file behind the registry; setting the folder again afterwards
  // makes the program meet it in that state.
  ASSERT_EQ(chmod(machine_.File("registry.db").c_str(), 0444), 0);
  SetMachineFolder(machine_.path());
  TWCConfig config;
  EXPECT_EQ(config.Port, 8080);
}

// A hive the program may not write: what is stored reads as stored, a missing or wrong-typed
// write-back value as its default, nothing is written and nothing is reported; the
// registrations of an install likewise write nothing and say nothing.
TEST_F(TWCConfigTest, AReadOnlyHiveGivesDefaultsForWhatCannotBeWrittenBack) {
  struct Case {
    const char* why;
    // Called only after the row's own folder is in place, so building the table writes nothing.
    std::function<void()> arrange;
    std::int32_t port;
    const char* deck_header;
  } cases[] = {
      {"a settings key without the write-back values",
       [] { StoreSetting("Port", REG_DWORD, Dword(8080)); }, 8080, "Orvandel"},
      {"a wrong-typed value", [] { StoreSetting("DeckHeader", REG_EXPAND_SZ, Sz("Mine")); }, 80,
       "Orvandel"},
      {"a stored title", [] { StoreSetting("DeckHeader", REG_SZ, Sz("Mine")); }, 80, "Mine"},
      {"no settings key at all", [] { Store("Software\\Other", "x", REG_DWORD, Dword(1)); }, 80,
       "Orvandel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row needs its own folder, since a hive made read-only for one row couldn't take the
    // next row's values.
    orva::testing::MachineFolder machine;
    SetMachineFolder(machine.path());
    c.arrange();
    // Taken while the hive is still writable and compared after the load and both registrations.
    // In the last row both maps are empty, as the settings key doesn't exist.
    auto before = ValuesOf("Software\\TARROW\\Orva");
    ASSERT_EQ(chmod(machine.File("registry.db").c_str(), 0444), 0);
    SetMachineFolder(machine.path());  // a new process's view: the hive is opened read-only
    // A pointer lets the construction stand inside ASSERT_NO_THROW while the object outlives that
    // statement.
    std::unique_ptr<TWCConfig> config;
    ASSERT_NO_THROW(config = std::make_unique<TWCConfig>());
    EXPECT_EQ(config->Port, c.port);
    EXPECT_EQ(config->DeckHeader, c.deck_header);
    EXPECT_EQ(config->LogFile, folder_ + "Orva.log");
    EXPECT_TRUE(config->logging);
    EXPECT_NO_THROW(config->RegisterDescription());
    EXPECT_NO_THROW(config->RegisterEventSource());
    EXPECT_EQ(ValuesOf("Software\\TARROW\\Orva"), before);
    EXPECT_TRUE(ValuesOf("SYSTEM\\CurrentControlSet\\Services\\Orvandel").empty());
    // The object goes first, then the fixture's folder is set again, so the registry no longer
    // refers to this row's folder when that is destroyed at the end of the pass.
    config.reset();
    SetMachineFolder(machine_.path());
  }
}

}  // namespace
}  // namespace orva::config
