// Twenty threads tracing at level 3 as fast as they can: what a caller pays per line (it must
// never include disk time), how many lines per second reach the file, and whether any Trace call
// raised because the worker's queue was full.
//
//   trace_bench [--threads N] [--seconds S] [--file PATH]
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/wc_config.h"
#include "itc/directory.h"
#include "itc/itc_errors.h"
#include "logging/trace_writer.h"
#include "rtl/registry.h"
#include "win32/machine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace orva;

// Counts newline bytes in 64 KiB blocks, so a last line without its newline is not counted yet,
// and a file that cannot be opened gives 0.
std::uintmax_t LinesIn(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uintmax_t lines = 0;
  char buffer[1 << 16];
  // The last block is usually short: read() then fails but gcount() still holds the bytes it got.
  // The second test lets them be counted, and the next read gets none and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    lines += static_cast<std::uintmax_t>(std::count(buffer, buffer + in.gcount(), '\n'));
  }
  return lines;
}

// Picks the value at the truncated rank without a full sort: with 1000 values and p = 0.99 the
// index is 989 (from 989.01). The vector is reordered in place, so callers must not rely on its
// order afterwards. Empty input gives 0.
double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 20;
  double seconds = 2.0;
  std::string file;
  // Arguments are taken in pairs: an unknown option is skipped with its value, and a lone last
  // argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--file")) file = argv[i + 1];
  }
  char machine[] = "/tmp/orva-trace-bench-XXXXXX";
  if (!mkdtemp(machine)) return 1;
  win32::SetMachineFolder(machine);
  if (file.empty()) file = std::string(machine) + "/trace/orva.trace";
  {
    rtl::TRegistry registry;
    registry.SetRootKey(win32::HKEY_LOCAL_MACHINE);
    registry.OpenKey("\\Software\\TARROW\\Orva", true);
    registry.WriteInteger("TraceDetailness", 3);
  }
  config::Config = std::make_unique<config::TWCConfig>();
  itc::InitializeItc();
  logging::TraceWriter = std::make_unique<logging::TWCTraceWriter>(file);

  const std::string text =
      "Request from 127.0.0.1:49152 GET /?U=anna&P=********&E=CA&X=0 (level 3 detail)";
  std::atomic<bool> stop{false};
  std::atomic<long> raised{0};
  // One vector per thread, all created before the threads start, so each tracer appends to its own
  // without a lock.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::thread> tracers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    tracers.emplace_back([&, t] {
      auto& mine = latencies[static_cast<std::size_t>(t)];
      mine.reserve(1 << 20);
      while (!stop.load(std::memory_order_relaxed)) {
        auto before = Clock::now();
        try {
          logging::TraceWriter->Trace(text, logging::TraceLevel::kDetail);
        } catch (const itc::eItcException&) {
          raised.fetch_add(1, std::memory_order_relaxed);
        }
        // Calls that raised are timed too, so the number of samples equals the number of calls.
        // The time is taken before push_back, which keeps the vector's growth out of the sample.
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : tracers) t.join();
  auto produced_until = Clock::now();

  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::uintmax_t calls = all.size();
  std::uintmax_t accepted = calls - static_cast<std::uintmax_t>(raised.load());

  // Let the worker drain what it accepted, then time it.
  std::uintmax_t lines = 0;
  // Each poll that finds a new count restarts the idle count, so the wait ends once all accepted
  // lines are there or after about 200 polls (some 2 s of sleep) without change.
  for (int idle = 0; idle < 200 && lines < accepted; ++idle) {
    std::uintmax_t now = LinesIn(file);
    if (now != lines) idle = 0;
    lines = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto drained = Clock::now();
  double median = Percentile(all, 0.5), p99 = Percentile(all, 0.99),
         max = *std::max_element(all.begin(), all.end());

  fmt::print("threads {}, {:.1f} s of tracing\n", threads,
             std::chrono::duration<double>(produced_until - start).count());
  fmt::print("Trace calls        {}\n", calls);
  fmt::print("raised (queue full) {}\n", raised.load());
  fmt::print("caller cost        median {:.2f} us, p99 {:.2f} us, max {:.0f} us\n", median, p99,
             max);
  // The rate runs from the start of tracing to the end of the drain, including any idle wait.
  fmt::print("lines in the file  {} ({:.0f} lines/s until drained)\n", lines,
             static_cast<double>(lines) / std::chrono::duration<double>(drained - start).count());

  // Torn down in reverse order of creation, with the folder removed last.
  logging::TraceWriter.reset();
  config::Config.reset();
  itc::FinalizeItc();
  std::filesystem::remove_all(machine);
  return 0;
}
