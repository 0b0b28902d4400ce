/*
 * Tests for the machine folder when the chosen action runs, not when its subcommand is registered:
 * ReadingOnly returns a closure that owns the action and checks first.
 */
#include "admin/subcommand.h"

#include <fmt/format.h>

#include <iostream>
#include <utility>

#include "win32/machine.h"

namespace orva::admin {

bool RefusedWithoutMachineFolder(std::ostream& err) {
  if (win32::MachineFolderExists()) return false;
  err << fmt::format(kNoMachineFolder, win32::MachineFolder());
  return true;
}

SubcommandAction ReadingOnly(SubcommandAction action) {
  return [action = std::move(action)] {
    if (RefusedWithoutMachineFolder(std::cerr)) return 1;
    return action();
  };
}

}  // namespace orva::admin
