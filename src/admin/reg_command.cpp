/*
 * Puts reg's command line behind a CLI11 subcommand and runs it. The callback stores an action in
 * chosen; when that action is called, RunReg parses the arguments, answers a help request or picks
 * the function for the operation from a table. Failures thrown as RegError on the way end in
 * RunReg, which prints them and returns 1.
 */
#include "admin/reg_command.h"

#include <fmt/format.h>

#include <ostream>

#include "admin/reg_arguments.h"
#include "admin/reg_error.h"
#include "admin/reg_messages.h"
#include "admin/reg_operations.h"

namespace orva::admin {
namespace {

using Operation = int (*)(const RegArguments&, Console&);

constexpr struct {
  RegOperation operation;
  Operation run;
} kOperationRunners[] = {
    {RegOperation::kQuery, RegQuery},   {RegOperation::kAdd, RegAdd},
    {RegOperation::kDelete, RegDelete}, {RegOperation::kExport, RegExport},
    {RegOperation::kImport, RegImport},
};

// The detail line is left out when empty. With QUERY as the operation, " QUERY" is filled into the
// hint, with its leading blank; without an operation nothing is.
void PrintError(Console& console, const RegError& e, std::optional<RegOperation> operation) {
  console.err << reg_text::kErrorPrefix << e.headline() << '\n';
  if (!e.detail().empty()) console.err << e.detail() << '\n';
  if (e.show_usage()) {
    // reg.exe's hint, with our spelling of the command.
    std::string command = operation ? fmt::format(" {}", OperationName(*operation)) : "";
    console.err << fmt::format(reg_text::kUsageHint, command) << '\n';
  }
}

}  // namespace

void AddRegCommand(CLI::App& app, SubcommandAction& chosen) {
  CLI::App* reg = app.add_subcommand(
      "reg",
      "Query and change the registry with reg.exe's syntax (\"orva-admin reg /?\" for its usage)");
  reg->set_help_flag();  // --help and /? go to our parser, which answers both in reg.exe's style
  reg->prefix_command();
  reg->callback([reg, &chosen] {
    // The closure owns its copy of the arguments, so it does not depend on reg when it runs.
    chosen = [args = reg->remaining()] {
      Console console = StandardConsole();
      return RunReg(args, console);
    };
  });
}

int RunReg(const std::vector<std::string>& args, Console& console) {
  // Looked up before parsing, so that the handler below can name the operation even when
  // ParseRegArguments throws.
  std::optional<RegOperation> operation = args.empty() ? std::nullopt : OperationFromName(args[0]);
  try {
    RegArguments parsed = ParseRegArguments(args);
    // Help must be answered first: parsed.operation may be empty then, and the code below
    // dereferences it.
    if (parsed.help) {
      console.out << RegUsage(parsed.operation);
      return 0;
    }
    // Query and export only read: they refuse a machine folder that is not there.
    bool reads_only =
        *parsed.operation == RegOperation::kQuery || *parsed.operation == RegOperation::kExport;
    if (reads_only && RefusedWithoutMachineFolder(console.err)) return 1;
    for (const auto& entry : kOperationRunners) {
      if (entry.operation == *parsed.operation) return entry.run(parsed, console);
    }
    return 1;
  } catch (const RegError& e) {
    PrintError(console, e, operation);
    return 1;
  }
}

}  // namespace orva::admin
