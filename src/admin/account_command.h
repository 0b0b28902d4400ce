// orva-admin account: the machine's accounts (add, passwd, disable, enable, remove, list).
// Passwords are read without echo from the terminal (asked twice), or as one line from standard
// input with --password-stdin or when standard input is not a terminal; never from an argument.
#pragma once

#include <string>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddAccountCommand(CLI::App& app, SubcommandAction& chosen);

// The work of each subcommand; returns the exit code. from_stdin: read the password as one line.
int AddAccountWith(const std::string& name, bool from_stdin, Console& console);
int SetAccountPasswordWith(const std::string& name, bool from_stdin, Console& console);
int SetAccountEnabledWith(const std::string& name, bool enabled, Console& console);
int RemoveAccountWith(const std::string& name, Console& console);
int ListAccountsWith(bool json, Console& console);

}  // namespace orva::admin
