// orva-admin domain: joining the organisation's LDAP directory (join, show, test, leave), whose
// users then log on with their directory password (win32/domain.h).
// The service DN's password and a test's user password are read without echo from the terminal,
// or as one line from standard input with --password-stdin or when it is not a terminal; never
// from an argument, and never printed.
#pragma once

#include <string>

#include "admin/console.h"
#include "admin/subcommand.h"
#include "win32/domain.h"

namespace orva::admin {

void AddDomainCommand(CLI::App& app, SubcommandAction& chosen);

struct JoinOptions {
  win32::DomainSettings settings;
  bool no_starttls = false;
  bool allow_plain = false;
  bool no_mailboxes = false;
  bool password_stdin = false;
  bool offline = false;  // join without checking that the directory answers
};

// The work of each subcommand; returns the exit code.
int JoinDomainWith(JoinOptions options, Console& console);
int ShowDomainWith(bool json, Console& console);
int TestDomainWith(const std::string& name, bool password_stdin, Console& console);
int LeaveDomainWith(Console& console);

}  // namespace orva::admin
