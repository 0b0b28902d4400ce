#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "admin/reg_error.h"
#include "admin/reg_file.h"
#include "admin/reg_key.h"
#include "admin/reg_messages.h"
#include "admin/reg_operations.h"
#include "win32/file_contents.h"

namespace orva::admin {
namespace {

RegFile ReadRegFile(const std::string& path) {
  std::string bytes;
  try {
    bytes = win32::ReadFileContents(path);
  } catch (const std::system_error& e) {
    throw RegError(fmt::format(reg_text::kReadFile, path, e.code().message()), "");
  }
  try {
    return ParseRegFile(bytes);
  } catch (const RegFileSyntaxError& e) {
    throw RegError(fmt::format(reg_text::kFileSyntax, path, e.line(), e.what()), "");
  }
}

// Runs step, naming the file and line in its failure.
template <typename Step>
void AtLine(const std::string& path, int line, Step&& step) {
  try {
    step();
  } catch (const RegError& e) {
    throw RegError(e.headline(), fmt::format(reg_text::kImportFailed, path, line, e.detail()));
  }
}

void ApplySection(const std::string& path, const RegFileSection& section) {
  KeyName name = ParseKeyName(section.key, RootSpelling::kLongOnly);  // checked by the parser
  if (section.remove) {
    // regedit too takes a missing key as deleted already.
    AtLine(path, section.line, [&] { DeleteKeyTree(name); });
    return;
  }
  std::optional<RegKey> key;
  AtLine(path, section.line,
         [&] { key = RegKey::Create(name, win32::KEY_QUERY_VALUE | win32::KEY_SET_VALUE); });
  for (const auto& entry : section.values) {
    AtLine(path, entry.line, [&] {
      if (entry.remove) {
        key->DeleteValue(entry.value.name);  // a missing value is as good as a deleted one
      } else {
        key->SetValue(entry.value);
      }
    });
  }
}

}  // namespace

int RegImport(const RegArguments& args, Console& console) {
  const std::string& path = args.operands[0];
  RegFile file = ReadRegFile(path);  // the whole file is checked before anything changes

  win32::RegistryTransaction transaction;
  for (const auto& section : file.sections) ApplySection(path, section);
  auto rc = static_cast<win32::DWORD>(transaction.Commit());
  if (rc != win32::ERROR_SUCCESS) {
    throw RegistryFailure(rc, fmt::format(reg_text::kImportCommitFailed, path, reg_text::kCommit));
  }
  return Succeeded(console);
}

}  // namespace orva::admin
