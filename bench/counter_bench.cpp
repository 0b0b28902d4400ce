// What the service's counters cost the request path: one count, in the process's memory and in
// the published counter file, from one thread and from two at once (both cores adding to the
// same counter, the worst case: its cache line goes back and forth).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logging/service_counters.h"
#include "win32/machine.h"

namespace {

using orva::logging::CountRequest;
using orva::logging::RequestResult;
using orva::logging::RequestView;

void BM_CountRequest(benchmark::State& state) {
  for (auto _ : state) CountRequest(RequestView::kList, RequestResult::kOk);
}
BENCHMARK(BM_CountRequest)->ThreadRange(1, 2)->Name("CountRequest/in memory");

void BM_CountRequestPublished(benchmark::State& state) {
  // Published once for the whole program: from here on every count goes to the file.
  static const std::string machine = [] {
    char folder[] = "/tmp/orva-counter-bench-XXXXXX";
    std::string path = mkdtemp(folder);
    orva::win32::SetMachineFolder(path);
    orva::logging::PublishServiceCounters();
    return path;
  }();
  for (auto _ : state) CountRequest(RequestView::kList, RequestResult::kOk);
  if (state.thread_index() == 0 && state.threads() == 2) {
    std::error_code ignored;
    std::filesystem::remove_all(machine, ignored);
  }
}
BENCHMARK(BM_CountRequestPublished)->ThreadRange(1, 2)->Name("CountRequest/published");

}  // namespace

BENCHMARK_MAIN();
