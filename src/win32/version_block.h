// The strings of a version block from GetFileVersionInfo, all of them: VerQueryValue only answers
// for names one already knows, and a tool that shows a file's version information wants every
// translation's every value.
#pragma once

#include <string>
#include <vector>

namespace orva::win32 {

struct VersionString {
  std::u16string table;  // the StringTable's key, e.g. u"040904E4"
  std::u16string name;   // e.g. u"ProductVersion"
  std::u16string value;  // up to its NUL
};

// In the order the file holds them; empty for a damaged block or one without StringFileInfo.
std::vector<VersionString> VersionStrings(const void* block);

}  // namespace orva::win32
