// The registry layer's enumeration, as `orva-admin reg query /s` and `reg export` walk a key:
// every value of a key by index, and every subkey. The time per item should not grow with the
// number of items.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win32/machine.h"
#include "win32/registry.h"

namespace {

using namespace orva::win32;

// A machine folder of its own with one key holding `count` values and `count` subkeys.
class Machine {
 public:
  explicit Machine(int count) {
    char folder[] = "/tmp/orva-registry-bench-XXXXXX";
    path_ = mkdtemp(folder);
    SetMachineFolder(path_);
    RegistryTransaction transaction;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Bench", 0, nullptr, REG_OPTION_NON_VOLATILE,
                   KEY_ALL_ACCESS, nullptr, key_.Out(), nullptr);
    for (int i = 0; i < count; ++i) {
      std::string name = "Value" + std::to_string(i);
      DWORD data = static_cast<DWORD>(i);
      RegSetValueEx(key_.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                    sizeof data);
      KeyHandle sub;
      RegCreateKeyEx(key_.get(), ("Key" + std::to_string(i)).c_str(), 0, nullptr,
                     REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, sub.Out(), nullptr);
    }
    transaction.Commit();
  }
  ~Machine() {
    key_.Close();  // before the folder goes
    std::filesystem::remove_all(path_);
  }
  HKEY key() const { return key_.get(); }

 private:
  std::string path_;
  KeyHandle key_;
};

void BM_EnumerateValues(benchmark::State& state) {
  Machine machine(static_cast<int>(state.range(0)));
  char name[64];
  BYTE data[16];
  for (auto _ : state) {
    for (DWORD i = 0;; ++i) {
      DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
      if (RegEnumValue(machine.key(), i, name, &name_size, nullptr, &type, data, &data_size) !=
          ERROR_SUCCESS)
        break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnumerateValues)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_EnumerateSubkeys(benchmark::State& state) {
  Machine machine(static_cast<int>(state.range(0)));
  char name[64];
  for (auto _ : state) {
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof name;
      if (RegEnumKeyEx(machine.key(), i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnumerateSubkeys)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
