/*
 * Prints the service's settings as its own loading code yields them, and warns where a start would
 * alter what is stored. ShowConfig gets the loaded TWCConfig from LoadWithoutWriting, which
 * compares the stored values before and after loading inside a transaction that is then dropped.
 * SettingsOf turns the result into a list of names and values, printed as text or as one JSON
 * object. Warnings, notes and errors go to the error stream, so the JSON on the output stream
 * stays parseable.
 */
#include "admin/config_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "admin/reg_error.h"
#include "admin/reg_key.h"
#include "admin/reg_value_text.h"
#include "common/ascii_case.h"
#include "common/json_text.h"
#include "config/wc_config.h"
#include "rtl/exceptions.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace orva::admin {
namespace {

using Setting = std::variant<std::int32_t, bool, std::string>;

// The name points to a string literal and the value is a copy, so a list of these does not depend
// on the configuration it was taken from.
struct NamedSetting {
  const char* name;
  Setting value;
};

// The order here is the order of both the text and the JSON output. A field of TWCConfig that is
// not listed here is not shown.
std::vector<NamedSetting> SettingsOf(const config::TWCConfig& c) {
  return {
      {"Port", c.Port},
      {"ListenAddress", c.ListenAddress},
      {"ServerTimeOut", c.ServerTimeOut},
      {"SocketTimeOut", c.SocketTimeOut},
      {"DeckHeader", c.DeckHeader},
      {"CharSet", c.CharSet},
      {"LogFile", c.LogFile},
      {"logging", c.logging},
      {"TraceFile", c.TraceFile},
      {"TraceDetailness", c.TraceDetailness},
      {"ExchangeServer", c.ExchangeServer},
      {"DateFormat", c.DateFormat},
      {"TimeFormat", c.TimeFormat},
      {"MaxConnections", c.MaxConnections},
      {"CalendarMaxAge", c.CalendarMaxAge},
      {"CalendarSyncWait", c.CalendarSyncWait},
      {"CalendarFirstSyncWait", c.CalendarFirstSyncWait},
      {"CalendarKeepDays", c.CalendarKeepDays},
      {"MaxSourceSyncs", c.MaxSourceSyncs},
      {"SourceTimeOut", c.SourceTimeOut},
  };
}

// The quotes make an empty string visible as "". The last std::get cannot throw, since the other
// two alternatives have been ruled out by then.
std::string PlainText(const Setting& value) {
  if (auto* b = std::get_if<bool>(&value)) return *b ? "on" : "off";
  if (auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  return "\"" + std::get<std::string>(value) + "\"";
}

std::string JsonText(const Setting& value) {
  if (auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  // The string values are taken as Latin-1 and converted for JSON; the setting names, plain ASCII
  // literals, go through JsonString instead.
  return common::JsonStringFromLatin1(std::get<std::string>(value));
}

KeyName SettingsKeyName() {
  // kSettingsKey is absolute: its leading "\" is no part of the path below the root.
  return {win32::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", config::kSettingsKey + 1};
}

// A key that does not exist gives an empty list, not an error. As the state before loading, that
// means no warnings, since Rewrites starts from the old values.
std::vector<RegValue> StoredSettings() {
  auto key = RegKey::OpenIfExists(SettingsKeyName(), win32::KEY_READ);
  return key ? key->Values() : std::vector<RegValue>{};
}

std::string TypedText(const RegValue& value) {
  return TypeName(value.type) + " " + DataText(value.type, value.data);
}

// A warning for each stored value that loading replaced or removed. A value it added was
// missing, and storing its default changes nothing that anybody set.
std::vector<std::string> Rewrites(const std::vector<RegValue>& before,
                                  const std::vector<RegValue>& after) {
  std::vector<std::string> warnings;
  for (const auto& old : before) {
    // Names are matched without regard to case, as the registry does; otherwise a value stored as
    // port would seem deleted when loading writes Port.
    auto now = std::find_if(after.begin(), after.end(), [&](const RegValue& v) {
      return common::SameNoCase(v.name, old.name);
    });
    if (now == after.end()) {
      warnings.push_back(fmt::format("a service start would delete {} ({}).", ValueLabel(old.name),
                                     TypedText(old)));
    } else if (now->type != old.type) {
      // The type is tested before the data, so a value whose type and data both changed gives one
      // warning, the one that explains the type.
      warnings.push_back(fmt::format(
          "{} is stored as {}, a type the service does not take for it: a service start would "
          "replace it with {}, the value shown.",
          ValueLabel(old.name), TypedText(old), TypedText(*now)));
    } else if (now->data != old.data) {
      warnings.push_back(fmt::format("a service start would replace {} ({}) with {}.",
                                     ValueLabel(old.name), TypedText(old), TypedText(*now)));
    }
  }
  return warnings;
}

// The settings as a service start loads them, and the warnings of what that start would
// rewrite. The service's own loading runs inside a registry transaction that is never
// committed, so that its write-backs are seen and undone. A hive this user may not change takes
// no write-back, and shows none; read_only says so. Throws what loading throws, and RegError.
std::unique_ptr<config::TWCConfig> LoadWithoutWriting(std::vector<std::string>& warnings,
                                                      bool& read_only) {
  {
    // Lives only to the end of this block, where it is undone for lack of a commit. The block
    // matters: the read-only path below must load after the transaction is gone, or its registry
    // calls would still fail.
    win32::RegistryTransaction never_committed;
    // While a transaction that could not begin lives, every call of this thread fails with why.
    win32::KeyHandle root;
    // Opening the root serves as the test whether the transaction began: if it did not, this call
    // returns the reason.
    win32::LONG began =
        win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, nullptr, 0, win32::KEY_READ, root.Out());
    if (began == win32::ERROR_SUCCESS) {
      // The order is essential: the stored values, then the load with its write-backs, then the
      // stored values again, all within the transaction. Reading the first list after the load
      // would hide each change.
      std::vector<RegValue> before = StoredSettings();
      auto loaded = std::make_unique<config::TWCConfig>();
      warnings = Rewrites(before, StoredSettings());
      read_only = false;
      return loaded;
    }
    // Only a denied access leads to the read-only load; another failure is thrown, so that it is
    // not mistaken for missing rights.
    if (began != win32::ERROR_ACCESS_DENIED) {
      throw RegistryFailure(static_cast<win32::DWORD>(began), win32::MachineFolder());
    }
  }
  read_only = true;
  // Loads outside a transaction and leaves warnings empty, which here means unknown rather than
  // nothing to rewrite; the caller must look at read_only to tell the two apart.
  return std::make_unique<config::TWCConfig>();
}

}  // namespace

int ShowConfig(bool json, Console& console) {
  std::unique_ptr<config::TWCConfig> loaded;
  std::vector<std::string> warnings;
  bool read_only = false;
  try {
    loaded = LoadWithoutWriting(warnings, read_only);
  } catch (const rtl::Exception& e) {
    // The two exception types carry their text differently, in Message() and headline(), hence two
    // handlers with the same wording. Nothing has been printed on the output stream yet at this
    // point.
    console.err << fmt::format("ERROR: the settings in HKEY_LOCAL_MACHINE{} cannot be loaded: {}\n",
                               config::kSettingsKey, e.Message());
    return 1;
  } catch (const RegError& e) {
    console.err << fmt::format("ERROR: the settings in HKEY_LOCAL_MACHINE{} cannot be loaded: {}\n",
                               config::kSettingsKey, e.headline());
    return 1;
  }
  // Warnings do not change the exit code, which is still 0 once the settings are loaded.
  for (const auto& warning : warnings) console.err << "WARNING: " << warning << '\n';
  if (read_only) {
    console.err << fmt::format(
        "NOTE: the registry of the machine {} is read-only for this user, so whether a service "
        "start would rewrite a setting is not known.\n",
        win32::MachineFolder());
  }
  auto settings = SettingsOf(*loaded);
  if (json) {
    console.out << "{";
    const char* separator = "";
    for (const auto& s : settings) {
      console.out << separator << common::JsonString(s.name) << ": " << JsonText(s.value);
      separator = ", ";
    }
    console.out << "}\n";
    return 0;
  }
  console.out << fmt::format("Settings of HKEY_LOCAL_MACHINE{} on the machine {}:\n",
                             config::kSettingsKey, win32::MachineFolder());
  for (const auto& s : settings)
    console.out << fmt::format("    {:<16}{}\n", s.name, PlainText(s.value));
  return 0;
}

void AddConfigCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* config = app.add_subcommand("config", "The service's settings");
  config->require_subcommand(1);
  auto* show = config->add_subcommand(
      "show",
      "Print the settings as the service loads them at its start, and warn of each stored value "
      "that a start would replace (Port, DeckHeader, LogFile and logging of the wrong type); "
      "nothing is written");
  // Shared because the flag is written during parsing and read when the action runs, after this
  // function has returned.
  auto json = std::make_shared<bool>(false);
  show->add_flag("--json", *json, "Print the settings as one JSON object");
  show->callback([&chosen, json] {
    chosen = ReadingOnly([json] {
      Console console = StandardConsole();
      return ShowConfig(*json, console);
    });
  });
}

}  // namespace orva::admin
