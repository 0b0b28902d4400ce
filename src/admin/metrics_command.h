// orva-admin metrics: the service and the machine in Prometheus' text exposition format (0.0.4),
// for node_exporter's textfile collector or any scraper.
#pragma once

#include <cstdint>
#include <string>

#include "admin/console.h"
#include "admin/subcommand.h"

namespace orva::admin {

void AddMetricsCommand(CLI::App& app, SubcommandAction& chosen);

// The exposition text of the machine now; now in UTC seconds since 1970 (for ages).
std::string MetricsText(std::int64_t now);

// Prints it, or writes it to output (whole or not at all, mode 0644) when output is not empty.
int WriteMetrics(const std::string& output, Console& console);

}  // namespace orva::admin
