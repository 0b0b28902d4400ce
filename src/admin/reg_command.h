// orva-admin reg: the registry with reg.exe's syntax (/v NAME, /f, ...). CLI11 cannot read such
// switches, so it hands every argument after "reg" over to our own parser (reg_arguments).
#pragma once

#include <string>
#include <vector>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddRegCommand(CLI::App& app, SubcommandAction& chosen);

// Runs reg with the arguments after "reg"; prints errors on console.err and returns the exit code.
int RunReg(const std::vector<std::string>& args, Console& console);

}  // namespace orva::admin
