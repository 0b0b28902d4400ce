// The machine folder: the one place where all persistent state of this machine lives (the
// registry hive, and in later layers the event log, service records, accounts, information
// store and directory).
//
// It is named by the environment variable ORVA_MACHINE, default /var/lib/orva. Files in it are
// created owner-only (0600, folders 0700) because they hold password verifiers and private
// calendars. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace orva::win32 {

inline constexpr const char* kMachineEnvironmentVariable = "ORVA_MACHINE";
inline constexpr const char* kDefaultMachineFolder = "/var/lib/orva";

// The machine folder's path, read from ORVA_MACHINE on first use.
std::string MachineFolder();

// Points this process at another machine folder (tests, and programs with a --machine option).
// Stores opened on the old folder are closed at their next use and reopened on the new one;
// handles into the old folder become invalid.
void SetMachineFolder(const std::string& path);

// Changes each time SetMachineFolder is called, so stores can tell that they must reopen.
std::uint64_t MachineGeneration();

// Whether the machine folder exists as a folder. Opening a store creates a missing one, so a tool
// that only reads asks first and refuses, rather than leave an empty machine behind a typo.
bool MachineFolderExists();
// Whether FILE exists in the machine folder: a reader that would rather not create a store asks.
bool MachineFileExists(const std::string& file);

// Creates the machine folder (0700) when it is missing and returns the path of FILE inside it.
// Throws std::system_error when the folder cannot be created.
std::string MachineFile(const std::string& file);

}  // namespace orva::win32
