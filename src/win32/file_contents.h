// A file's whole contents, read at once, or replaced whole or not at all: for the files an
// administrator hands a program or takes from it (exports, imports), not for the machine's stores.
#pragma once

#include <string>
#include <string_view>

namespace orva::win32 {

// Writes content to path + ".tmp" in the same folder, flushes it to disk and renames it over
// path, so that a failure never leaves half a file (the old file, if any, stays as it was).
// An existing file's permissions carry over. Throws std::system_error naming the file.
void ReplaceFileContents(const std::string& path, std::string_view content);
// The same, the file with exactly the permissions mode (e.g. 0644 for a file that other users'
// programs read), whatever the umask and the old file's permissions.
void ReplaceFileContents(const std::string& path, std::string_view content, unsigned mode);

// The whole contents of a file. Throws std::system_error naming the file.
std::string ReadFileContents(const std::string& path);

}  // namespace orva::win32
