#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "admin/reg_error.h"
#include "admin/reg_file.h"
#include "admin/reg_key.h"
#include "admin/reg_messages.h"
#include "admin/reg_operations.h"
#include "win32/file_contents.h"

namespace orva::admin {
namespace {

// Parents before children, as regedit writes them, so that an import creates them in order.
void AppendSections(RegFile& file, const RegKey& key) {
  RegFileSection section;
  section.key = key.name().FullName();
  for (auto& value : key.Values()) section.values.push_back({std::move(value), false, 0});
  file.sections.push_back(std::move(section));
  for (const auto& child : key.SubkeyNames()) {
    AppendSections(file, RegKey::Open(key.name().Child(child), win32::KEY_READ));
  }
}

}  // namespace

int RegExport(const RegArguments& args, Console& console) {
  RegKey key = RegKey::Open(KeyArgument(args.operands[0]), win32::KEY_READ);
  const std::string& path = args.operands[1];
  std::error_code ignored;  // a file that cannot be looked at shows up when it is written
  if (!args.Has("y") && std::filesystem::exists(path, ignored) &&
      !AskYesNo(console, fmt::format(reg_text::kOverwriteFilePrompt, path))) {
    return Cancelled(console);
  }

  RegFile file;
  AppendSections(file, key);
  std::string text;
  try {
    text = FormatRegFile(file);
  } catch (const std::invalid_argument& e) {
    throw RegError(fmt::format(reg_text::kExportName, key.name().FullName(), e.what()), "");
  }
  try {
    win32::ReplaceFileContents(path, text);
  } catch (const std::system_error& e) {
    throw RegError(fmt::format(reg_text::kWriteFile, path, e.code().message()), e.what());
  }
  return Succeeded(console);
}

}  // namespace orva::admin
