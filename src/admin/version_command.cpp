/*
 * Loads a program file's version resource into one memory block and prints it as aligned text or
 * as a JSON object. ShowVersion gathers a VersionReport that both printers take; its fixed info
 * points into the block, so the block must live until the printing is done. FailureText words the
 * loader's error codes. ProgramVersion takes the same steps, size first and then the data, but
 * answers a failure with an empty optional and prints nothing.
 */
#include "admin/version_command.h"

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "common/json_text.h"
#include "common/win32_error_text.h"
#include "win32/module.h"
#include "win32/resource.h"
#include "win32/utf16_text.h"
#include "win32/version_block.h"

namespace orva::admin {
namespace {

using win32::DWORD;

// Why a file's version information cannot be shown, by the loader's code.
struct Failure {
  DWORD code;
  const char* text;  // {} is the file
};
// Codes not listed here get the system's message from FailureText. Each text is a format string
// chosen at run time, so the compiler does not check its one {}.
constexpr Failure kFailures[] = {
    {win32::ERROR_FILE_NOT_FOUND, "ERROR: {} does not exist."},
    {win32::ERROR_PATH_NOT_FOUND, "ERROR: {} does not exist."},
    {win32::ERROR_BAD_EXE_FORMAT, "ERROR: {} is not a program file (neither ELF nor Windows PE)."},
    {win32::ERROR_RESOURCE_DATA_NOT_FOUND, "ERROR: {} has no version information."},
    {win32::ERROR_RESOURCE_TYPE_NOT_FOUND, "ERROR: {} has no version information."},
    {win32::ERROR_INVALID_DATA, "ERROR: {} has a damaged version resource."},
};

std::string FailureText(const std::string& file, DWORD code) {
  for (const auto& f : kFailures) {
    if (f.code == code) return fmt::format(fmt::runtime(f.text), file);
  }
  // A null reason falls back to the number, as in "Win32 error 1234.".
  const char* reason = common::SystemMessageText(code);
  return fmt::format("ERROR: {} cannot be read: {}", file,
                     reason ? reason : fmt::format("Win32 error {}.", code));
}

// A type without a name here, such as 6, gives "?"; PrintText puts the number beside it, so
// nothing is lost.
const char* FileTypeName(DWORD type) {
  switch (type) {
    case 0:
      return "unknown";
    case 1:
      return "application";
    case 2:
      return "DLL";
    case 3:
      return "driver";
    case 4:
      return "font";
    case 5:
      return "virtual device";
    case 7:
      return "static library";
    default:
      return "?";
  }
}

std::string Version(DWORD ms, DWORD ls) {
  return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

// Version texts are UTF-16: as UTF-8, so that the listing reads as the resource does.
std::string JsonUtf16(std::u16string_view text) {
  return common::JsonString(win32::Utf8FromUtf16(text));
}

struct VersionReport {
  std::string file;
  // Points into the block ShowVersion holds; null when the resource has no fixed info, and the
  // printers then leave those fields out.
  const win32::VS_FIXEDFILEINFO* fixed = nullptr;
  std::vector<std::string> translations;  // "040904E4"
  std::vector<win32::VersionString> strings;
};

void PrintText(const VersionReport& r, std::ostream& out) {
  out << fmt::format("{:<17}{}\n", "File:", r.file);
  if (r.fixed) {
    out << fmt::format("{:<17}{}\n",
                       "FileVersion:", Version(r.fixed->dwFileVersionMS, r.fixed->dwFileVersionLS));
    out << fmt::format("{:<17}{}\n", "ProductVersion:",
                       Version(r.fixed->dwProductVersionMS, r.fixed->dwProductVersionLS));
    // Only the bits the mask marks as valid are shown: flags 0x3 under mask 0x1 print as
    // 0x00000001.
    out << fmt::format("{:<17}0x{:08X}\n",
                       "FileFlags:", r.fixed->dwFileFlags & r.fixed->dwFileFlagsMask);
    out << fmt::format("{:<17}0x{:08X}\n", "FileOS:", r.fixed->dwFileOS);
    out << fmt::format("{:<17}{} ({})\n", "FileType:", r.fixed->dwFileType,
                       FileTypeName(r.fixed->dwFileType));
  }
  if (!r.translations.empty())
    out << fmt::format("{:<17}{}\n", "Translation:", fmt::join(r.translations, " "));
  std::u16string table;
  for (const auto& s : r.strings) {
    // A heading starts wherever the table name changes, so strings of one table must stand
    // together. The address test catches the first string, whose table name could be empty and so
    // equal the initial value.
    if (s.table != table || &s == &r.strings.front()) {
      table = s.table;
      out << fmt::format("\nStringFileInfo\\{}\n", win32::Utf8FromUtf16(table));
    }
    out << fmt::format("    {:<21}{}\n", win32::Utf8FromUtf16(s.name) + ":",
                       win32::Utf8FromUtf16(s.value));
  }
}

void PrintJson(const VersionReport& r, std::ostream& out) {
  // A path is bytes: a UTF-8 one reads as it is, another gets U+FFFD where it is no UTF-8.
  out << "{\"File\": " << common::JsonString(r.file);
  if (r.fixed) {
    out << fmt::format(
        ", \"FileVersion\": \"{}\", \"ProductVersion\": \"{}\", \"FileFlags\": {}, "
        "\"FileOS\": {}, \"FileType\": {}",
        Version(r.fixed->dwFileVersionMS, r.fixed->dwFileVersionLS),
        Version(r.fixed->dwProductVersionMS, r.fixed->dwProductVersionLS),
        r.fixed->dwFileFlags & r.fixed->dwFileFlagsMask, r.fixed->dwFileOS, r.fixed->dwFileType);
  }
  out << ", \"Translations\": [";
  // Written without escaping: ShowVersion builds these texts from hex digits alone.
  for (std::size_t i = 0; i < r.translations.size(); ++i)
    out << (i ? ", " : "") << '"' << r.translations[i] << '"';
  out << "], \"StringFileInfo\": {";
  std::u16string table;
  for (const auto& s : r.strings) {
    bool first = &s == &r.strings.front();
    if (first || s.table != table) {
      // A new table first closes the object of the one before it; the first has none to close.
      out << (first ? "" : "}, ") << JsonUtf16(s.table) << ": {";
      table = s.table;
    } else {
      out << ", ";
    }
    out << JsonUtf16(s.name) << ": " << JsonUtf16(s.value);
  }
  // Without strings, only StringFileInfo and the outer object are open; otherwise the last table's
  // object is open too and needs a third brace.
  out << (r.strings.empty() ? "}}\n" : "}}}\n");
}

}  // namespace

std::optional<std::string> ProgramVersion(const std::string& file) {
  DWORD handle = 0;
  DWORD size = win32::GetFileVersionInfoSize(file.c_str(), &handle);
  if (size == 0) return std::nullopt;
  auto block = std::make_unique<std::uint8_t[]>(size);
  void* value = nullptr;
  win32::UINT length = 0;
  // The length is checked before the cast, so a root value shorter than the structure is never
  // read as one.
  if (!win32::GetFileVersionInfo(file.c_str(), handle, size, block.get()) ||
      !win32::VerQueryValue(block.get(), "\\", &value, &length) ||
      length < sizeof(win32::VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  const auto* fixed = static_cast<const win32::VS_FIXEDFILEINFO*>(value);
  // The text is built while the block still exists; the caller gets a string that does not depend
  // on it.
  return Version(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
}

int ShowVersion(const std::string& file, bool json, Console& console) {
  VersionReport report;
  report.file = file;
  if (file.empty()) {
    // A null module means the running program. If its path cannot be had, the name stays empty and
    // the size query below decides what is reported.
    char own[PATH_MAX];
    if (win32::GetModuleFileName(nullptr, own, sizeof own) > 0) report.file = own;
  }
  DWORD handle = 0;
  DWORD size = win32::GetFileVersionInfoSize(report.file.c_str(), &handle);
  if (size == 0) {
    console.err << FailureText(report.file, win32::GetLastError()) << '\n';
    return 1;
  }
  auto block = std::make_unique<std::uint8_t[]>(size);
  if (!win32::GetFileVersionInfo(report.file.c_str(), handle, size, block.get())) {
    console.err << FailureText(report.file, win32::GetLastError()) << '\n';
    return 1;
  }
  void* value = nullptr;
  win32::UINT length = 0;
  if (win32::VerQueryValue(block.get(), "\\", &value, &length))
    report.fixed = static_cast<const win32::VS_FIXEDFILEINFO*>(value);
  // A missing translation list is no error: the report just has none.
  if (win32::VerQueryValue(block.get(), "\\VarFileInfo\\Translation", &value, &length)) {
    // Each translation is four bytes, language then code page: 0x0409 and 0x04E4 become
    // "040904E4". The bound drops an incomplete last entry, so 10 bytes give two. The copy avoids
    // relying on the value's alignment.
    for (win32::UINT i = 0; i + 4 <= length; i += 4) {
      win32::WORD pair[2];
      std::memcpy(pair, static_cast<const char*>(value) + i, sizeof pair);
      report.translations.push_back(fmt::format("{:04X}{:04X}", pair[0], pair[1]));
    }
  }
  report.strings = win32::VersionStrings(block.get());
  if (json) {
    PrintJson(report, console.out);
  } else {
    PrintText(report, console.out);
  }
  return 0;
}

void AddVersionCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* version = app.add_subcommand(
      "version", "Show the version information of a program file (ours, or a Windows PE file)");
  // Parsing fills these after this function has returned, so they live on the heap. The closures
  // share them, which keeps them alive until the work runs.
  auto file = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  version->add_option("FILE", *file, "The program file (default: orva-admin itself)");
  version->add_flag("--json", *json, "Print the version information as one JSON object");
  // chosen is held by reference and must outlive the parsing; the inner closure holds only the
  // shared values.
  version->callback([&chosen, file, json] {
    chosen = [file, json] {
      Console console = StandardConsole();
      return ShowVersion(*file, *json, console);
    };
  });
}

}  // namespace orva::admin
