// orva-admin store: the information store's database and its registration.
#pragma once

#include <string>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddStoreCommand(CLI::App& app, SubcommandAction& chosen);

// Creates store.db and registers the store's program (orva-store beside orva-admin) as
// HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS "ImagePath". Returns the exit code.
int InitStore(Console& console);

// The path the store's program has: orva-store in the folder of this program.
std::string StoreProgramPath();

}  // namespace orva::admin
