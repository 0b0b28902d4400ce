// How orva-admin's subcommands (reg, and later service, events, account, ...) join its command
// line: each module has one function that adds its subcommand to the app.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <iosfwd>

namespace orva::admin {

// The work of the subcommand the user chose; returns the exit code.
using SubcommandAction = std::function<int()>;

// Adds a subcommand to app. When the command line chooses it, parsing stores its work in chosen.
using SubcommandRegistrar = void (*)(CLI::App& app, SubcommandAction& chosen);

// The refusal of a command that only reads, on a machine folder that is not there (a typo in
// ORVA_MACHINE or --machine): "{}" is the folder.
inline constexpr const char* kNoMachineFolder =
    "no machine folder at {} (orva-admin store init creates one)\n";

// The one check of every command that only reads the machine: true, after the refusal on err,
// when the machine folder does not exist. Nothing is created either way. A command that reads
// only in some of its forms (reg query and export, account policy without a change) calls it for
// those; the others are wrapped in ReadingOnly.
bool RefusedWithoutMachineFolder(std::ostream& err);

// action, run only once RefusedWithoutMachineFolder has passed (exit code 1 otherwise).
SubcommandAction ReadingOnly(SubcommandAction action);

}  // namespace orva::admin
