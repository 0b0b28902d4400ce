// Costs of LogonUser: a cached logon (HMAC and one indexed read), a full one (Argon2id at
// 19 MiB, 2 passes, in a verification slot), the Argon2id check alone, and for comparison the
// same check by the reference library (libargon2) with fresh and with reused memory. Runs on a
// temporary machine folder that it removes at the end.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "win32/accounts.h"
#include "win32/machine.h"
#include "win32/password_verifier.h"
#include "win32/registry.h"

namespace {

using namespace orva::win32;

constexpr char kPassword[] = "correct horse";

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

// The same check with memory mapped afresh for every call, as the library does by itself.
void BM_Argon2idCheckFreshMemory(benchmark::State& state) {
  const std::string verifier = detail::MakeVerifier(kPassword);
  for (auto _ : state) {
    benchmark::DoNotOptimize(argon2id_verify(verifier.c_str(), kPassword, sizeof kPassword - 1));
  }
}
BENCHMARK(BM_Argon2idCheckFreshMemory)->Unit(benchmark::kMillisecond);

// The reference library with one buffer kept for every call, through its allocator.
std::vector<std::uint8_t> g_kept;
int KeepAllocate(std::uint8_t** memory, std::size_t bytes) {
  if (g_kept.size() < bytes) g_kept.resize(bytes);
  *memory = g_kept.data();
  return ARGON2_OK;
}
void KeepFree(std::uint8_t*, std::size_t) {}

void BM_Argon2idCheckReusedMemory(benchmark::State& state) {
  std::uint8_t salt[16] = {1}, out[32], expected[32];
  argon2id_hash_raw(2, 19 * 1024, 1, kPassword, sizeof kPassword - 1, salt, sizeof salt, expected,
                    sizeof expected);
  for (auto _ : state) {
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = sizeof out;
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kPassword));
    ctx.pwdlen = sizeof kPassword - 1;
    ctx.salt = salt;
    ctx.saltlen = sizeof salt;
    ctx.t_cost = 2;
    ctx.m_cost = 19 * 1024;
    ctx.lanes = ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = KeepAllocate;
    ctx.free_cbk = KeepFree;
    benchmark::DoNotOptimize(argon2_verify_ctx(&ctx, reinterpret_cast<char*>(expected), Argon2_id));
  }
}
BENCHMARK(BM_Argon2idCheckReusedMemory)->Unit(benchmark::kMillisecond);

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
