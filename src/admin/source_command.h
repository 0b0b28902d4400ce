// orva-admin calendar source (set, show, remove, default) and calendar sync: a mailbox calendar
// that follows an iCalendar URL or a CalDAV calendar, read with stored credentials or with its
// user's own (pass-through).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

struct SourceArguments {
  std::string alias;
  std::string url;
  std::string user;
  bool password_stdin = false;
  int every = 15;
  std::string ca_file;
  std::string calendar;
  bool no_check = false;
  bool pass_through = false;
};

struct DefaultSourceArguments {
  std::string url_template;
  std::string ca_file;
};

int SetCalendarSource(const SourceArguments& args, Console& console);
int ShowCalendarSource(const std::string& alias, bool json, Console& console);
int RemoveCalendarSource(const std::string& alias, Console& console);
int SetDefaultSource(const DefaultSourceArguments& args, Console& console);
int ShowDefaultSource(bool json, Console& console);
int RemoveDefaultSource(Console& console);
// Syncs one mailbox's source, or every source when alias is empty.
int SyncCalendars(const std::string& alias, bool err_is_terminal, Console& console);

// Adds source and sync to the calendar subcommand.
void AddCalendarSourceCommands(CLI::App& calendar, SubcommandAction& chosen);

}  // namespace orva::admin
