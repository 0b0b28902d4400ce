// What the benchmarks that drive the built programs share: orva-admin for the machine folder's
// preparation, loadgen's figures, orva-bench-server started and stopped, the server's resident
// size, and the table rows and aim lines as http_bench.sh prints them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orva::bench {

// The benchmark's name (for its messages) and the build whose bin/ and bench/ programs it runs.
void SetUp(const std::string& name, const std::string& build_dir);
const std::string& BuildDir();

// Prints "NAME: why" and ends the benchmark with exit code 1.
[[noreturn]] void Fail(const std::string& why);
void Progress(const std::string& what);

// Runs orva-admin; a failure ends the benchmark.
void Admin(const std::vector<std::string>& arguments, const std::string& input = {});

struct Figures {
  double rate = 0;                   // requests (or binds) per second
  double p50 = 0, p99 = 0, max = 0;  // ms
  double cpu = 0;  // the server's CPU ms per request (loadgen --cpu-of); 0 where not measured
  std::uint64_t failed = 0;
};

// loadgen against the port: clients asking for path for seconds after warmup; server, when
// positive, is the process whose CPU is measured.
Figures Loadgen(int port, const std::string& path, int clients, double seconds, double warmup,
                pid_t server, const std::vector<std::string>& extra = {});
// A TCP port that is free on loopback.
int FreePort();

// orva-bench-server on port of the machine folder in ORVA_MACHINE, its output in folder; stopped
// by SIGTERM when the object goes.
class BenchServer {
 public:
  BenchServer(const std::string& folder, int port);
  ~BenchServer();
  pid_t pid() const;

 private:
  std::unique_ptr<testing::ChildProcess> process_;
};

long ResidentKiB(pid_t pid);

// A row of the figures' table, and its heading.
void Heading();
void Row(const std::string& what, int clients, const Figures& f);
// An aim: its words with the bound in brackets, then the ratio.
void Aim(const std::string& words, double ratio);

}  // namespace orva::bench
