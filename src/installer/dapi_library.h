// The directory API as Kestrin uses it: libdapi.so, loaded at run time from Kestrin's own folder
// or the installed library folder.
#pragma once

#include <memory>
#include <string>

#include "exchange/dapi/dapi.h"
#include "win32/window.h"

namespace orva::installer {

// The entry points Kestrin calls.
struct DapiFunctions {
  BatchExportFunction BatchExport = nullptr;
  BatchImportFunction BatchImport = nullptr;
  DAPIStartFunction DAPIStart = nullptr;
  DAPIWriteFunction DAPIWrite = nullptr;
  DAPIEndFunction DAPIEnd = nullptr;
  DAPIFreeMemoryFunction DAPIFreeMemory = nullptr;
};

class DapiLibrary {
 public:
  // Loads the library at path and finds every entry point; null with *error set when it cannot.
  static std::unique_ptr<DapiLibrary> Load(const std::string& path, std::string* error);
  ~DapiLibrary();
  DapiLibrary(const DapiLibrary&) = delete;
  DapiLibrary& operator=(const DapiLibrary&) = delete;

  const DapiFunctions& functions() const { return functions_; }

 private:
  explicit DapiLibrary(win32::HMODULE module) : module_(module) {}
  win32::HMODULE module_;
  DapiFunctions functions_;
};

// libdapi.so in the folder of the running program (a build, a tree copied by hand); where it is
// not there, in the library folder of an installed tree (ORVA_LIBRARY_DIR relative to the
// program's folder: ../lib/<arch>/orva in a package), when it is there.
std::string DapiLibraryPath();

// The functions every step of this process calls (the loaded library's, or a test's); null
// until set. The pointer is not owned.
const DapiFunctions* Dapi();
void UseDapi(const DapiFunctions* functions);

}  // namespace orva::installer
