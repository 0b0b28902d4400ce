// orva-admin config: the service's settings as the service loads them at its start.
#pragma once

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddConfigCommand(CLI::App& app, SubcommandAction& chosen);

// Loads the settings exactly as a service start does and prints each one, with a warning on
// standard error for each stored value that the start would replace (a write-back setting of the
// wrong type); writes nothing. Returns the exit code.
int ShowConfig(bool json, Console& console);

}  // namespace orva::admin
