// Kestrin's temporary files: new files with random names in the temporary folder, owner-only,
// and deleted when their object goes, however the work that used them ended.
#pragma once

#include <string>
#include <string_view>

#include "win32/file.h"

namespace orva::installer {

// $TMP when it names an existing directory, else /tmp.
std::string TempFolder();

class TempFile {
 public:
  // Creates TempFolder()/PREFIX followed by six random letters and digits, mode 0600.
  explicit TempFile(std::string_view prefix);
  ~TempFile();  // closes and deletes the file
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool ok() const { return file_.valid(); }
  win32::DWORD error() const { return error_; }  // the Win32 code of the last failure
  const std::string& path() const { return path_; }

  // Writes all of text at the file's current end; false (the code in error()) on failure.
  bool Write(std::string_view text);

 private:
  std::string path_;
  win32::KernelHandle file_;
  win32::DWORD error_ = win32::ERROR_SUCCESS;
};

}  // namespace orva::installer
