// systemd-analyze's rating of a unit file's exposure, without a running systemd.
#pragma once

#include <optional>
#include <string>

namespace orva::testing {

// The overall exposure level that "systemd-analyze security --offline=yes" gives the unit file
// (0.0 safe .. 10.0 exposed); nullopt when systemd-analyze is missing or gave none, with its output
// in *output.
std::optional<double> SecurityExposure(const std::string& unit_file, std::string* output);

}  // namespace orva::testing
