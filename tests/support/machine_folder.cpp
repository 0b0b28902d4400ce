/*
 * Creates a uniquely named folder, points the environment and the win32 layer at it, and deletes
 * it on destruction. A forked child selects its folder again before running a change, and its exit
 * status carries the outcome back to the waiting parent.
 */
#include "support/machine_folder.h"

#include <sys/wait.h>
#include <unistd.h>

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

void InAnotherProcess(const std::string& machine, const std::function<bool()>& change) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool done = false;
    try {
      win32::SetMachineFolder(machine);  // a fresh connection, not the parent's
      done = change();
    } catch (...) {
    }
    // _exit skips the exit handlers and static destructors copied from the parent; an exception
    // leaves done false and so gives 1.
    _exit(done ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace orva::testing
