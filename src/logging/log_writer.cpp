#include "logging/log_writer.h"

#include <sys/stat.h>

namespace orva::logging {
namespace {

// Settles whether the file's folder is there, creating one missing level.
bool FolderReady(const std::string& FileName) {
  std::string folder = FolderOf(FileName);
  if (folder.empty()) return false;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string path = folder;
  if (path.size() > 1) path.pop_back();  // mkdir does not want the trailing separator
  return ::mkdir(path.c_str(), 0750) == 0;
}

}  // namespace

std::string FolderOf(const std::string& FileName) {
  auto separator = FileName.find_last_of("/\\:");
  return separator == std::string::npos ? std::string() : FileName.substr(0, separator + 1);
}

TLogWriter::TLogWriter(const std::string& FileName) : TLogWriter(FileName, DeferStart{}) { StartAndWait(); }

// The folder is settled before the worker starts; a disabled writer's worker simply never
// receives anything.
TLogWriter::TLogWriter(const std::string& FileName, DeferStart)
    : TThreadedFileWriter(FileName, DeferStart{}), Enabled_(FolderReady(FileName)) {}

void TLogWriter::WriteLine(const std::string& Text) {
  if (Enabled_) Write(Text + "\r\n");
}

}  // namespace orva::logging
