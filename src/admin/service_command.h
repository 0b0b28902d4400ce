// orva-admin service: start, stop, pause, continue and query a service through the service
// manager, and run one in the foreground (Ctrl-C or SIGTERM stops it).
#pragma once

#include <string>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddServiceCommand(CLI::App& app, SubcommandAction& chosen);

// The work of each subcommand; returns the exit code.
int StartServiceWith(const std::string& name, Console& console);
// control: SERVICE_CONTROL_STOP, _PAUSE or _CONTINUE; waits until the transition has ended.
int ControlServiceWith(const std::string& name, unsigned control, Console& console);
int QueryServiceWith(const std::string& name, bool json, Console& console);
int RunServiceWith(const std::string& name, Console& console);

// A service state's name as sc query prints it ("RUNNING", "STOPPED", ...); "UNKNOWN" otherwise.
const char* ServiceStateText(unsigned state);

}  // namespace orva::admin
