/*
 * Turns the words after "reg" into a checked RegArguments and supplies the usage texts. One table,
 * kOperations, drives it: a row gives an operation's operands, its switches, the switches that
 * exclude one another and its usage, and the parser has no code for a single operation. Parsing
 * finds the row by name, sorts the remaining words into operands and switches, then checks the
 * operand count and the exclusions. Mistakes are thrown as RegError, while a request for help
 * returns early with help set and the rest unchecked.
 */
#include "admin/reg_arguments.h"

#include <fmt/format.h>

#include <span>

#include "admin/reg_error.h"
#include "common/ascii_case.h"

namespace orva::admin {
namespace {

struct SwitchSpec {
  std::string_view name;  // lower case, without its prefix
  // True when the next argument belongs to the switch.
  bool takes_value;
};

// A row holds views and spans and owns nothing, so what it refers to must live as long as the
// table; here these are constants of the same file.
struct OperationSpec {
  RegOperation operation;
  std::string_view name;
  // Their number is what the parser enforces; the names appear in its messages.
  std::span<const std::string_view> operands;
  std::span<const SwitchSpec> switches;
  std::span<const std::string_view> exclusive;  // at most one of these switches
  std::string_view usage;
};

constexpr std::string_view kKey[] = {"KEY"};
constexpr std::string_view kKeyFile[] = {"KEY", "FILE"};
constexpr std::string_view kFile[] = {"FILE"};

// A letter's meaning belongs to the operation: /s is a plain flag for QUERY but takes the
// separator for ADD.
constexpr SwitchSpec kQuerySwitches[] = {{"v", true}, {"ve", false}, {"s", false}};
constexpr SwitchSpec kAddSwitches[] = {{"v", true}, {"ve", false}, {"t", true},
                                       {"s", true}, {"d", true},   {"f", false}};
constexpr SwitchSpec kDeleteSwitches[] = {{"v", true}, {"ve", false}, {"va", false}, {"f", false}};
constexpr SwitchSpec kExportSwitches[] = {{"y", false}};

// Names used here must also be in the operation's switch list, or the parser refuses them before
// the exclusion is checked.
constexpr std::string_view kValueChoice[] = {"v", "ve"};
constexpr std::string_view kDeleteChoice[] = {"v", "ve", "va"};

constexpr std::string_view kKeySyntax =
    "  KEY   HKLM or HKEY_LOCAL_MACHINE, HKCU or HKEY_CURRENT_USER (any case),\n"
    "        optionally followed by \\ and the path of a subkey\n";

// This usage and the next three are format strings that take in kKeySyntax, so a literal brace in
// them must be doubled. They are built at program start, unlike the plain constants further down.
const std::string kQueryUsage = fmt::format(
    "orva-admin reg QUERY KEY [/v NAME | /ve] [/s]\n"
    "\n"
    "Prints the values and the subkeys of a key.\n"
    "\n"
    "{}"
    "  /v    print the value NAME only\n"
    "  /ve   print the default value (the value without a name) only\n"
    "  /s    go through every subkey below KEY as well, each in a block of its own;\n"
    "        with /v or /ve, print the keys that have the value\n"
    "\n"
    "Example:\n"
    "  orva-admin reg query \"HKLM\\Software\\TARROW\\Orva\" /v Port\n",
    kKeySyntax);

// The doubled backslashes print as one: the reader sees \0, the two characters to type between
// strings.
const std::string kAddUsage = fmt::format(
    "orva-admin reg ADD KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "\n"
    "Creates a key and the keys along its path, and sets one of its values.\n"
    "\n"
    "{}"
    "  /v    the value NAME to set\n"
    "  /ve   set the default value (the value without a name)\n"
    "  /t    REG_SZ (the default), REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_MULTI_SZ,\n"
    "        REG_BINARY or REG_NONE\n"
    "  /s    the one character that separates the strings of REG_MULTI_SZ data\n"
    "        (default: the two characters \\0)\n"
    "  /d    the DATA: text; a number for REG_DWORD and REG_QWORD, decimal or 0x and\n"
    "        hexadecimal; hex digits for REG_BINARY (none: empty text, or zero)\n"
    "  /f    overwrite an existing value without asking\n"
    "\n"
    "Examples:\n"
    "  orva-admin reg add \"HKLM\\Software\\TARROW\\Orva\" /v Port /t REG_DWORD /d 8080 /f\n"
    "  orva-admin reg add \"HKLM\\Software\\TARROW\\Orva\" /v Hosts /t REG_MULTI_SZ /d \"a\\0b\"\n",
    kKeySyntax);

const std::string kDeleteUsage = fmt::format(
    "orva-admin reg DELETE KEY [/v NAME | /ve | /va] [/f]\n"
    "\n"
    "Deletes a value, or a key with every key below it.\n"
    "\n"
    "{}"
    "  /v    delete the value NAME\n"
    "  /ve   delete the default value (the value without a name)\n"
    "  /va   delete every value of the key\n"
    "        (none of these: delete the key and all its subkeys)\n"
    "  /f    delete without asking\n"
    "\n"
    "Example:\n"
    "  orva-admin reg delete \"HKLM\\Software\\TARROW\\Orva\" /v Port /f\n",
    kKeySyntax);

const std::string kExportUsage = fmt::format(
    "orva-admin reg EXPORT KEY FILE [/y]\n"
    "\n"
    "Writes a key and every key below it to FILE in the .reg format\n"
    "(\"Windows Registry Editor Version 5.00\", 8-bit text as the registry stores it).\n"
    "\n"
    "{}"
    "  FILE  the file to write; it is replaced as a whole or not at all\n"
    "  /y    overwrite an existing FILE without asking\n"
    "\n"
    "Example:\n"
    "  orva-admin reg export \"HKLM\\Software\\TARROW\" tarrow.reg\n",
    kKeySyntax);

constexpr std::string_view kImportUsage =
    "orva-admin reg IMPORT FILE\n"
    "\n"
    "Applies a .reg file (\"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"; 8-bit, UTF-8 "
    "or\n"
    "UTF-16 text): [KEY] creates a key, [-KEY] deletes one with its subkeys, \"NAME\"=DATA and\n"
    "@=DATA set values, \"NAME\"=- deletes one. The whole file is checked first and applied in\n"
    "one transaction: a file with an error changes nothing.\n"
    "\n"
    "Example:\n"
    "  orva-admin reg import tarrow.reg\n";

constexpr std::string_view kOverallUsage =
    "orva-admin reg OPERATION [ARGUMENTS]\n"
    "\n"
    "The registry of this machine, with the syntax of Windows' reg.exe. Switches may be\n"
    "written /v or -v, in any case.\n"
    "\n"
    "Operations:\n"
    "  QUERY   print values and subkeys\n"
    "  ADD     create a key, set a value\n"
    "  DELETE  delete a value or a key\n"
    "  EXPORT  write keys to a .reg file\n"
    "  IMPORT  apply a .reg file\n"
    "\n"
    "\"orva-admin reg OPERATION /?\" prints the usage of one operation.\n";

// The rows keep views of the usage strings, which are built at program start in the order of their
// definitions. The table must therefore stay below them, or it would take views of strings not yet
// constructed.
const OperationSpec kOperations[] = {
    {RegOperation::kQuery, "QUERY", kKey, kQuerySwitches, kValueChoice, kQueryUsage},
    {RegOperation::kAdd, "ADD", kKey, kAddSwitches, kValueChoice, kAddUsage},
    {RegOperation::kDelete, "DELETE", kKey, kDeleteSwitches, kDeleteChoice, kDeleteUsage},
    {RegOperation::kExport, "EXPORT", kKeyFile, kExportSwitches, {}, kExportUsage},
    {RegOperation::kImport, "IMPORT", kFile, {}, {}, kImportUsage},
};

// Has to be asked before LooksLikeSwitch: "/?" has no letter and would pass as an operand, and
// "-h" would be an unknown switch.
bool IsHelp(std::string_view arg) {
  return arg == "/?" || arg == "-?" || arg == "-h" || arg == "--help";
}

// A prefix followed by letters alone. "/v" and "-ve" qualify; "-5", a lone "-" and "/tmp/x.reg" do
// not and become operands, while "/tmp" counts as a switch.
bool LooksLikeSwitch(std::string_view arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
  for (char c : arg.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// The pointer leads into the static table and stays valid; null means an unknown name.
const OperationSpec* FindSpec(std::string_view name) {
  for (const auto& spec : kOperations) {
    if (common::SameNoCase(name, spec.name)) return &spec;
  }
  return nullptr;
}

// An operation without a row would get that of QUERY, so a new one needs its row in the table.
const OperationSpec& SpecOf(RegOperation operation) {
  for (const auto& spec : kOperations) {
    if (spec.operation == operation) return spec;
  }
  return kOperations[0];
}

// Joins the names with blanks, e.g. "KEY FILE" for EXPORT.
std::string OperandList(const OperationSpec& spec) {
  std::string list;
  for (auto operand : spec.operands) list += (list.empty() ? "" : " ") + std::string(operand);
  return list;
}

}  // namespace

// Null means the switch was not given; a switch without a value yields an empty string. The
// pointer lives as long as this object's entry.
const std::string* RegArguments::Value(std::string_view name) const {
  auto it = switches.find(name);
  return it == switches.end() ? nullptr : &it->second;
}

std::optional<RegOperation> OperationFromName(std::string_view name) {
  const OperationSpec* spec = FindSpec(name);
  return spec ? std::optional(spec->operation) : std::nullopt;
}

// For example, "add HKLM\Software /v Port /d 1" yields kAdd, the one operand HKLM\Software, and
// the switches v = "Port" and d = "1".
RegArguments ParseRegArguments(const std::vector<std::string>& args) {
  RegArguments parsed;
  if (!args.empty() && IsHelp(args[0])) {
    parsed.help = true;
    return parsed;
  }
  if (args.empty()) throw InvalidSyntax("Name an operation: QUERY, ADD, DELETE, EXPORT or IMPORT.");
  const OperationSpec* spec = FindSpec(args[0]);
  if (!spec) {
    throw InvalidSyntax(fmt::format(
        "\"{}\" is not an operation; use QUERY, ADD, DELETE, EXPORT or IMPORT.", args[0]));
  }
  // Set before the loop, so that a later "/?" returns with the operation known and its own usage
  // can be shown.
  parsed.operation = spec->operation;

  // Help wins over anything else on the line, so the first error is kept until the end.
  std::optional<RegError> error;
  // Later errors are dropped, so the message is about the first mistake on the line.
  auto fail = [&](std::string detail) {
    if (!error) error = InvalidSyntax(std::move(detail));
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      parsed.help = true;
      return parsed;
    }
    if (!LooksLikeSwitch(arg)) {
      parsed.operands.push_back(arg);
      continue;
    }
    // Lower case matches the spelling in the tables and becomes the key under which callers look
    // the switch up.
    std::string name = common::AsciiLowercase(arg.substr(1));
    const SwitchSpec* sw = nullptr;
    for (const auto& candidate : spec->switches) {
      if (candidate.name == name) sw = &candidate;
    }
    if (!sw) {
      fail(fmt::format("{} is not a switch of REG {}.", arg, spec->name));
      // Whether an unknown switch has a value cannot be told, so the next word is judged by
      // itself. A wrong guess does not show, since the kept error is thrown before the operands
      // are counted.
      continue;
    }
    // The loop goes on so that the repeated switch still consumes its value, which might otherwise
    // be taken for a request for help.
    if (parsed.Has(name)) fail(fmt::format("{} is given twice.", arg));
    std::string value;
    if (sw->takes_value) {
      if (i + 1 == args.size()) {
        fail(fmt::format("{} needs a value after it.", arg));
        continue;
      }
      // Taken as it stands, even when it looks like a switch or a request for help: "/d /f" makes
      // "/f" the data, and "/d /?" makes "/?" the data.
      value = args[++i];
    }
    parsed.switches.emplace(name, value);
  }
  // Comes before the operand count, since a mistyped switch may have left its value among the
  // operands.
  if (error) throw *error;

  if (parsed.operands.size() != spec->operands.size()) {
    if (parsed.operands.size() < spec->operands.size()) {
      throw InvalidSyntax(fmt::format("REG {} needs {}.", spec->name, OperandList(*spec)));
    }
    // The index is that of the first surplus operand: QUERY takes one, so of "A B" it names
    // operands[1], which is B.
    throw InvalidSyntax(fmt::format("\"{}\" is one argument too many: REG {} takes {}.",
                                    parsed.operands[spec->operands.size()], spec->name,
                                    OperandList(*spec)));
  }
  // Holds the first exclusive switch found, in the order of the table and not of the line: "/ve
  // /v" is reported as "/v and /ve".
  std::string chosen;
  for (auto name : spec->exclusive) {
    if (!parsed.Has(name)) continue;
    if (!chosen.empty())
      throw InvalidSyntax(fmt::format("/{} and /{} cannot be used together.", chosen, name));
    chosen = name;
  }
  return parsed;
}

// Without an operation the general usage is returned. Either way the view is of static text, which
// the caller may keep.
std::string_view RegUsage(std::optional<RegOperation> operation) {
  return operation ? SpecOf(*operation).usage : kOverallUsage;
}

std::string_view OperationName(RegOperation operation) { return SpecOf(operation).name; }

}  // namespace orva::admin
