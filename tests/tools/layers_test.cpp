// The layers of src/ and which of them each may include. The build already refuses a header of a
// layer that a target does not link; this test names the rule itself, so that a new link between
// layers is a decision written here and not a line slipped into a CMakeLists.txt. Beside it, the
// rule for the operating system's headers: its calls stay in the layer that is the platform.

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
// side; sources (the calendar sync engine) stands on exchange and is used by the calendar views
// (a page syncs its user's pass-through source), the service and admin; the installer uses nothing
// of the service's upper layers (it loads the directory API at run time); the phone talks to the
// service over HTTP only.
const std::map<std::string, Layers>& AllowedIncludes() {
  static const std::map<std::string, Layers> allowed = [] {
    const Layers base = {"common", "win32", "rtl"};
    Layers middle = base;
    middle.insert({"exchange", "itc", "config"});
    Layers logging = middle;
    logging.insert("logging");
    Layers calendar_uses = logging;
    calendar_uses.insert("sources");
    Layers calendar = calendar_uses;
    calendar.insert("calendar");
    Layers http = calendar;
    http.insert("http");
    Layers service_uses = http;
    Layers service = service_uses;
    service.insert("service");
    Layers sources = base;
    sources.insert("exchange");
    return std::map<std::string, Layers>{
        {"common", {}},
        {"win32", {"common"}},
        {"rtl", {"common", "win32"}},
        {"exchange", base},
        {"sources", sources},
        {"itc", base},
        {"config", base},
        {"logging", middle},
        {"calendar", calendar_uses},
        {"http", calendar},
        {"service", service_uses},
        {"admin", service},
        {"installer", middle},
        {"phone", {"common", "win32"}},
    };
  }();
  return allowed;
}

// The headers of the operating system's calls (files, processes, signals, terminals, sockets and
// their options), SQLite's and the directory client's: only win32, the platform, includes them, and
// rtl's socket family those it needs for its sockets. rtl's thread class makes its kernel threads
// itself (detached by their attributes, with stacks of its size), which threads' headers alone
// give.
bool IsSystemHeader(const std::string& header) {
  static const std::set<std::string> headers = {
      "csignal",  "dirent.h", "dlfcn.h",   "fcntl.h",   "grp.h",    "lber.h",
      "ldap.h",   "netdb.h",  "poll.h",    "pthread.h", "pty.h",    "pwd.h",
      "signal.h", "spawn.h",  "sqlite3.h", "termios.h", "unistd.h",
  };
  for (const char* folder : {"sys/", "netinet/", "arpa/", "linux/"}) {
    if (header.starts_with(folder)) return true;
  }
  return headers.contains(header);
}

bool MayIncludeSystemHeader(const std::string& file, const std::string& header) {
  if (file.starts_with("win32/") || file.starts_with("rtl/server_socket.")) return true;
  return file.starts_with("rtl/thread.") && (header == "pthread.h" || header == "unistd.h");
}

// SQLite's own names (sqlite3_open, SQLITE_CONSTRAINT) outside win32: a header of win32 that let
// sqlite3.h through would otherwise let them pass unseen.
std::string SqliteNameIn(const std::string& line) {
  static const std::regex sqlite_name(R"re(\b(sqlite3_[A-Za-z0-9_]+|SQLITE_[A-Z0-9_]+))re");
  std::smatch match;
  if (line.find("sqlite3_") == std::string::npos && line.find("SQLITE_") == std::string::npos)
    return "";
  return std::regex_search(line, match, sqlite_name) ? match[1].str() : "";
}

// "FILE:LINE includes LAYER/...": every include of a layer that the file's own layer may not use,
// every system header that it may not include ("FILE:LINE includes <HEADER>"), every use of
// SQLite's names outside win32 ("FILE:LINE uses SQLite's NAME"), and every folder of root that is
// not a known layer.
std::vector<std::string> LayerViolations(const fs::path& root) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*")re");
  static const std::regex system_include(R"re(^\s*#\s*include\s*<([^>]+)>)re");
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
      std::string file = fs::relative(entry.path(), root).string();
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch match;
        std::string where = file + ":" + std::to_string(number);
        if (layer != "win32") {
          std::string name = SqliteNameIn(line);
          if (!name.empty()) found.push_back(where + " uses SQLite's " + name);
        }
        if (std::regex_search(line, match, system_include)) {
          std::string header = match[1];
          if (IsSystemHeader(header) && !MayIncludeSystemHeader(file, header))
            found.push_back(where + " includes <" + header + ">");
          continue;
        }
        if (!std::regex_search(line, match, include_line)) continue;
        std::string used = match[1];
        if (used == layer || !allowed.contains(used) || rule->second.contains(used)) continue;
        found.push_back(where + " includes " + used + "/...");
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
    return "includes against the layer order or of the system's calls outside win32:\n" + all;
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

TEST(LayersTest, FindsTheSystemsHeadersAndSqlitesNamesOutsideThePlatform) {
  orva::testing::MachineFolder folder;
  fs::path root = fs::path(folder.path()) / "src";
  auto write = [&](const std::string& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  // The platform and rtl's sockets may; rtl's threads only threads' headers; the rest none, while
  // C++'s own headers and the libraries' (libsodium, fmt) stay free for all.
  write("win32/console.cpp", "#include <termios.h>\n#include <sys/wait.h>\n#include <sqlite3.h>\n");
  write("rtl/server_socket.cpp", "#include <sys/socket.h>\n#include <netinet/in.h>\n");
  write("rtl/thread.cpp", "#include <pthread.h>\n#include <unistd.h>\n#include <signal.h>\n");
  write("admin/console.cpp", "#include <iostream>\n#include <termios.h>\n#include <sodium.h>\n");
  write("admin/service.cpp", "  #  include <sys/syscall.h>\n#include <csignal>\n");
  write("phone/server.cpp", "#include <fmt/format.h>\n#include <arpa/inet.h>\n");
  write("exchange/source.cpp",
        "#include \"win32/sqlite_store.h\"\n#include <sqlite3.h>\n"
        "if ((e.sqlite_code() & 0xff) != SQLITE_CONSTRAINT) throw;\n");
  write("win32/sqlite_store.cpp", "if (sqlite3_step(stmt_) == SQLITE_ROW) return true;\n");
  write("itc/queue.h", "#include <condition_variable>\n#include <thread>\n");

  auto violations = LayerViolations(root);
  std::sort(violations.begin(), violations.end());
  EXPECT_EQ(violations, (std::vector<std::string>{
                            "admin/console.cpp:2 includes <termios.h>",
                            "admin/service.cpp:1 includes <sys/syscall.h>",
                            "admin/service.cpp:2 includes <csignal>",
                            "exchange/source.cpp:2 includes <sqlite3.h>",
                            "exchange/source.cpp:3 uses SQLite's SQLITE_CONSTRAINT",
                            "phone/server.cpp:2 includes <arpa/inet.h>",
                            "rtl/thread.cpp:3 includes <signal.h>",
                        }));
}

}  // namespace
