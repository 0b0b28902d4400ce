#include "installer/dapi_library.h"

#include <dlfcn.h>

#include <filesystem>

namespace orva::installer {
namespace {

const DapiFunctions* current = nullptr;

template <typename F>
bool Find(void* handle, const char* name, F* function, std::string* error) {
  void* symbol = dlsym(handle, name);
  if (!symbol) {
    *error = std::string("libdapi.so has no ") + name;
    return false;
  }
  *function = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

std::unique_ptr<DapiLibrary> DapiLibrary::Load(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    *error = reason ? reason : path + " cannot be loaded";
    return nullptr;
  }
  std::unique_ptr<DapiLibrary> library(new DapiLibrary(handle));
  DapiFunctions& f = library->functions_;
  if (!Find(handle, "BatchExport", &f.BatchExport, error) ||
      !Find(handle, "BatchImport", &f.BatchImport, error) ||
      !Find(handle, "DAPIStart", &f.DAPIStart, error) ||
      !Find(handle, "DAPIWrite", &f.DAPIWrite, error) ||
      !Find(handle, "DAPIEnd", &f.DAPIEnd, error) ||
      !Find(handle, "DAPIFreeMemory", &f.DAPIFreeMemory, error))
    return nullptr;
  return library;
}

DapiLibrary::~DapiLibrary() { dlclose(handle_); }

std::string DapiLibraryPath() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / DAPI_LIBRARY_NAME).string();
}

const DapiFunctions* Dapi() { return current; }
void UseDapi(const DapiFunctions* functions) { current = functions; }

}  // namespace orva::installer
