/*
 * Carries out the ADD operation: creates a key and, when /v or /ve names one, sets a value in it.
 * The switches are turned into a complete RegValue first, and the key is opened or created after
 * that, so a wrong type or unreadable data leaves no new key behind. An existing value is replaced
 * after a yes or with /f.
 */
#include <fmt/format.h>

#include <stdexcept>

#include "admin/reg_error.h"
#include "admin/reg_key.h"
#include "admin/reg_messages.h"
#include "admin/reg_operations.h"
#include "admin/reg_value_text.h"

namespace orva::admin {
namespace {

// The value that /v or /ve, /t, /s and /d describe; checked before the registry is touched.
RegValue ValueArgument(const RegArguments& args) {
  RegValue value;
  // The empty name is the default value, which is what /ve asks for.
  value.name = args.Has("v") ? *args.Value("v") : "";
  value.type = win32::REG_SZ;
  // The type is settled first, because the checks of /s and the reading of /d depend on it.
  if (const std::string* type = args.Value("t")) {
    auto settable = SettableType(*type);
    if (!settable) {
      throw InvalidSyntax(
          fmt::format("/t {} is not a type add can set: use REG_SZ, REG_EXPAND_SZ, REG_DWORD, "
                      "REG_QWORD, REG_MULTI_SZ, "
                      "REG_BINARY or REG_NONE.",
                      *type));
    }
    value.type = *settable;
  }
  std::string_view separator = kDefaultMultiStringSeparator;
  if (const std::string* s = args.Value("s")) {
    if (value.type != win32::REG_MULTI_SZ)
      throw InvalidSyntax("/s is the separator of REG_MULTI_SZ data only.");
    if (s->size() != 1) throw InvalidSyntax(fmt::format("/s \"{}\" must be one character.", *s));
    // A view of the string held by args, which outlives its use below.
    separator = *s;
  }
  try {
    // A missing /d is read as empty text, and the type decides what that means.
    value.data = DataFromText(value.type, args.Has("d") ? *args.Value("d") : "", separator);
  } catch (const std::invalid_argument& e) {
    // The converter knows nothing of switches, so its complaint is rethrown as a syntax error that
    // names the value.
    throw InvalidSyntax(fmt::format("/d for the value {}: {}.", ValueLabel(value.name), e.what()));
  }
  return value;
}

}  // namespace

int RegAdd(const RegArguments& args, Console& console) {
  KeyName name = KeyArgument(args.operands[0]);
  bool sets_value = args.Has("v") || args.Has("ve");
  // Without a value to set, /t, /s and /d have nothing to describe and are refused rather than
  // ignored.
  if (!sets_value) {
    for (const char* data_switch : {"t", "s", "d"}) {
      if (args.Has(data_switch)) {
        throw InvalidSyntax(
            fmt::format("/{} describes a value: name it with /v NAME or /ve.", data_switch));
      }
    }
    RegKey::Create(name, win32::KEY_READ);
    return Succeeded(console);
  }

  RegValue value = ValueArgument(args);
  RegKey key = RegKey::Create(name, win32::KEY_QUERY_VALUE | win32::KEY_SET_VALUE);
  // A value can be found only in a key that existed before, so answering no leaves the registry as
  // it was.
  if (!args.Has("f") && key.FindValue(value.name)) {
    std::string shown = value.name.empty() ? std::string(kDefaultValueName) : value.name;
    if (!AskYesNo(console, fmt::format(reg_text::kOverwriteValuePrompt, shown)))
      return Cancelled(console);
  }
  key.SetValue(value);
  return Succeeded(console);
}

}  // namespace orva::admin
