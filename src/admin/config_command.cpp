#include "admin/config_command.h"

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "admin/json_text.h"
#include "config/wc_config.h"
#include "rtl/exceptions.h"
#include "win32/machine.h"

namespace orva::admin {
namespace {

using Setting = std::variant<std::int32_t, bool, std::string>;

struct NamedSetting {
  const char* name;
  Setting value;
};

std::vector<NamedSetting> SettingsOf(const config::TWCConfig& c) {
  return {
      {"Port", c.Port},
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
  };
}

std::string PlainText(const Setting& value) {
  if (auto* b = std::get_if<bool>(&value)) return *b ? "on" : "off";
  if (auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  return "\"" + std::get<std::string>(value) + "\"";
}

std::string JsonText(const Setting& value) {
  if (auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  return JsonString(std::get<std::string>(value));
}

}  // namespace

int ShowConfig(bool json, Console& console) {
  std::unique_ptr<config::TWCConfig> loaded;
  try {
    loaded = std::make_unique<config::TWCConfig>();
  } catch (const rtl::Exception& e) {
    console.err << fmt::format("ERROR: the settings in HKEY_LOCAL_MACHINE{} cannot be loaded: {}\n",
                               config::kSettingsKey, e.Message());
    return 1;
  }
  auto settings = SettingsOf(*loaded);
  if (json) {
    console.out << "{";
    const char* separator = "";
    for (const auto& s : settings) {
      console.out << separator << JsonString(s.name) << ": " << JsonText(s.value);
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
      "Load the settings as the service does at its start and print them (the defaults of Port, "
      "DeckHeader, LogFile and logging are stored when missing, as at a service start)");
  auto json = std::make_shared<bool>(false);
  show->add_flag("--json", *json, "Print the settings as one JSON object");
  show->callback([&chosen, json] {
    chosen = [json] {
      Console console = StandardConsole();
      return ShowConfig(*json, console);
    };
  });
}

}  // namespace orva::admin
