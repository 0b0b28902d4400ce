/*
 * Deletes one value, all values of a key, or a key with its subtree, as the switches of RegDelete
 * choose. Each path first opens the key, so that a missing one fails before the user is asked; /f
 * skips the question. Deletions that take several steps run inside Atomically.
 */
#include <fmt/format.h>

#include "admin/reg_error.h"
#include "admin/reg_key.h"
#include "admin/reg_messages.h"
#include "admin/reg_operations.h"
#include "admin/reg_value_text.h"

namespace orva::admin {
namespace {

RegError NotFound(const std::string& detail) {
  return RegistryFailure(win32::ERROR_FILE_NOT_FOUND, detail);
}

// Runs change inside one registry transaction, so that it happens whole or not at all.
template <typename Change>
void Atomically(Change&& change) {
  // If change throws, Commit is never reached and the exception goes on to the caller.
  win32::RegistryTransaction transaction;
  change();
  auto rc = static_cast<win32::DWORD>(transaction.Commit());
  if (rc != win32::ERROR_SUCCESS) throw RegistryFailure(rc, reg_text::kCommit);
}

// With /ve there is no /v, and the empty name stands for the key's default value.
int DeleteOneValue(const RegArguments& args, Console& console, const KeyName& name) {
  std::string value_name = args.Has("v") ? *args.Value("v") : "";
  RegKey key = RegKey::Open(name, win32::KEY_QUERY_VALUE | win32::KEY_SET_VALUE);
  std::string detail = fmt::format(reg_text::kDeleteValue, ValueLabel(value_name), name.FullName());
  if (!key.FindValue(value_name)) throw NotFound(detail);
  if (!args.Has("f")) {
    std::string shown = value_name.empty() ? std::string(kDefaultValueName) : value_name;
    if (!AskYesNo(console, fmt::format(reg_text::kDeleteValuePrompt, shown)))
      return Cancelled(console);
  }
  // Checked again although FindValue succeeded, because the value can vanish while the prompt
  // waits for an answer.
  if (!key.DeleteValue(value_name)) throw NotFound(detail);
  return Succeeded(console);
}

int DeleteAllValues(const RegArguments& args, Console& console, const KeyName& name) {
  RegKey::Open(name, win32::KEY_QUERY_VALUE);
  if (!args.Has("f") &&
      !AskYesNo(console, fmt::format(reg_text::kDeleteAllValuesPrompt, name.FullName()))) {
    return Cancelled(console);
  }
  Atomically([&] {
    // Opened anew, so that listing and deleting both happen within the transaction.
    RegKey key = RegKey::Open(name, win32::KEY_QUERY_VALUE | win32::KEY_SET_VALUE);
    for (const auto& value : key.Values()) key.DeleteValue(value.name);
  });
  return Succeeded(console);
}

int DeleteKey(const RegArguments& args, Console& console, const KeyName& name) {
  // An empty path means the name is a root key alone, which is refused before anything is opened.
  if (name.path.empty()) {
    throw InvalidKeyName(fmt::format(reg_text::kDeleteRoot, name.root_name));
  }
  RegKey::Open(name, win32::KEY_READ);
  if (!args.Has("f") &&
      !AskYesNo(console, fmt::format(reg_text::kDeleteKeyPrompt, name.FullName()))) {
    return Cancelled(console);
  }
  Atomically([&] {
    if (!DeleteKeyTree(name)) throw NotFound(fmt::format(reg_text::kDeleteKey, name.FullName()));
  });
  return Succeeded(console);
}

}  // namespace

// Expects the key as the first operand. /v and /ve are tested before /va; without any of them the
// whole key goes.
int RegDelete(const RegArguments& args, Console& console) {
  KeyName name = KeyArgument(args.operands[0]);
  if (args.Has("v") || args.Has("ve")) return DeleteOneValue(args, console, name);
  if (args.Has("va")) return DeleteAllValues(args, console, name);
  return DeleteKey(args, console, name);
}

}  // namespace orva::admin
