// The installed service on a test's machine, as whole-program tests drive it: orva-admin for the
// machine's preparation, the service run in the foreground by the service manager on a free
// port, and stopped by SIGTERM, which it must survive cleanly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_folder.h"

namespace orva::testing {

// The date of today + days at local time, as an iCalendar date.
std::string LocalDate(int days);

// Runs orva-admin with arguments (and stdin_text on its standard input); a failure fails the test.
void Admin(const std::vector<std::string>& arguments, const std::string& stdin_text = {});

// The service's settings: Orva on port, its request log and its full trace in the machine folder.
void WriteSettings(const MachineFolder& machine, int port);

// Installs the service (a systemd unit, should systemd run this host, stays in the folder).
void InstallOrva(const MachineFolder& machine);

// Orva on port, answering at address: null when it ended at start (its output tells why).
std::unique_ptr<ChildProcess> StartOrva(int port, const std::string& output_file,
                                        const std::string& address = "127.0.0.1");
// Settings and start on a free port, a few times should another test take the port first; null
// (with a test failure naming the output) when it never started. port is the one it listens on.
std::unique_ptr<ChildProcess> StartOrvaOnAFreePort(const MachineFolder& machine, int& port);

// Stops Orva; it must end by itself with exit code 0 (the sanitizers report at the exit too).
void StopOrva(std::unique_ptr<ChildProcess>& orva);

}  // namespace orva::testing
