#include "support/systemd_analyze.h"

#include <regex>

#include "support/run_program.h"

namespace orva::testing {

std::optional<double> SecurityExposure(const std::string& unit_file, std::string* output) {
  if (!HaveProgram("systemd-analyze")) {
    *output = "no systemd-analyze";
    return std::nullopt;
  }
  // The unit's own folder is searched for it by its name; ./NAME and an absolute path both work.
  ProgramResult result =
      RunProgram({"systemd-analyze", "security", "--offline=yes", "--no-pager", unit_file},
                 {.stdin_text = {}, .environment = {"SYSTEMD_COLORS=0"}, .prefix = {}});
  *output = result.out + result.err;
  std::smatch match;
  static const std::regex kOverall(R"(Overall exposure level for \S+: ([0-9]+\.[0-9]+))");
  if (!std::regex_search(*output, match, kOverall)) return std::nullopt;
  return std::stod(match[1].str());
}

}  // namespace orva::testing
