/*
 * Copies ten named strings out of a file's version resource at construction. Read loads the block,
 * builds the key prefix from the first translation and queries each name under it; where there is
 * no resource, translation or string, the values stay empty.
 */
#include "calendar/version_info.h"

#include <fmt/format.h>

#include <cstring>

#include "win32/resource.h"

namespace orva::calendar {

// Must stay in the order of enum Key: the index of a name is also its index in Values.
const char* const TVersionInfo::kKeyNames[kKeyCount] = {
    "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
    "LegalTradeMarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments",
};

TVersionInfo::TVersionInfo(void* /*owner*/, const std::string& FileName) : Values(kKeyCount) {
  Read(FileName);
}

TVersionInfo::~TVersionInfo() = default;

const std::string& TVersionInfo::Value(int index) const {
  // Static, so the reference returned for a bad index stays valid.
  static const std::string kNone;
  return index >= 0 && index < kKeyCount ? Values[static_cast<std::size_t>(index)] : kNone;
}

void TVersionInfo::Read(const std::string& FileName) {
  const char* file = FileName.empty() ? nullptr : FileName.c_str();
  win32::DWORD handle = 0;
  win32::DWORD size = win32::GetFileVersionInfoSize(file, &handle);
  if (size == 0) return;
  Block = std::make_unique<std::uint8_t[]>(size);  // zero-filled
  win32::GetFileVersionInfo(file, handle, size, Block.get());

  void* buffer = nullptr;
  win32::UINT length = 0;
  if (!win32::VerQueryValue(Block.get(), "\\VarFileInfo\\Translation", &buffer, &length) ||
      length < sizeof(win32::DWORD))
    return;
  win32::WORD translation[2];  // language id, code page
  std::memcpy(translation, buffer, sizeof translation);
  // Language 0x0409 with code page 0x04E4 gives "\StringFileInfo\040904E4\"; further translations
  // are not read.
  KeyPrefix = fmt::format("\\StringFileInfo\\{:04X}{:04X}\\", translation[0], translation[1]);

  for (int i = 0; i < kKeyCount; ++i) {
    std::string path = KeyPrefix + kKeyNames[i];
    if (win32::VerQueryValue(Block.get(), path.c_str(), &buffer, &length) && length > 0)
      Values[static_cast<std::size_t>(i)] = static_cast<const char*>(buffer);
  }
}

}  // namespace orva::calendar
