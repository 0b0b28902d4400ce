// ReportEvent as a flood of refused logons calls it: an event of about 300 bytes, into a log with
// room and into a full one whose oldest events are overwritten (MaxSize 1 MB).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win32/eventlog.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

using namespace orva::win32;

class Machine {
 public:
  explicit Machine(DWORD max_size) {
    char folder[] = "/tmp/orva-eventlog-bench-XXXXXX";
    path_ = mkdtemp(folder);
    SetMachineFolder(path_);
    if (max_size != 0) {
      KeyHandle key;
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, kEventSourcesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                     KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
      RegSetValueEx(key.get(), "MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&max_size),
                    sizeof max_size);
    }
    source_ = RegisterEventSource(nullptr, "Orva");
  }
  ~Machine() {
    DeregisterEventSource(source_);
    std::filesystem::remove_all(path_);
  }
  bool Report() {
    const char* strings[] = {"10.0.0.7", text_.c_str()};
    return ReportEvent(source_, EVENTLOG_ERROR_TYPE, 0, 122, nullptr, 2, 0, strings, nullptr);
  }

 private:
  std::string path_;
  HANDLE source_ = nullptr;
  std::string text_ = std::string(280, 'x');
};

// The default limit of 20 MB: far from full in the time measured.
void BM_ReportEventWithRoom(benchmark::State& state) {
  Machine machine(0);
  for (auto _ : state) {
    if (!machine.Report()) state.SkipWithError("ReportEvent failed");
  }
}
BENCHMARK(BM_ReportEventWithRoom)->Unit(benchmark::kMicrosecond);

void BM_ReportEventIntoAFullLog(benchmark::State& state) {
  Machine machine(1024 * 1024);
  for (int i = 0; i < 5000; ++i) machine.Report();  // about 1.5 MB of events: the log is full
  for (auto _ : state) {
    if (!machine.Report()) state.SkipWithError("ReportEvent failed");
  }
}
BENCHMARK(BM_ReportEventIntoAFullLog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
