// reg.exe's command line: an operation, its operands (KEY, FILE) and switches such as /v NAME.
// Switches are spelled /v or -v in any case. An argument is taken as a switch when it is "/" or
// "-" followed by letters only, so that paths such as /tmp/orva.reg stay operands.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orva::admin {

enum class RegOperation { kQuery, kAdd, kDelete, kExport, kImport };

struct RegArguments {
  // Without an operation when only help was asked for.
  std::optional<RegOperation> operation;
  bool help = false;  // /?, -?, -h or --help: print the usage and do nothing else
  std::vector<std::string> operands;
  // By lower-case name without its prefix; the value of a switch that takes one.
  std::map<std::string, std::string, std::less<>> switches;

  bool Has(std::string_view name) const { return switches.find(name) != switches.end(); }
  const std::string* Value(std::string_view name) const;
};

// Throws RegError (invalid syntax) naming the argument that is wrong.
RegArguments ParseRegArguments(const std::vector<std::string>& args);

// The usage of one operation, or of reg as a whole.
std::string_view RegUsage(std::optional<RegOperation> operation);

// The operation named by its word on the command line (any case).
std::optional<RegOperation> OperationFromName(std::string_view name);

// "QUERY" and so on, as the usage hint names operations.
std::string_view OperationName(RegOperation operation);

}  // namespace orva::admin
