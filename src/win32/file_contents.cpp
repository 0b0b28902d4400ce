/*
 * Reads a file into a string, or swaps in new contents through a temporary file and a rename. Both
 * ReplaceFileContents overloads go through Replace and differ only in whether a mode is given;
 * failed file calls leave as the std::system_error that Fail builds.
 */
#include "win32/file_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "win32/file_descriptor.h"

namespace orva::win32 {
namespace {

[[noreturn]] void Fail(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

void WriteAll(int fd, std::string_view content, const std::string& path) {
  // write may take only part: of 10 bytes with 4 written, the remaining 6 go round again.
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(errno, path);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Replace(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
  std::string temporary = path + ".tmp";
  struct stat existing {};
  bool exists = stat(path.c_str(), &existing) == 0;
  // The mask drops the file type: 0100644 becomes 0644.
  if (!mode && exists) mode = existing.st_mode & 07777;
  FileDescriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) Fail(errno, temporary);
  try {
    // The umask narrows open's 0666, and a leftover temporary keeps its old mode; fchmod overrides
    // both.
    if (mode && fchmod(fd.get(), *mode) != 0) Fail(errno, temporary);
    WriteAll(fd.get(), content, temporary);
    // The data must be on disk before the rename, or a crash could leave path naming an incomplete
    // file.
    if (fsync(fd.get()) != 0) Fail(errno, temporary);
    if (fd.Close() != 0) Fail(errno, temporary);
    if (rename(temporary.c_str(), path.c_str()) != 0) Fail(errno, path);
  } catch (...) {
    unlink(temporary.c_str());  // best effort: the error being thrown is the one that matters
    throw;
  }
}

}  // namespace

void ReplaceFileContents(const std::string& path, std::string_view content) {
  Replace(path, content, std::nullopt);
}

void ReplaceFileContents(const std::string& path, std::string_view content, unsigned mode) {
  Replace(path, content, static_cast<mode_t>(mode));
}

std::string ReadFileContents(const std::string& path) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) Fail(errno, path);
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(errno, path);
    // Only a zero count is the end; a short read just loops.
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace orva::win32
