#include "installer/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orva::installer {

std::string TempFolder() {
  const char* tmp = std::getenv("TMP");
  struct stat st {};
  if (tmp && *tmp && stat(tmp, &st) == 0 && S_ISDIR(st.st_mode)) return tmp;
  return "/tmp";
}

TempFile::TempFile(std::string_view prefix) {
  std::string name = TempFolder() + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  // mkstemp makes the file 0600 whatever the umask.
  fd_ = mkostemp(path.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  path_ = path.data();
}

TempFile::~TempFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

bool TempFile::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace orva::installer
