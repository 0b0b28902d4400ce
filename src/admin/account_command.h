// orva-admin account: the machine's accounts (add, passwd, disable, enable, remove, unlock, list)
// and their lockout policy.
// Passwords are read without echo from the terminal (asked twice), or as one line from standard
// input with --password-stdin or when standard input is not a terminal; never from an argument.
#pragma once

#include <optional>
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
int UnlockAccountWith(const std::string& name, Console& console);

// account policy: each option that is given changes that part (times in minutes).
struct PolicyOptions {
  std::optional<unsigned> threshold;
  std::optional<unsigned> duration;
  std::optional<unsigned> window;
};
// Shows the lockout policy, after changing it when any option is given.
int LockoutPolicyWith(const PolicyOptions& options, Console& console);

}  // namespace orva::admin
