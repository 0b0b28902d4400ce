// The operations of the reg command. Each prints its results on the console and returns the
// exit code; failures throw RegError, which the command prints.
#pragma once

#include <string_view>

#include "admin/console.h"
#include "admin/reg_arguments.h"
#include "admin/reg_key_name.h"

namespace orva::admin {

int RegQuery(const RegArguments& args, Console& console);
int RegAdd(const RegArguments& args, Console& console);
int RegDelete(const RegArguments& args, Console& console);
int RegExport(const RegArguments& args, Console& console);
int RegImport(const RegArguments& args, Console& console);

// Helpers the operations share.
KeyName KeyArgument(std::string_view text);  // throws RegError (invalid key name)
int Succeeded(Console& console);
int Cancelled(Console& console);  // the user said no: nothing was done, exit code 1

}  // namespace orva::admin
