// The layers of src/ and which of them each may include. The build already refuses a header of a
// layer that a target does not link; this test names the rule itself, so that a new link between
// layers is a decision written here and not a line slipped into a CMakeLists.txt.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/machine_folder.h"

namespace {

namespace fs = std::filesystem;

using Layers = std::set<std::string>;

// Each layer with the layers below it that it may use. exchange, itc and config stand side by
// side; the installer uses nothing of the service's upper layers (it loads the directory API at
// run time); the phone talks to the service over HTTP only.
const std::map<std::string, Layers>& AllowedIncludes() {
  static const std::map<std::string, Layers> allowed = [] {
    const Layers base = {"common", "win32", "rtl"};
    Layers middle = base;
    middle.insert({"exchange", "itc", "config"});
    Layers logging = middle;
    logging.insert("logging");
    Layers calendar = logging;
    calendar.insert("calendar");
    Layers http = calendar;
    http.insert("http");
    Layers service = http;
    service.insert("service");
    return std::map<std::string, Layers>{
        {"common", {}},
        {"win32", {"common"}},
        {"rtl", {"common", "win32"}},
        {"exchange", base},
        {"itc", base},
        {"config", base},
        {"logging", middle},
        {"calendar", logging},
        {"http", calendar},
        {"service", http},
        {"admin", service},
        {"installer", middle},
        {"phone", {"common", "win32"}},
    };
  }();
  return allowed;
}

// "FILE:LINE includes LAYER/...": every include of a layer that the file's own layer may not use,
// and every folder of root that is not a known layer.
std::vector<std::string> LayerViolations(const fs::path& root) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*")re");
  const auto& allowed = AllowedIncludes();
  std::vector<std::string> found;
  for (const auto& layer_dir : fs::directory_iterator(root)) {
    if (!layer_dir.is_directory()) continue;
    std::string layer = layer_dir.path().filename().string();
    auto rule = allowed.find(layer);
    if (rule == allowed.end()) {
      found.push_back(layer + ": a folder that is no known layer");
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(layer_dir)) {
      auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, include_line)) continue;
        std::string used = match[1];
        if (used == layer || !allowed.contains(used) || rule->second.contains(used)) continue;
        found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) +
                        " includes " + used + "/...");
      }
    }
  }
  return found;
}

TEST(LayersTest, EveryIncludeInTheSourcesGoesToALayerBelow) {
  auto violations = LayerViolations(fs::path(ORVA_SOURCE_DIR) / "src");
  EXPECT_TRUE(violations.empty()) << [&] {
    std::string all;
    for (const auto& v : violations) all += "  " + v + "\n";
    return "includes against the layer order:\n" + all;
  }();
}

TEST(LayersTest, FindsAnIncludeOfALayerAboveAndAnUnknownFolder) {
  orva::testing::MachineFolder folder;
  fs::path root = fs::path(folder.path()) / "src";
  auto write = [&](const std::string& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  write("win32/ok.h", "#include \"common/text.h\"\n#include <vector>\n#include \"local.h\"\n");
  write("win32/bad.cpp", "#include \"win32/ok.h\"\n  #  include \"calendar/wc_calendar.h\"\n");
  write("exchange/deep/sibling.h", "// note\n#include \"itc/queue.h\"\n");
  write("installer/a.cpp", "#include \"exchange/dapi/dapi.h\"\n#include \"logging/trace.h\"\n");
  write("stray/x.h", "");

  auto violations = LayerViolations(root);
  std::sort(violations.begin(), violations.end());
  EXPECT_EQ(violations, (std::vector<std::string>{
                            "exchange/deep/sibling.h:2 includes itc/...",
                            "installer/a.cpp:2 includes logging/...",
                            "stray: a folder that is no known layer",
                            "win32/bad.cpp:2 includes calendar/...",
                        }));
}

}  // namespace
