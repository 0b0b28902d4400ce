// The information store's window query: materialising 5,000 occurrences of a year (single events
// and recurring ones in several time zones) and then reaching any of them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/date_time_text.h"
#include "exchange/information_store.h"
#include "win32/machine.h"

namespace {

using orva::exchange::InformationStore;

// 2,000 single events, 50 weekly events (52 each in the year) and 20 daily ones of 20 days:
// 5,000 occurrences in 2025.
std::string YearCalendar() {
  std::string ics = "BEGIN:VCALENDAR\nVERSION:2.0\n";
  char line[256];
  for (int i = 0; i < 2000; ++i) {
    int day = i % 28 + 1, month = i % 12 + 1, hour = i % 10 + 8;
    std::snprintf(line, sizeof line,
                  "BEGIN:VEVENT\nUID:single-%d\nDTSTART;TZID=Europe/Berlin:2025%02d%02dT%02d0000\n"
                  "DURATION:PT1H\nSUMMARY:Meeting %d\nLOCATION:Room %d\nEND:VEVENT\n",
                  i, month, day, hour, i, i % 7);
    ics += line;
  }
  for (int i = 0; i < 50; ++i) {
    std::snprintf(
        line, sizeof line,
        "BEGIN:VEVENT\nUID:weekly-%d\nDTSTART;TZID=America/New_York:20250106T%02d0000\n"
        "DURATION:PT30M\nRRULE:FREQ=WEEKLY\nEXDATE;TZID=America/New_York:20250113T%02d0000\n"
        "RDATE:20251231T070000Z\nSUMMARY:Weekly %d\nEND:VEVENT\n",
        i, i % 10 + 8, i % 10 + 8, i);
    ics += line;
  }
  for (int i = 0; i < 20; ++i) {
    std::snprintf(
        line, sizeof line,
        "BEGIN:VEVENT\nUID:daily-%d\nDTSTART:202503%02dT060000Z\nDTEND:202503%02dT063000Z\n"
        "RRULE:FREQ=DAILY;COUNT=20\nSUMMARY:Daily %d\nEND:VEVENT\n",
        i, i + 1, i + 1, i);
    ics += line;
  }
  return ics + "END:VCALENDAR\n";
}

class Machine {
 public:
  Machine() {
    char folder[] = "/tmp/orva-store-bench-XXXXXX";
    path_ = mkdtemp(folder);
    orva::win32::SetMachineFolder(path_);
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    InformationStore::AddMailbox("bench", "Bench", "");
    InformationStore::ImportCalendar("bench", YearCalendar(), "year.ics");
  }
  ~Machine() { std::filesystem::remove_all(path_); }
  static Machine& Instance() {
    static Machine machine;
    return machine;
  }

 private:
  std::string path_;
};

const double kFrom = orva::common::EncodeDate(2025, 1, 1);
const double kTo = orva::common::EncodeDate(2026, 1, 1);

void BM_MaterialiseWindow(benchmark::State& state) {
  Machine::Instance();
  std::size_t count = 0;
  double day = 0;
  for (auto _ : state) {
    // A window not kept yet: the end moves by a millisecond each time.
    day += 1e-8;
    auto window = InformationStore::Window("bench", kFrom, kTo + day);
    count = window->size();
    benchmark::DoNotOptimize(window.get());
  }
  state.counters["occurrences"] = static_cast<double>(count);
}
BENCHMARK(BM_MaterialiseWindow)->Unit(benchmark::kMillisecond);

// The service asks again for the same window on every page: a kept window.
void BM_KeptWindow(benchmark::State& state) {
  Machine::Instance();
  for (auto _ : state) {
    auto window = InformationStore::Window("bench", kFrom, kTo);
    benchmark::DoNotOptimize(window.get());
  }
}
BENCHMARK(BM_KeptWindow)->Unit(benchmark::kMicrosecond);

void BM_ReachItem(benchmark::State& state) {
  Machine::Instance();
  auto window = InformationStore::Occurrences("bench", kFrom, kTo);
  std::size_t n = 0;  // a stride through the whole window
  for (auto _ : state) {
    const auto& item = window[n];
    benchmark::DoNotOptimize(item.start);
    n = (n + 2477) % window.size();
  }
}
BENCHMARK(BM_ReachItem);

}  // namespace

BENCHMARK_MAIN();
