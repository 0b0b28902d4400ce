/*
 * Makes one temporary folder per process and points the code under test at it through both the
 * environment variable and SetMachineFolder. WriteInputFile reaches that folder through
 * MachineFolder, so writing an input is enough to set it up.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "win32/machine.h"

namespace orva::fuzz {
namespace {

class TemporaryMachine {
 public:
  TemporaryMachine() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orva-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ must be writable and afterwards holds
    // the real path.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot create " + templ);
    path_ = templ;
    setenv(win32::kMachineEnvironmentVariable, path_.c_str(), 1);
    win32::SetMachineFolder(path_);
  }
  ~TemporaryMachine() {
    std::error_code ignored;  // nothing to report to at exit
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& MachineFolder() {
  static TemporaryMachine machine;
  return machine.path();
}

std::string WriteInputFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
  return WriteInputFile(name, std::string_view(reinterpret_cast<const char*>(data), size));
}

std::string WriteInputFile(const std::string& name, std::string_view text) {
  std::string path = MachineFolder() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush brings out a failed buffered write here, before a reader opens a short file.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace orva::fuzz
