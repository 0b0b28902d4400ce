// BatchImport: the changes of an import file, one line after the other.
#include <algorithm>
#include <string>
#include <vector>

#include "common/ascii_case.h"
#include "exchange/dapi/batch_text.h"
#include "exchange/dapi/dapi_common.h"
#include "win32/file.h"

namespace orva::exchange::dapi {
namespace {

// An import file is a few lines; anything far larger is not one.
constexpr win32::DWORD kMaxImportFile = 16 * 1024 * 1024;

constexpr std::string_view kModeColumn = "Mode";

struct ModeName {
  std::string_view name;
  DirectoryWriteMode mode;
};
// The Mode texts, matched without regard to case. The empty name is what a blank Mode field
// selects.
constexpr ModeName kModes[] = {
    {"Create", DirectoryWriteMode::kCreate},
    {"Modify", DirectoryWriteMode::kModify},
    {"Delete", DirectoryWriteMode::kDelete},
    {"", DirectoryWriteMode::kModifyOrCreate},
};

// The file's text, or the Windows code of the failure.
std::uint32_t ReadFile(const char* path, std::string* text) {
  // Not through a link that someone put where the file should be.
  win32::KernelHandle file(win32::CreateFile(
      path, win32::GENERIC_READ, win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
      win32::OPEN_EXISTING, win32::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    win32::DWORD error = win32::GetLastError();
    return error == win32::ERROR_DIRECTORY ? kDirectoryInvalidData : error;  // no file at all
  }
  win32::DWORD high = 0;
  win32::DWORD size = win32::GetFileSize(file.get(), &high);
  // The size is checked before any reading, so an oversized file costs no memory. A failed
  // GetFileSize returns 0xFFFFFFFF, which is above the limit and is refused here too.
  if (win32::GetFileType(file.get()) != win32::FILE_TYPE_DISK || high != 0 ||
      size > kMaxImportFile) {
    return kDirectoryInvalidData;
  }
  char buffer[8192];
  for (;;) {
    win32::DWORD got = 0;
    if (!win32::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
      return win32::GetLastError();
    // A successful read of no bytes is the end of the file.
    if (got == 0) return 0;
    text->append(buffer, got);
  }
}

// Ends the work on one line only: the CodeOf around each line in Import turns the exception into
// that line's code.
[[noreturn]] void BadLine(std::size_t line, const std::string& reason) {
  throw DirectoryError(kDirectoryInvalidData, "line " + std::to_string(line) + ": " + reason);
}

// One data line as a change of an object in container.
DirectoryChange LineChange(const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& fields,
                           const std::string& container, std::size_t line) {
  // Must come before the loop, which indexes header by field. A line with fewer fields is
  // accepted, and its missing columns add nothing to the change.
  if (fields.size() > header.size()) BadLine(line, "more fields than the header names");
  DirectoryChange change;
  change.container = container;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = header[i];
    const std::vector<std::string>& values = fields[i];
    // A field of several values counts as empty wherever one value is expected, so a name column
    // holding two values ends in "no Common-Name" unless another name column supplies one.
    std::string single = values.size() == 1 ? values[0] : "";
    if (common::SameNoCase(name, kModeColumn)) {
      auto m = std::find_if(std::begin(kModes), std::end(kModes),
                            [&](const ModeName& n) { return common::SameNoCase(n.name, single); });
      // The count is tested as well because several values leave single empty, which would
      // otherwise match the empty mode name.
      if (m == std::end(kModes) || values.size() > 1)
        BadLine(line, "unknown mode \"" + single + "\"");
      change.mode = m->mode;
    } else if (common::SameNoCase(name, kObjClass)) {
      change.object_class = single;
    } else if (common::SameNoCase(name, kCommonName) || common::SameNoCase(name, kDirectoryName)) {
      change.name = single;
    } else if (values.size() == 1 && values[0] == DAPI_CLEAR_VALUE) {
      // The clear marker adds the attribute with an empty value list, whereas a field without
      // values leaves the attribute out of the change altogether.
      change.attributes.push_back({name, {}});
    } else if (!values.empty()) {
      DirectoryAttribute attribute{name, {}};
      for (const auto& v : values) attribute.values.push_back(DirectoryValue::Text(v));
      change.attributes.push_back(std::move(attribute));
    }
  }
  if (change.name.empty()) BadLine(line, "no Common-Name");
  return change;
}

// Checks the block, reads the file, takes the first line as column names and applies the rest in
// order. Changes are not undone: lines applied before or after a failing one stay applied.
std::uint32_t Import(const BIMPORT_PARMS& p) {
  // A zero separator selects the default. The column default is a tab here but a comma in
  // BatchExport, so passing a file between them needs chColSep set in at least one.
  BatchSeparators s{p.chColSep ? p.chColSep : '\t', p.chQuote ? p.chQuote : '"',
                    p.chMVSep ? p.chMVSep : '%'};
  if (!p.pszBasePoint || !*p.pszBasePoint) InvalidParameter("the import has no base point");
  RequireServer(p.pszDSAName);
  std::string text;
  if (std::uint32_t rc = ReadFile(p.pszImportFile, &text); rc != 0) return rc;
  std::vector<std::string_view> lines = BatchLines(text);
  if (lines.empty()) return kDirectoryInvalidData;
  std::vector<std::vector<std::string>> fields;
  if (!SplitBatchLine(lines[0], s, &fields)) return kDirectoryInvalidData;
  std::vector<std::string> header;
  for (const auto& f : fields) {
    // Each header field must be exactly one non-empty name. One bad column refuses the file before
    // any change is made.
    if (f.size() != 1 || f[0].empty()) return kDirectoryInvalidData;
    // Copied out because fields is reused for the data lines.
    header.push_back(f[0]);
  }
  std::uint32_t first_failure = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::uint32_t rc = CodeOf([&]() -> std::uint32_t {
      if (!SplitBatchLine(lines[i], s, &fields)) BadLine(i + 1, "a quoted value is not closed");
      Directory::Apply(LineChange(header, fields, p.pszBasePoint, i + 1));
      return 0;
    });
    if (rc != 0 && first_failure == 0) first_failure = rc;
  }
  return first_failure;
}

}  // namespace
}  // namespace orva::exchange::dapi

extern "C" uint32_t BatchImport(const BIMPORT_PARMS* parms) {
  using namespace orva::exchange::dapi;
  return CodeOf([&]() -> std::uint32_t {
    // The null test comes first, since the other tests read through parms.
    if (!parms || parms->dwDAPISignature != DAPI_SIGNATURE || !parms->pszImportFile)
      InvalidParameter("the import block is not valid");
    return Import(*parms);
  });
}
