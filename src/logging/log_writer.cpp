#include "logging/log_writer.h"

#include <algorithm>
#include <array>
#include <span>

#include "win32/file.h"

namespace orva::logging {
namespace {

// The log folder is the administrator's: the group may look in.
constexpr win32::SECURITY_DESCRIPTOR kFolderSecurity{0750};

// Settles whether the file's folder is there, creating one missing level.
bool FolderReady(const std::string& FileName) {
  std::string folder = FolderOf(FileName);
  if (folder.empty()) return false;
  win32::DWORD attributes = win32::GetFileAttributes(folder.c_str());
  if (attributes != win32::INVALID_FILE_ATTRIBUTES)
    return (attributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::string path = folder;
  if (path.size() > 1) path.pop_back();  // without the trailing separator
  win32::SECURITY_ATTRIBUTES security;
  security.lpSecurityDescriptor = &kFolderSecurity;
  return win32::CreateDirectory(path.c_str(), &security) != win32::FALSE;
}

}  // namespace

std::string FolderOf(const std::string& FileName) {
  auto separator = FileName.find_last_of("/\\:");
  return separator == std::string::npos ? std::string() : FileName.substr(0, separator + 1);
}

TLogWriter::TLogWriter(const std::string& FileName) : TLogWriter(FileName, DeferStart{}) {
  StartAndWait();
}

// The folder is settled before the worker starts; a disabled writer's worker simply never
// receives anything.
TLogWriter::TLogWriter(const std::string& FileName, DeferStart)
    : TThreadedFileWriter(FileName, DeferStart{}), Enabled_(FolderReady(FileName)) {}

void TLogWriter::WriteLine(const std::string& Text) { WriteLine({std::string_view(Text)}); }

void TLogWriter::WriteLine(std::initializer_list<std::string_view> Pieces) {
  if (!Enabled_) return;
  // The pieces and the line end side by side, without joining them into a new string first.
  constexpr std::size_t kMostPieces = 8;
  if (Pieces.size() > kMostPieces) {
    std::string joined;
    for (std::string_view piece : Pieces) joined += piece;
    WriteLine(joined);
    return;
  }
  std::array<std::string_view, kMostPieces + 1> all;
  std::copy(Pieces.begin(), Pieces.end(), all.begin());
  all[Pieces.size()] = "\r\n";
  Write(std::span<const std::string_view>(all.data(), Pieces.size() + 1));
}

}  // namespace orva::logging
