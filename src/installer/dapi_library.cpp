/*
 * Loads the directory library at run time and hands out its entry points as a table of typed
 * function pointers. Load opens the module and fills the table completely or returns null;
 * DapiLibraryPath chooses which file to open. UseDapi then publishes a table that the installer's
 * steps fetch through Dapi, so it has to be called before them.
 */
#include "installer/dapi_library.h"

#include <climits>
#include <filesystem>
#include <string>

#include "common/win32_error_text.h"
#include "win32/module.h"
#include "win32/resource.h"

namespace orva::installer {
namespace {

// Points into a table owned elsewhere, such as the one inside a DapiLibrary, which must outlive
// its use here.
const DapiFunctions* current = nullptr;

// F is deduced from the table field, and the address is cast to it unchecked: the field's type
// must match the library's function. On failure the field keeps its value.
template <typename F>
bool Find(win32::HMODULE module, const char* name, F* function, std::string* error) {
  win32::FARPROC address = win32::GetProcAddress(module, name);
  if (!address) {
    *error = std::string("libdapi.so has no ") + name;
    return false;
  }
  *function = reinterpret_cast<F>(address);
  return true;
}

}  // namespace

std::unique_ptr<DapiLibrary> DapiLibrary::Load(const std::string& path, std::string* error) {
  win32::HMODULE module = win32::LoadLibrary(path.c_str());
  if (!module) {
    // Fetched first, since building the message could change the thread's last error.
    auto code = static_cast<int>(win32::GetLastError());
    *error = path + " cannot be loaded: " + common::Win32ErrorText(code) + " (" +
             std::to_string(code) + ")";
    return nullptr;
  }
  // Owns the module from here on, so the early return below also unloads it.
  std::unique_ptr<DapiLibrary> library(new DapiLibrary(module));
  DapiFunctions& f = library->functions_;
  // The chain stops at the first missing name, which is the one the error reports.
  if (!Find(module, "BatchExport", &f.BatchExport, error) ||
      !Find(module, "BatchImport", &f.BatchImport, error) ||
      !Find(module, "DAPIStart", &f.DAPIStart, error) ||
      !Find(module, "DAPIWrite", &f.DAPIWrite, error) ||
      !Find(module, "DAPIEnd", &f.DAPIEnd, error) ||
      !Find(module, "DAPIFreeMemory", &f.DAPIFreeMemory, error))
    return nullptr;
  return library;
}

DapiLibrary::~DapiLibrary() { win32::FreeLibrary(module_); }

std::string DapiLibraryPath() {
  char self[PATH_MAX];
  std::string program = win32::GetModuleFileName(nullptr, self, sizeof self) != 0 ? self : "";
  // "/opt/a/prog" gives "/opt/a/". Without a slash, or when the name lookup failed, npos + 1 wraps
  // to 0 and the folder is empty, leaving a relative path.
  std::string folder = program.substr(0, program.find_last_of('/') + 1);
  std::string beside = folder + DAPI_LIBRARY_NAME;
  std::string installed = folder + ORVA_LIBRARY_DIR + "/" + DAPI_LIBRARY_NAME;
  std::error_code error;
  // The error_code overloads keep a failed check from throwing. When neither file exists the path
  // beside the program is returned, and Load's error names it.
  if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error))
    return installed;
  return beside;
}

const DapiFunctions* Dapi() { return current; }
void UseDapi(const DapiFunctions* functions) { current = functions; }

}  // namespace orva::installer
