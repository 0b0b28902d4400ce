// orva-admin version: the version information of a program file, ours (ELF) or Windows' (PE).
#pragma once

#include <optional>
#include <string>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddVersionCommand(CLI::App& app, SubcommandAction& chosen);

// Prints the fixed file info and every string of every translation; an empty file is
// orva-admin itself. Returns the exit code.
int ShowVersion(const std::string& file, bool json, Console& console);

// The product version of a program file's version resource ("0.1.0.0"); none when it has none.
std::optional<std::string> ProgramVersion(const std::string& file);

}  // namespace orva::admin
