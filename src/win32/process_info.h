// What /proc tells of another process of this machine: when it started, its resident size and
// its user. A process that is gone (or a zombie) tells nothing. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace orva::win32 {

// A process's start time in clock ticks after boot (field 22 of /proc/PID/stat): with the
// process id, what tells a process from a later one that got the same id. 0 when it is gone or
// a zombie.
std::uint64_t ProcessStartTime(pid_t pid);

// The moment the process started, in UTC seconds since 1970; none when it is gone.
std::optional<std::int64_t> ProcessStartedAt(pid_t pid);

// The process's resident set size in bytes (VmRSS of /proc/PID/status); none when it is gone.
std::optional<std::uint64_t> ProcessResidentBytes(pid_t pid);

// The process's effective user id; none when it is gone.
std::optional<uid_t> ProcessUser(pid_t pid);

}  // namespace orva::win32
