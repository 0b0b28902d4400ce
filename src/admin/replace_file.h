// Replacing a file's contents whole or not at all.
#pragma once

#include <string>
#include <string_view>

namespace orva::admin {

// Writes content to path + ".tmp" in the same folder, flushes it to disk and renames it over
// path, so that a failure never leaves half a file (the old file, if any, stays as it was).
// An existing file's permissions carry over. Throws std::system_error naming the file.
void ReplaceFile(const std::string& path, std::string_view content);

// The whole contents of a file. Throws std::system_error naming the file.
std::string ReadWholeFile(const std::string& path);

}  // namespace orva::admin
