// Starting a service's program: the command line of its ImagePath, the environment that names
// the start, and the process itself, detached or attached to the caller. Only
// service_manager.cpp uses this.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "win32/types.h"

namespace orva::win32::service_detail {

inline constexpr const char* kServiceNameVariable = "ORVA_SERVICE_NAME";
inline constexpr const char* kServiceStartVariable = "ORVA_SERVICE_START";

// The program and arguments of an ImagePath: the whole text is the program's path, unless it
// starts with a quote: then the quoted part is, and blank-separated arguments may follow.
std::vector<std::string> ImagePathArguments(const std::string& image_path);

struct Launch {
  std::vector<std::string> argv;
  std::string service_name;
  std::string token;
  std::string machine_folder;  // absolute
  std::string log_file;        // for a detached process
  bool attached = false;
};

// Starts the program; returns its process id, or 0 with *error set (the exec's errno mapped to
// a Win32 code: ERROR_FILE_NOT_FOUND for a missing program, ERROR_ACCESS_DENIED, ...). A
// detached process is not the caller's child; an attached one is, and its id is returned also
// when its exec failed, for the caller to reap.
pid_t LaunchServiceProcess(const Launch& launch, DWORD* error);

}  // namespace orva::win32::service_detail
