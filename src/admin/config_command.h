// orva-admin config: the service's settings as the service loads them at its start.
#pragma once

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddConfigCommand(CLI::App& app, SubcommandAction& chosen);

// Loads the settings exactly as a service start does (which stores the defaults of the
// write-back settings when they are missing) and prints each one; returns the exit code.
int ShowConfig(bool json, Console& console);

}  // namespace orva::admin
