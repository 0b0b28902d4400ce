// orva-admin directory: initialise a site and its server in the mail server's directory, and
// show the directory's objects with all their attributes.
#pragma once

#include <string>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddDirectoryCommand(CLI::App& app, SubcommandAction& chosen);

// Each returns the exit code.
int InitDirectory(const std::string& organization, const std::string& site,
                  const std::string& server, Console& console);
int ListDirectory(const std::string& object_class, bool json, Console& console);
int ShowDirectoryObject(const std::string& dn, bool json, Console& console);

}  // namespace orva::admin
