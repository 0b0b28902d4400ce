// Kestrin's temporary files: made with mkstemp in the temporary folder, owner-only, and deleted
// when their object goes, however the work that used them ended.
#pragma once

#include <string>
#include <string_view>

namespace orva::installer {

// $TMP when it names an existing directory, else /tmp.
std::string TempFolder();

class TempFile {
 public:
  // Creates TempFolder()/PREFIX followed by six random characters, mode 0600.
  explicit TempFile(std::string_view prefix);
  ~TempFile();  // closes and deletes the file
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }  // errno of a failed creation
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Writes all of text at the file's current end; false (errno in error()) on failure.
  bool Write(std::string_view text);

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace orva::installer
