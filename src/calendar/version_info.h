// TVersionInfo: the version resource of a program file, read once at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orva::calendar {

class TVersionInfo {
 public:
  // The string values, by their index in Values.
  enum Key {
    kCompanyName,
    kFileDescription,
    kFileVersion,
    kInternalName,
    kLegalCopyright,
    kLegalTradeMarks,
    kOriginalFilename,
    kProductName,
    kProductVersion,
    kComments,
    kKeyCount
  };
  static const char* const kKeyNames[kKeyCount];

  // Reads FileName's version resource (an empty name: the running program's file). Never raises
  // for a missing file or one without version resource: every value is empty then. owner stands
  // for the component owner of the class library's design; our class library has no TComponent
  // yet, so it is taken and not used.
  TVersionInfo(void* owner, const std::string& FileName);
  ~TVersionInfo();
  TVersionInfo(const TVersionInfo&) = delete;
  TVersionInfo& operator=(const TVersionInfo&) = delete;

  // The value of a key index 0..9; empty when absent or the index is out of range.
  const std::string& Value(int index) const;
  const std::string& ProductVersion() const { return Value(kProductVersion); }
  const std::string& Comments() const { return Value(kComments); }

  std::vector<std::string> Values;        // kKeyCount strings, empty when absent
  std::string KeyPrefix;                  // "\StringFileInfo\" + first translation + "\"
  std::unique_ptr<std::uint8_t[]> Block;  // the whole version block; none without one

 private:
  void Read(const std::string& FileName);
};

}  // namespace orva::calendar
