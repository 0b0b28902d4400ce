// BatchExport: objects of the directory to a comma-separated file.
#include <algorithm>
#include <string>
#include <vector>

#include "exchange/dapi/batch_text.h"
#include "exchange/dapi/dapi_common.h"
#include "win32/file.h"

namespace orva::exchange::dapi {
namespace {

// The attribute names the block lists; Obj-Class and Obj-Dist-Name without a list.
std::vector<std::string> ExportedAttributes(const DAPI_ENTRY* entry) {
  if (!entry) return {std::string(kObjClass), std::string(kObjDistName)};
  if (entry->ulEvalTag != DAPI_TEXT_NAMES || (entry->unAttributes > 0 && !entry->rgEntryValues))
    InvalidParameter("the attribute list is not a list of names");
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < entry->unAttributes; ++i)
    names.push_back(ValueText(entry->rgEntryValues[i]));
  if (names.empty()) InvalidParameter("the attribute list is empty");
  return names;
}

std::vector<DirectoryObject> ExportedObjects(const BEXPORT_PARMS& p) {
  const char* base = p.pszBasePoint ? p.pszBasePoint : "";
  if (!p.rgpszClasses) return Directory::Objects({}, base);
  std::vector<DirectoryObject> objects;
  for (const char* const* c = p.rgpszClasses; *c; ++c) {
    // Several classes: each object once, oldest first, as one list of every class would be.
    for (auto& o : Directory::Objects(*c, base)) objects.push_back(std::move(o));
  }
  if (p.rgpszClasses[0] && p.rgpszClasses[1]) {
    std::stable_sort(objects.begin(), objects.end(),
                     [](const auto& a, const auto& b) { return a.usn_created < b.usn_created; });
  }
  return objects;
}

std::string ExportText(const BEXPORT_PARMS& p) {
  BatchSeparators s{p.chColSep ? p.chColSep : ',', p.chQuote ? p.chQuote : '"',
                    p.chMVSep ? p.chMVSep : '%'};
  std::vector<std::string> names = ExportedAttributes(p.pAttributes);
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += s.column;
    text += BatchField({names[i]}, s);
  }
  text += '\n';
  for (const auto& object : ExportedObjects(p)) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += s.column;
      std::vector<std::string> values;
      for (const auto& v : object.Values(names[i])) values.push_back(DirectoryValueText(v));
      text += BatchField(values, s);
    }
    text += '\n';
  }
  return text;
}

std::uint32_t WriteFile(const char* path, const std::string& text) {
  // Not through a link that someone put where the file should be.
  win32::KernelHandle file(win32::CreateFile(
      path, win32::GENERIC_WRITE, win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
      win32::CREATE_ALWAYS, win32::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  win32::DWORD written = 0;
  if (!file.valid() ||
      !win32::WriteFile(file.get(), text.data(), static_cast<win32::DWORD>(text.size()), &written,
                        nullptr)) {
    return win32::GetLastError();
  }
  return 0;
}

}  // namespace

}  // namespace orva::exchange::dapi

extern "C" uint32_t BatchExport(const BEXPORT_PARMS* parms) {
  using namespace orva::exchange::dapi;
  return CodeOf([&]() -> std::uint32_t {
    if (!parms || parms->dwDAPISignature != DAPI_SIGNATURE || !parms->pszExportFile)
      InvalidParameter("the export block is not valid");
    RequireServer(parms->pszDSAName);
    // The whole text first: a failed read of the directory leaves no half-written file.
    return WriteFile(parms->pszExportFile, ExportText(*parms));
  });
}
