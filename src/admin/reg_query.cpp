/*
 * Answers a query by opening the named key and collecting the text of its values, and of its
 * subkeys where asked, in one string that is written out at the very end. The recursive walks go
 * depth first and append to that same string. Failures leave as exceptions, so the final write is
 * reached only when everything was read.
 */
#include <fmt/format.h>

#include <ostream>

#include "admin/reg_error.h"
#include "admin/reg_key.h"
#include "admin/reg_messages.h"
#include "admin/reg_operations.h"
#include "admin/reg_value_text.h"

namespace orva::admin {
namespace {

constexpr char kIndent[] = "    ";  // reg.exe's separator, before the name and between the columns

void AppendValue(std::string& out, const RegValue& value) {
  // Slot 0 is used three times, as the indent and as both column gaps: "    Port    REG_DWORD
  // 0x1f90".
  out += fmt::format("{0}{1}{0}{2}{0}{3}\n", kIndent,
                     value.name.empty() ? kDefaultValueName : value.name, TypeName(value.type),
                     DataText(value.type, value.data));
}

// One key's block: its name, its values, a blank line.
void AppendBlock(std::string& out, const RegKey& key, const std::vector<RegValue>& values) {
  out += key.name().FullName() + "\n";
  for (const auto& value : values) AppendValue(out, value);
  out += "\n";
}

// The child names are listed before the first descent. If a child is deleted before its turn, Open
// throws and the whole query fails.
void AppendTree(std::string& out, const RegKey& key) {
  AppendBlock(out, key, key.Values());
  for (const auto& child : key.SubkeyNames())
    AppendTree(out, RegKey::Open(key.name().Child(child), win32::KEY_READ));
}

// Blocks of the keys from key down that have the value; returns how many there were.
int AppendMatches(std::string& out, const RegKey& key, const std::string& value_name) {
  int matches = 0;
  // A key without the value adds no block, but its subkeys are still searched.
  if (auto value = key.FindValue(value_name)) {
    AppendBlock(out, key, {*value});
    ++matches;
  }
  for (const auto& child : key.SubkeyNames()) {
    matches +=
        AppendMatches(out, RegKey::Open(key.name().Child(child), win32::KEY_READ), value_name);
  }
  return matches;
}

}  // namespace

int RegQuery(const RegArguments& args, Console& console) {
  RegKey key = RegKey::Open(KeyArgument(args.operands[0]), win32::KEY_READ);
  bool one_value = args.Has("v") || args.Has("ve");
  // With ve alone, the name is the one that RegValue uses for a key's default value.
  std::string value_name = args.Has("v") ? *args.Value("v") : "";
  std::string out = "\n";  // built whole, so that a failure halfway prints nothing but the error

  if (one_value && args.Has("s")) {
    int matches = AppendMatches(out, key, value_name);
    if (matches == 0) {
      // No registry call failed here; the code is supplied so that a search without a match is
      // reported like a missing value.
      throw RegistryFailure(win32::ERROR_FILE_NOT_FOUND,
                            fmt::format(reg_text::kReadValue, ValueLabel(value_name),
                                        key.name().FullName() + " or below"));
    }
    out += fmt::format(reg_text::kSearchSummary, matches) + "\n";
  } else if (one_value) {
    auto value = key.FindValue(value_name);
    if (!value) {
      throw RegistryFailure(
          win32::ERROR_FILE_NOT_FOUND,
          fmt::format(reg_text::kReadValue, ValueLabel(value_name), key.name().FullName()));
    }
    AppendBlock(out, key, {*value});
  } else if (args.Has("s")) {
    AppendTree(out, key);
  } else {
    AppendBlock(out, key, key.Values());
    // Direct subkeys are only named, not opened, so one that the user may not read does not make
    // the listing fail.
    for (const auto& child : key.SubkeyNames()) out += key.name().Child(child).FullName() + "\n";
  }
  console.out << out;
  return 0;
}

}  // namespace orva::admin
