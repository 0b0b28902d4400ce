#include "support/machine_folder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "win32/machine.h"

namespace orva::testing {

MachineFolder::MachineFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orva-machine-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot create " + templ);
  path_ = templ;
  setenv(win32::kMachineEnvironmentVariable, path_.c_str(), 1);
  win32::SetMachineFolder(path_);
}

MachineFolder::~MachineFolder() {
  std::error_code ignored;  // a folder that cannot be removed must not fail the test's teardown
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace orva::testing
