// How orva-admin's subcommands (reg, and later service, events, account, ...) join its command
// line: each module has one function that adds its subcommand to the app.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace orva::admin {

// The work of the subcommand the user chose; returns the exit code.
using SubcommandAction = std::function<int()>;

// Adds a subcommand to app. When the command line chooses it, parsing stores its work in chosen.
using SubcommandRegistrar = void (*)(CLI::App& app, SubcommandAction& chosen);

}  // namespace orva::admin
