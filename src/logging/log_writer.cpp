#include "logging/log_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "common/win32_error_text.h"
#include "logging/appl_log.h"
#include "logging/orva_events.h"
#include "win32/file.h"

namespace orva::logging {
namespace {

constexpr const char* kCannotCreateFolder = "Cannot create the folder \"{}\". LastError: {} ({})";
constexpr const char* kNoFolder = "The file name has no folder part.";

// The log folder is the administrator's: the group may look in.
constexpr win32::SECURITY_DESCRIPTOR kFolderSecurity{0750};

// Settles whether the file's folder is there, creating one missing level: empty when it is,
// else why not.
std::string FolderProblem(const std::string& FileName) {
  std::string folder = FolderOf(FileName);
  if (folder.empty()) return kNoFolder;
  win32::DWORD attributes = win32::GetFileAttributes(folder.c_str());
  if (attributes != win32::INVALID_FILE_ATTRIBUTES &&
      (attributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {};
  }
  // A file in the folder's place fails here too, and says so.
  std::string path = folder;
  if (path.size() > 1) path.pop_back();  // without the trailing separator
  win32::SECURITY_ATTRIBUTES security;
  security.lpSecurityDescriptor = &kFolderSecurity;
  if (win32::CreateDirectory(path.c_str(), &security)) return {};
  const win32::DWORD error = win32::GetLastError();
  return fmt::format(kCannotCreateFolder, path, error,
                     common::Win32ErrorText(static_cast<int>(error)));
}

// Events about the log files are the administrator's only word of lost lines; one that cannot
// be written changes nothing for the writer.
void LogFileEvent(EventLogType Type, std::uint32_t Id, const std::string& FileName,
                  const std::string* Reason) {
  if (!EventLog) return;
  if (Reason)
    EventLog->Log(Type, 0, Id, FileName, *Reason);
  else
    EventLog->Log(Type, 0, Id, FileName);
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
    : TThreadedFileWriter(FileName, DeferStart{}),
      FolderError_(FolderProblem(FileName)),
      Enabled_(FolderError_.empty()) {}

void TLogWriter::ReportMissingFolder() const {
  if (!Enabled_) LogFileEvent(eltError, kLogFolderEvent, FileName(), &FolderError_);
}

// The request text never goes into these events: the reasons come from opening and writing the
// file, which name the file and the system's error only.
void TLogWriter::DoWriteFailed(const std::string& ErrorMessage) {
  if (Counted_) SetLogFailing(*Counted_, true);
  LogFileEvent(eltError, kLogWriteFailedEvent, FileName(), &ErrorMessage);
}

void TLogWriter::DoWriteResumed() {
  if (Counted_) SetLogFailing(*Counted_, false);
  LogFileEvent(eltInformation, kLogWrittenAgainEvent, FileName(), nullptr);
}

void TLogWriter::DoTextsLost(std::size_t Texts) {
  if (Counted_) CountLogWriteFailures(*Counted_, Texts);
}

void TLogWriter::WriteLine(const std::string& Text) { WriteLine({std::string_view(Text)}); }

void TLogWriter::WriteLine(std::initializer_list<std::string_view> Pieces) {
  WriteLine(std::span<const std::string_view>(Pieces.begin(), Pieces.size()));
}

void TLogWriter::WriteLine(std::span<const std::string_view> Pieces) {
  if (!Enabled_) return;
  // The pieces and the line end side by side, without joining them into a new string first.
  constexpr std::size_t kMostPieces = 8;
  if (Pieces.size() > kMostPieces) {
    std::string joined;
    for (std::string_view piece : Pieces) joined += piece;
    WriteLine({std::string_view(joined)});
    return;
  }
  std::array<std::string_view, kMostPieces + 1> all;
  std::copy(Pieces.begin(), Pieces.end(), all.begin());
  all[Pieces.size()] = "\r\n";
  Write(std::span<const std::string_view>(all.data(), Pieces.size() + 1));
}

}  // namespace orva::logging
