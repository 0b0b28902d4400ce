/*
 * Predicts from stat results and the user and group databases whether another user could write a
 * path, without switching to that user. WhyNotWritable collects the user's groups once, walks the
 * folders above the path from the top down, then judges the file itself or, where it is missing,
 * the folder it would be made in. The first objection found is the answer, and an empty string
 * means there was none.
 */
#include "win32/file_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace orva::win32 {
namespace {

struct User {
  uid_t uid = 0;
  std::vector<gid_t> groups;
};

User UserOf(uid_t uid) {
  User user{uid, {}};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // getgrouplist returns -1 when the array is too small and puts the needed number in count, so
    // a user in 70 groups fails with 64 slots and succeeds on the second call.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    user.groups = groups;
    if (user.groups.empty()) user.groups.push_back(found->pw_gid);
  }
  return user;
}

// Whether user has the right (S_IWOTH-style bit: 2 write, 1 search) on st.
bool Has(const User& user, const struct stat& st, unsigned right) {
  if (user.uid == 0) return true;  // root passes every permission check
  // The first class that matches decides alone, as in the kernel: with mode 0575 the owner gets 5
  // & 2 = 0 and may not write, although the group's 7 would allow it.
  if (st.st_uid == user.uid) return (st.st_mode >> 6) & right;
  if (std::find(user.groups.begin(), user.groups.end(), st.st_gid) != user.groups.end())
    return (st.st_mode >> 3) & right;
  return st.st_mode & right;
}

std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why user cannot search every folder above path (path itself not included).
std::string WhyNotReachable(const std::string& path, const User& user) {
  std::string folder = Parent(path);
  std::vector<std::string> chain;
  while (true) {
    chain.push_back(folder);
    if (folder == "/" || folder == ".") break;
    folder = Parent(folder);
  }
  // For /var/log/a.log the chain is /var/log, /var, /; read backwards, it names the outermost
  // closed folder first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat st {};
    if (stat(it->c_str(), &st) != 0) return "";  // the missing one is the caller's to judge
    if (!Has(user, st, 1)) return "the folder " + *it + " may not be searched";
  }
  return "";
}

}  // namespace

std::string UserName(uid_t user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_name;
  return "";
}

std::optional<uid_t> FileOwner(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::string WhyNotWritable(const std::string& path, uid_t uid) {
  const User user = UserOf(uid);
  if (std::string why = WhyNotReachable(path, user); !why.empty()) return why;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + " is a folder";
    return Has(user, st, 2) ? "" : path + " may not be written";
  }
  // errno is still that of the stat above; a call placed in between could overwrite it.
  if (errno != ENOENT) return path + ": " + std::strerror(errno);
  // Missing: it is made in its folder, and a missing folder one level up.
  std::string folder = Parent(path);
  if (stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return folder + " is no folder";
    // Making an entry in a folder takes both write and search permission on it.
    return Has(user, st, 2) && Has(user, st, 1) ? ""
                                                : "the folder " + folder + " may not be written";
  }
  std::string grandparent = Parent(folder);
  if (stat(grandparent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "the folder " + folder + " does not exist, nor " + grandparent;
  return Has(user, st, 2) && Has(user, st, 1)
             ? ""
             : "the folder " + folder + " does not exist and may not be made in " + grandparent;
}

}  // namespace orva::win32
