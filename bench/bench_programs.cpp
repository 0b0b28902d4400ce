/*
 * Runs the built programs as child processes for a benchmark and turns what they print into
 * figures and table rows. SetUp stores the name and the build folder in two globals that the
 * launching and message functions read, so it comes before them. Loadgen parses the load
 * generator's JSON into a Figures, which Row then prints under Heading's columns. A failed admin
 * command, an empty load result or a server that does not come up ends the process through Fail,
 * so callers have no error value to check for these.
 */
#include "bench_programs.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/run_program.h"

namespace orva::bench {
namespace {

std::string g_name = "bench";
std::string g_build_dir;

// Searches for the key with its quotes, so "p50" cannot match inside a longer key, and reads the
// number behind it. The 4 covers two quotes, the colon and the blank: for p50 the number starts 3
// + 4 = 7 characters after the match. A missing key gives 0.
double Number(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? 0 : std::atof(json.c_str() + at + key.size() + 4);
}

}  // namespace

void SetUp(const std::string& name, const std::string& build_dir) {
  g_name = name;
  g_build_dir = build_dir;
}

const std::string& BuildDir() { return g_build_dir; }

void Fail(const std::string& why) {
  fmt::print(stderr, "{}: {}\n", g_name, why);
  std::exit(1);
}

void Progress(const std::string& what) { fmt::print(stderr, "{}: {}\n", g_name, what); }

void Admin(const std::vector<std::string>& arguments, const std::string& input) {
  std::vector<std::string> argv = {g_build_dir + "/bin/orva-admin"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testing::ProgramOptions options;
  options.stdin_text = input;
  auto result = testing::RunProgram(argv, options);
  // The first argument is read for the message, so arguments must not be empty.
  if (result.exit_code != 0) Fail("orva-admin " + arguments[0] + ": " + result.err + result.out);
}

Figures Loadgen(int port, const std::string& path, int clients, double seconds, double warmup,
                pid_t server, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {g_build_dir + "/bench/loadgen",
                                   "--port",
                                   std::to_string(port),
                                   "--path",
                                   path,
                                   "--clients",
                                   std::to_string(clients),
                                   "--seconds",
                                   fmt::format("{}", seconds),
                                   "--warmup",
                                   fmt::format("{}", warmup),
                                   "--timeout-ms",
                                   "60000",
                                   "--json"};
  // The CPU is measured over the whole window: a run that ends early (--each-once) takes none.
  if (server > 0) argv.insert(argv.end(), {"--cpu-of", std::to_string(server)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto result = testing::RunProgram(argv);
  // Success is judged by the output, not the exit code: a run that printed its JSON still gives
  // figures, with its failures in the failed field.
  if (result.out.empty()) Fail("loadgen: " + result.err);
  Figures f;
  f.rate = Number(result.out, "requests_per_second");
  f.p50 = Number(result.out, "p50");
  f.p99 = Number(result.out, "p99");
  f.max = Number(result.out, "max");
  f.cpu = Number(result.out, "server_cpu_ms_per_request");
  f.failed = static_cast<std::uint64_t>(Number(result.out, "failed"));
  return f;
}

int FreePort() {
  return std::atoi(
      testing::RunProgram({g_build_dir + "/bench/loadgen", "--free-port"}).out.c_str());
}

BenchServer::BenchServer(const std::string& folder, int port) {
  const std::string output = folder + "/server.out";
  // A "listening on" line left by an earlier server in the same folder could end the wait below
  // before the new server listens.
  std::filesystem::remove(output);
  process_ = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{g_build_dir + "/bin/orva-bench-server", "--port",
                               std::to_string(port)},
      output);
  // The server prints this line only after it has been switched on, so a constructed BenchServer
  // can be asked at once. The port must be a definite one: given 0, the server prints the port it
  // got, which this text would not match.
  if (!testing::WaitUntil(
          [&] {
            return testing::ReadTextFile(output).find(fmt::format("listening on {}", port)) !=
                   std::string::npos;
          },
          std::chrono::seconds(10)))
    Fail("orva-bench-server did not start: " + testing::ReadTextFile(output));
}

// SIGTERM ends the server's sigwait; it then stops the pass-through work and switches the listener
// off before it exits.
BenchServer::~BenchServer() { process_->Stop(SIGTERM, std::chrono::seconds(30)); }

pid_t BenchServer::pid() const { return process_->pid(); }

// Takes the number from the VmRSS line, which the kernel gives in kB; atol skips the padding and
// stops before the unit. A process that has gone has no status file, and the result is 0.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

void Heading() {
  fmt::print("{:<50} {:>7} {:>9} {:>8} {:>8} {:>8} {:>8} {:>7}\n", "what", "clients", "req/s",
             "p50 ms", "p99 ms", "max ms", "CPU ms", "failed");
}

void Row(const std::string& what, int clients, const Figures& f) {
  // The widths repeat those in Heading and have to change together. The CPU figure is formatted to
  // text first, so that a dash can take its place where it was not measured.
  fmt::print("{:<50} {:>7} {:>9.1f} {:>8.2f} {:>8.2f} {:>8.2f} {:>8} {:>7}\n", what, clients,
             f.rate, f.p50, f.p99, f.max, f.cpu > 0 ? fmt::format("{:.3f}", f.cpu) : "-", f.failed);
}

void Aim(const std::string& words, double ratio) { fmt::print("  {:<72} {:6.2f}\n", words, ratio); }

}  // namespace orva::bench
