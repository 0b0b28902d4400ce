// orva-admin: one program for everything an administrator does to the machine.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

#include "admin/account_command.h"
#include "admin/backup_command.h"
#include "admin/calendar_command.h"
#include "admin/config_command.h"
#include "admin/directory_command.h"
#include "admin/domain_command.h"
#include "admin/events_command.h"
#include "admin/mailbox_command.h"
#include "admin/metrics_command.h"
#include "admin/reg_command.h"
#include "admin/service_command.h"
#include "admin/status_command.h"
#include "admin/store_command.h"
#include "admin/subcommand.h"
#include "admin/version_command.h"
#include "common/product_version.h"
#include "win32/machine.h"

namespace {

// Each subcommand is a module of its own that adds itself here.
constexpr orva::admin::SubcommandRegistrar kSubcommands[] = {
    orva::admin::AddRegCommand,      orva::admin::AddConfigCommand,
    orva::admin::AddEventsCommand,   orva::admin::AddVersionCommand,
    orva::admin::AddStoreCommand,    orva::admin::AddMailboxCommand,
    orva::admin::AddCalendarCommand, orva::admin::AddAccountCommand,
    orva::admin::AddServiceCommand,  orva::admin::AddDirectoryCommand,
    orva::admin::AddDomainCommand,   orva::admin::AddStatusCommand,
    orva::admin::AddMetricsCommand,  orva::admin::AddBackupCommands,
};

}  // namespace

// Works in two steps: the parse lets the subcommand's callback store its work in chosen, then that
// work runs and its result becomes the exit code.
int main(int argc, char** argv) {
  CLI::App app{"orva-admin: the administrator's tool for the Orva machine (registry, ...)"};
  app.require_subcommand(1);
  app.set_version_flag("--version", orva::common::VersionLine("orva-admin"));
  // The folder is set during the parse, and the chosen action runs after it, so the action finds
  // the right folder wherever the option stands among the program's own options.
  app.add_option_function<std::string>(
      "--machine", [](const std::string& folder) { orva::win32::SetMachineFolder(folder); },
      fmt::format("The machine folder to work on (default: ${} or {})",
                  orva::win32::kMachineEnvironmentVariable, orva::win32::kDefaultMachineFolder));

  // The callbacks registered below keep a reference to this variable, so it has to live until the
  // parse is over.
  orva::admin::SubcommandAction chosen;
  for (auto add : kSubcommands) add(app, chosen);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as a ParseError too; exit prints their text and returns 0
    // for them, and a nonzero code for a real error.
    return app.exit(e);
  }
  try {
    // With no action stored there is nothing to call, and the exit code is 1.
    return chosen ? chosen() : 1;
  } catch (const std::exception& e) {
    // Subcommands report their own failures; this is for what none of them foresaw.
    std::cerr << "ERROR: " << e.what() << '\n';
    return 1;
  }
}
