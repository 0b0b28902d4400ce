// The .reg import of `orva-admin reg import FILE`: the input is the file. What parses is also
// written back and read again (the export's format must say the same), then applied to the
// registry of a machine folder of its own.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "admin/console.h"
#include "admin/reg_arguments.h"
#include "admin/reg_error.h"
#include "admin/reg_file.h"
#include "admin/reg_operations.h"
#include "fuzz_support.h"

namespace {

using namespace orva::admin;

bool SameFile(const RegFile& a, const RegFile& b) {
  if (a.sections.size() != b.sections.size()) return false;
  for (std::size_t i = 0; i < a.sections.size(); ++i) {
    const RegFileSection& x = a.sections[i];
    const RegFileSection& y = b.sections[i];
    if (x.key != y.key || x.remove != y.remove || x.values.size() != y.values.size()) return false;
    for (std::size_t k = 0; k < x.values.size(); ++k) {
      if (x.values[k].remove != y.values[k].remove) return false;
      if (x.values[k].remove ? x.values[k].value.name != y.values[k].value.name
                             : !(x.values[k].value == y.values[k].value))
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RegFile file;
  try {
    file = ParseRegFile(bytes);
  } catch (const RegFileSyntaxError&) {
    return 0;
  }
  try {
    if (!SameFile(ParseRegFile(FormatRegFile(file)), file)) std::abort();
  } catch (const std::invalid_argument&) {
    // A name with a line break cannot be written to a .reg file; the export says so.
  }

  std::string path = orva::fuzz::WriteInputFile("import.reg", bytes);
  std::istringstream in;
  std::ostringstream out, err;
  Console console{in, out, err, false};
  try {
    RegImport(ParseRegArguments({"IMPORT", path}), console);
  } catch (const RegError&) {
    // Refused with its reason, as the command prints it.
  }
  return 0;
}
