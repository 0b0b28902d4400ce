// orva-admin status: the service as an administrator checks it at a glance: its state by the
// service manager's records, process, uptime, version, where it listens, its log files and
// whether the service's user may write them, the last error events, each calendar source's
// last sync, and the directory's health.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddStatusCommand(CLI::App& app, SubcommandAction& chosen);

// Prints the status (as one JSON object with json); now in UTC seconds since 1970. Returns the
// exit code: 0 whenever the status could be told, whatever it tells.
int ShowStatus(bool json, std::int64_t now, Console& console);

// The health of the directory the machine joined (LDAP), for status's last section.
struct DirectoryHealthReport {
  bool healthy = true;
  // What was checked and what it found, each as a label and a text ("Server", "ldaps://dc1:
  // reachable, certificate valid until ..."), in the order shown.
  std::vector<std::pair<std::string, std::string>> facts;
};

// The directory's health, asked now (connect, TLS, the service DN's bind), and how many of its
// users have logged on here; none when the machine has joined no directory (status then shows
// no directory section, and "directory": null in JSON).
std::optional<DirectoryHealthReport> DirectoryHealth();

}  // namespace orva::admin
