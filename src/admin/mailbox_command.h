// orva-admin mailbox: the information store's mailboxes.
#pragma once

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddMailboxCommand(CLI::App& app, SubcommandAction& chosen);

}  // namespace orva::admin
