// Costs of LogonUser: a cached logon (HMAC and one indexed read), a full one (Argon2id at
// 19 MiB, 2 passes, in a verification slot), the Argon2id check alone, and for comparison the
// same check by libsodium in memory it maps afresh each time. Runs on a temporary machine folder
// that it removes at the end.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win32/accounts.h"
#include "win32/machine.h"
#include "win32/password_verifier.h"
#include "win32/registry.h"

namespace {

using namespace orva::win32;

constexpr char kPassword[] = "correct-horse";

void SetCacheSeconds(DWORD seconds) {
  HKEY key = nullptr;
  RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", 0, nullptr, 0,
                 KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegSetValueEx(key, "LogonCacheSeconds", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds),
                sizeof seconds);
  RegCloseKey(key);
}

void LogOn(benchmark::State& state) {
  for (auto _ : state) {
    HANDLE token = nullptr;
    if (!LogonUser("Alice", nullptr, kPassword, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT,
                   &token)) {
      state.SkipWithError("logon failed");
      return;
    }
    CloseHandle(token);
  }
}

void BM_LogonCacheHit(benchmark::State& state) {
  SetCacheSeconds(120);
  LogOn(state);
}
BENCHMARK(BM_LogonCacheHit);

void BM_LogonCacheMiss(benchmark::State& state) {
  SetCacheSeconds(0);
  LogOn(state);
  SetCacheSeconds(120);
}
BENCHMARK(BM_LogonCacheMiss)->Unit(benchmark::kMillisecond);

void BM_Argon2idCheck(benchmark::State& state) {
  const std::string verifier = detail::MakeVerifier(kPassword);
  for (auto _ : state) benchmark::DoNotOptimize(detail::CheckVerifier(verifier, kPassword));
}
BENCHMARK(BM_Argon2idCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Argon2idCheck)->Unit(benchmark::kMillisecond)->Threads(2)->UseRealTime();

// libsodium's own check of the same verifier, which maps its memory afresh for every call (the
// kernel zeroes and faults in 19 MiB each time): what a check costs without a kept work area.
void BM_Argon2idCheckFreshMemory(benchmark::State& state) {
  const std::string verifier = detail::MakeVerifier(kPassword);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_pwhash_str_verify(verifier.c_str(), kPassword, sizeof kPassword - 1));
  }
}
BENCHMARK(BM_Argon2idCheckFreshMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/orva-logon-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  SetMachineFolder(folder);
  int rc = 1;
  if (AddAccount("Alice", kPassword) == ERROR_SUCCESS) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  }
  std::filesystem::remove_all(folder);
  return rc;
}
