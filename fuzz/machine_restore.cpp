// The archive of `orva-admin restore FILE`: the input is the file. A restore must refuse what is
// no archive of ours, or a damaged one, with its reason, and change nothing then; what it takes
// must be whole databases.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "win32/machine_backup.h"

namespace {

constexpr std::string_view kStores[] = {"registry.db", "eventlog.db", "services.db",
                                        "accounts.db", "store.db",    "directory.db"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orva::fuzz::MachineFolder();
  std::string path = orva::fuzz::WriteInputFile("input.orvabackup", data, size);
  try {
    orva::win32::RestoreMachine(path, kStores);
  } catch (const orva::win32::MachineBackupError&) {
    // Refused with its reason, as the command prints it.
  }
  return 0;
}
