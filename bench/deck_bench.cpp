// The two steps every request pays for its answer: escaping the mailbox's texts for the card and
// framing the card as the response, for a card of about 1 KB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "calendar/wml_deck.h"
#include "config/wc_config.h"
#include "win32/machine.h"

namespace {

using namespace orva;

// A calendar page of about 1 KB: ten linked lines under two date headers.
std::string OneKilobyteCard() {
  std::string card = "** 12/15/26 **<br/>";
  for (int i = 0; i < 10; ++i) {
    card += "<a href=\"?U=anna&amp;P=secret&amp;E=CO&amp;X=" + std::to_string(i) +
            "\">09:00 Budget &amp; plan</a><br/>";
    if (i == 4) card += "** 12/16/26 **<br/>";
  }
  return card;
}

// Subjects, locations and bodies as they come from the mailbox, with a few characters to escape.
std::string OneKilobyteText() {
  std::string text;
  while (text.size() < 1024) text += "Quarterly review with \"Tom & Jerry\" <room 4>, cost $5; ";
  return text.substr(0, 1024);
}

class ConfiguredMachine {
 public:
  ConfiguredMachine() {
    char folder[] = "/tmp/orva-deck-bench-XXXXXX";
    path_ = mkdtemp(folder);
    win32::SetMachineFolder(path_);
    config::Config = std::make_unique<config::TWCConfig>();
  }
  ~ConfiguredMachine() {
    config::Config.reset();
    std::filesystem::remove_all(path_);
  }

 private:
  std::string path_;
};

void BM_ComposeResponse(benchmark::State& state) {
  ConfiguredMachine machine;
  std::string card = OneKilobyteCard();
  for (auto _ : state) benchmark::DoNotOptimize(calendar::ComposeResponse(card));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * card.size()));
}
BENCHMARK(BM_ComposeResponse);

void BM_WmlEscape(benchmark::State& state) {
  std::string text = OneKilobyteText();
  for (auto _ : state) benchmark::DoNotOptimize(calendar::WmlEscape(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WmlEscape);

}  // namespace

BENCHMARK_MAIN();
