/*
 * Registers the backup and restore subcommands and carries them out, leaving the archive work
 * itself to win32::BackupMachine and win32::RestoreMachine. Parsing only stores an action in
 * chosen; when that action runs, it builds a Console and calls BackupWith or RestoreWith. Both
 * hand over the same store list and turn an exception into an error text and exit code 1. A
 * restore also asks twice whether a service runs: on entry, and again from a callback handed to
 * RestoreMachine.
 */
#include "admin/backup_command.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <ostream>
#include <vector>

#include "common/win32_error_text.h"
#include "exchange/directory.h"
#include "exchange/information_store.h"
#include "win32/accounts.h"
#include "win32/console.h"
#include "win32/eventlog.h"
#include "win32/machine.h"
#include "win32/machine_backup.h"
#include "win32/registry.h"
#include "win32/service_manager.h"
#include "win32/sqlite_store.h"

namespace orva::admin {

// A const array has internal linkage by default; the extern declaration in the header, included
// above, is what lets other files link to it. The length 6 stands there too, so adding a store
// means changing both.
const std::string_view kMachineStores[6] = {
    win32::kRegistryFile,
    win32::kEventLogFile,
    win32::kServiceRecordsFile,
    win32::kAccountsFile,
    exchange::kInformationStoreFile,
    exchange::kDirectoryFile,
};

namespace {

constexpr const char* kSecretNote =
    "The archive holds the accounts' password verifiers and the calendar sources' passwords: it "
    "is written owner-only (0600); keep it so.";

// Kilobytes are rounded up, so that one byte shows as 1 KB ((1 + 1023) / 1024) and only an empty
// store as 0 KB. From 1048576 bytes on it is megabytes with one decimal: 1572864 gives 1.5 MB.
std::string Size(std::uint64_t bytes) {
  if (bytes < 1024 * 1024) return fmt::format("{} KB", (bytes + 1023) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Progress on standard error: on a terminal one line that changes, else nothing but the end.
win32::BackupProgress ProgressTo(Console& console, bool err_is_terminal, const char* verb) {
  if (!err_is_terminal) return {};
  // The lambda keeps a reference to console and the bare verb pointer, so both must outlive it;
  // the callers pass their own console and string literals.
  return [&console, verb](std::string_view store, std::uint64_t done, std::uint64_t total) {
    // A total of zero counts as finished, which also avoids dividing by zero. Otherwise the
    // percentage is rounded down: 3 of 8 gives 300 / 8 = 37.
    unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 100;
    console.err << fmt::format("\r\033[K{} {}: {}%", verb, store, percent) << std::flush;
  };
}

// Erases the progress line, so it has to run before the result or the error is printed; otherwise
// that text would start behind the last percentage.
void EndProgress(Console& console, bool err_is_terminal) {
  if (err_is_terminal) console.err << "\r\033[K" << std::flush;
}

// The running services, or why they cannot be told; empty when none runs.
std::string RunningRefusal() {
  try {
    std::vector<std::string> running = win32::RunningServices();
    if (running.empty()) return "";
    return fmt::format(
        "the service \"{}\" runs on the machine {}: stop it first (orva-admin service stop {})",
        running.front(), win32::MachineFolder(), running.front());
  } catch (const win32::Win32Failure& e) {
    // Failing to find out counts as a refusal too: only an empty result lets a restore go on.
    return fmt::format("whether a service runs on the machine {} cannot be told: {} ({})",
                       win32::MachineFolder(), common::Win32ErrorText(static_cast<int>(e.code)),
                       e.code);
  }
}

}  // namespace

int BackupWith(const std::string& archive, bool err_is_terminal, Console& console) {
  std::vector<win32::BackedUpStore> stores;
  try {
    stores = win32::BackupMachine(archive, kMachineStores,
                                  ProgressTo(console, err_is_terminal, "backing up"));
  } catch (const std::exception& e) {
    EndProgress(console, err_is_terminal);
    console.err << "ERROR: the backup failed: " << e.what() << "\nNothing was written to "
                << archive << ".\n";
    return 1;
  }
  EndProgress(console, err_is_terminal);
  console.out << fmt::format("The machine {} is backed up into {} (owner-only):\n",
                             win32::MachineFolder(), archive);
  for (const auto& store : stores)
    console.out << fmt::format("    {:<14}{}\n", store.name, Size(store.bytes));
  return 0;
}

int RestoreWith(const std::string& archive, bool err_is_terminal, Console& console) {
  if (std::string refusal = RunningRefusal(); !refusal.empty()) {
    console.err << "ERROR: " << refusal << "; nothing was restored.\n";
    return 1;
  }
  win32::RestoredStores restored;
  try {
    // The lambda returns nothing, so throwing is its way to stop the restore; the catch below then
    // prints the refusal as the reason.
    restored = win32::RestoreMachine(
        archive, kMachineStores,
        [] {
          // Once more, right before the stores are replaced: the reading took a while.
          if (std::string refusal = RunningRefusal(); !refusal.empty())
            throw win32::MachineBackupError(refusal);
        },
        ProgressTo(console, err_is_terminal, "checking"));
  } catch (const std::exception& e) {
    EndProgress(console, err_is_terminal);
    console.err << "ERROR: the restore was refused: " << e.what() << "\nNothing was changed.\n";
    return 1;
  }
  EndProgress(console, err_is_terminal);
  console.out << fmt::format("The machine {} is restored from {} (made {} of {}):\n",
                             win32::MachineFolder(), archive, restored.created,
                             restored.source_machine);
  for (const auto& store : restored.restored)
    console.out << fmt::format("    {:<14}{}\n", store.name, Size(store.bytes));
  for (const auto& store : restored.removed)
    console.out << fmt::format("    {:<14}removed: the archive has none\n", store);
  return 0;
}

void AddBackupCommands(CLI::App& app, SubcommandAction& chosen) {
  // Shared ownership keeps the string alive after this function returns: the options write into it
  // during parsing and the stored actions read it later. chosen is held by reference, so it must
  // outlive the callbacks.
  auto archive = std::make_shared<std::string>();
  auto* backup = app.add_subcommand(
      "backup",
      std::string("Copy every store of the machine folder (registry, event log, service records, "
                  "accounts, information store, directory) into one archive FILE, by SQLite's "
                  "online backup: consistent while the service runs and writes. ") +
          kSecretNote);
  backup->add_option("FILE", *archive, "The archive to write (replaced whole once complete)")
      ->required();
  backup->callback([&chosen, archive] {
    chosen = ReadingOnly([archive] {
      Console console = StandardConsole();
      return BackupWith(*archive, win32::IsTerminal(win32::StandardStream::kError), console);
    });
  });

  auto* restore = app.add_subcommand(
      "restore",
      "Replace the machine folder's stores by those of an archive that backup wrote: refused "
      "while a service of the machine runs (stop it, and anything else that uses the machine "
      "folder, first). The whole archive is read and checked before anything changes; a damaged "
      "or foreign file changes nothing. Stores the archive lacks are removed, so that the "
      "machine is as it was backed up. The folder is created when missing");
  restore->add_option("FILE", *archive, "The archive to restore from")->required();
  restore->callback([&chosen, archive] {
    // Stored without ReadingOnly, unlike the backup action, because a restore replaces the stores
    // of the machine folder.
    chosen = [archive] {
      Console console = StandardConsole();
      return RestoreWith(*archive, win32::IsTerminal(win32::StandardStream::kError), console);
    };
  });
}

}  // namespace orva::admin
