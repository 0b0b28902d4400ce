// Whether a given user could write a file, judged from the permissions on the way to it, for a
// tool that runs as another user (root, an administrator) and reports on a service's files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orva::win32 {

// The user's name; empty when the system has none for it.
std::string UserName(uid_t user);

// The owner of a file or folder; none when it cannot be read.
std::optional<uid_t> FileOwner(const std::string& path);

// Why user could not write to path, or empty when it could: by the permission bits of the file,
// and of the folders on the way (searched), the file's folder written where the file is missing
// (and that folder's parent where the folder is missing too: a log writer makes one level).
// The user's groups are its primary one and those the group database lists; root passes every
// check, as the kernel lets it. ACLs and read-only mounts are not looked at.
std::string WhyNotWritable(const std::string& path, uid_t user);

}  // namespace orva::win32
