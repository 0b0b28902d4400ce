#include "win32/machine.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace orva::win32 {
namespace {

std::mutex g_mutex;
std::string g_folder;  // guarded by g_mutex; empty until first use
std::atomic<std::uint64_t> g_generation{1};

}  // namespace

std::string MachineFolder() {
  std::lock_guard lock(g_mutex);
  if (g_folder.empty()) {
    const char* env = std::getenv(kMachineEnvironmentVariable);
    g_folder = env && *env ? env : kDefaultMachineFolder;
    while (g_folder.size() > 1 && g_folder.back() == '/') g_folder.pop_back();
  }
  return g_folder;
}

void SetMachineFolder(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_folder = path;
  while (g_folder.size() > 1 && g_folder.back() == '/') g_folder.pop_back();
  g_generation.fetch_add(1);
}

std::uint64_t MachineGeneration() { return g_generation.load(std::memory_order_acquire); }

bool MachineFolderExists() {
  struct stat st {};
  return stat(MachineFolder().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MachineFileExists(const std::string& file) {
  struct stat st {};
  return stat((MachineFolder() + "/" + file).c_str(), &st) == 0;
}

std::string MachineFile(const std::string& file) {
  std::string folder = MachineFolder();
  // Only the machine folder itself is owner-only; missing parents get the usual permissions.
  std::error_code ignored;  // a parent that cannot be made shows up as mkdir's error below
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create the machine folder " + folder);
  }
  return folder + "/" + file;
}

}  // namespace orva::win32
