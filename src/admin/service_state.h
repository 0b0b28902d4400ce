// What orva-admin status and metrics tell of the service: its state by the service manager's
// records, its program, its process (start, resident size, user) and the counters it publishes
// (logging/service_counters.h) while that very process runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "win32/counter_file.h"
#include "win32/service_manager.h"

namespace orva::admin {

struct ServiceState {
  std::string name;
  bool installed = false;
  std::string error;  // why the state could not be read; empty when it could
  win32::SERVICE_STATUS_PROCESS status{};
  std::string program;                     // ImagePath, as stored (without quotes)
  std::optional<std::int64_t> started_at;  // UTC seconds since 1970, while it runs
  std::optional<std::uint64_t> resident_bytes;
  std::optional<uid_t> user;
  // The counters of the running process; none while it is stopped, or when it has not published
  // them (yet), or when the file left is an earlier run's.
  std::optional<win32::CounterSnapshot> counters;
  std::string counters_error;  // why the counters could not be read

  // Whether a process of the service runs: any state but stopped.
  bool Running() const {
    return installed && error.empty() && status.dwCurrentState != win32::SERVICE_STOPPED;
  }
};

// The service's state now. Reports what it cannot read in the fields above; never throws.
ServiceState ObserveService(const std::string& name);

}  // namespace orva::admin
