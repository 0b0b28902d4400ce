// Settings in the registry, Config loaded from them, and a trace file the test can read back.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "config/wc_config.h"
#include "logging/trace_writer.h"
#include "rtl/registry.h"
#include "support/machine_folder.h"

namespace orva::calendar::testing {

class ConfiguredTest : public orva::testing::MachineTest {
 protected:
  static void SetUpTestSuite() { setenv("LC_ALL", "C", 1); }

  // Stores the string settings given, TraceDetailness, then loads Config and starts a trace writer.
  void Configure(std::int32_t trace_detailness, const std::string& charset = "",
                 const std::string& title = "") {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("\\Software\\TARROW\\Orva", true));
    registry.WriteInteger("TraceDetailness", trace_detailness);
    if (!charset.empty()) registry.WriteString("CharSet", charset);
    if (!title.empty()) registry.WriteString("DeckHeader", title);
    registry.CloseKey();
    config::Config = std::make_unique<config::TWCConfig>();
    logging::TraceWriter = std::make_unique<logging::TWCTraceWriter>(TraceFile());
  }

  void TearDown() override {
    logging::TraceWriter.reset();
    config::Config.reset();
  }

  std::string TraceFile() const { return machine_.File("orva.trace"); }

  // Everything traced so far: the writer is stopped, which writes what it has queued.
  std::string Traced() {
    logging::TraceWriter.reset();
    std::ifstream in(TraceFile(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
};

}  // namespace orva::calendar::testing
