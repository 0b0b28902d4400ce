// orva-admin backup and restore: every store of the machine folder in one archive file, taken
// while the service runs, and put back while it does not (win32/machine_backup.h).
#pragma once

#include <string>
#include <string_view>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddBackupCommands(CLI::App& app, SubcommandAction& chosen);

// The machine's stores, each a file of the machine folder: what a backup holds.
extern const std::string_view kMachineStores[6];

// The work of each command; err_is_terminal shows the progress on one line. Returns the exit
// code.
int BackupWith(const std::string& archive, bool err_is_terminal, Console& console);
int RestoreWith(const std::string& archive, bool err_is_terminal, Console& console);

}  // namespace orva::admin
