// A load generator for HTTP servers that answer one request per connection, as phones behind a
// WAP gateway use Orva: C client threads, each in a loop of connect, send the request, read until
// the server closes, close; for a fixed time after a warm-up. Prints requests per second,
// latency percentiles and every failed request by kind.
//
//   loadgen --port N --path / [--clients C] [--seconds S] [--warmup S] [--json]
//   loadgen --port N --request FILE ...      the request's bytes exactly as FILE holds them
//   loadgen ... --request FILE --vary N      N variants of it in turn, its {N} replaced by 0 ...
//                                            N-1 (--each-once: each variant once, then stop)
//   loadgen --port N --path / --dump         one request; its response's bytes to stdout
//   loadgen --free-port                      a TCP port that is free on the host, to stdout
//   loadgen ... --cpu-of PID [--cpu-of PID]  also the server's CPU time per request
//
// Its own cost per request is the socket and its system calls: each thread reuses one receive
// buffer and one latency histogram, and allocates nothing once the measurement runs.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What became of one request. The names are the keys of the error counts in both outputs.
enum class Outcome : std::size_t {
  kOk,
  kSocket,               // socket() failed (out of descriptors, say)
  kRefused,              // ECONNREFUSED: nothing listening (a full queue drops, not refuses)
  kAddressNotAvailable,  // EADDRNOTAVAIL: no ephemeral port left (see the note at the close)
  kConnectOther,         // any other connect() failure
  kReset,                // ECONNRESET or EPIPE while sending or reading
  kTimeout,              // no progress within --timeout-ms on connect, send or receive
  kIoOther,              // any other send() or recv() failure
  kNoResponse,           // the server closed without sending a byte
  kShortResponse,        // no complete status line and header, or fewer body bytes than announced
  kWrongStatus,          // a complete response with another status than --expect-status
  kCount,
};
constexpr std::size_t kOutcomes = static_cast<std::size_t>(Outcome::kCount);
constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {
    "ok",      "socket",   "refused",     "address_not_available", "connect_other", "reset",
    "timeout", "io_other", "no_response", "short_response",        "wrong_status"};

bool IsFailure(Outcome outcome) { return outcome != Outcome::kOk; }

// Latencies in nanoseconds, log-linear: exact below 128 ns, then 64 buckets per power of two
// (at most 1.6 % off), up to about 18 minutes. Fixed size, so recording never allocates.
class Histogram {
 public:
  void Record(std::uint64_t ns) {
    ++counts_[std::min(Index(ns), kBuckets - 1)];
    ++total_;
    max_ = std::max(max_, ns);
  }

  void Add(const Histogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }

  std::uint64_t Count() const { return total_; }
  std::uint64_t Max() const { return max_; }

  // The value below which the fraction p of the recorded values lie (the middle of its bucket,
  // never above the largest value recorded); 0 when nothing was recorded.
  std::uint64_t Percentile(double p) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(total_)));
    rank = std::clamp<std::uint64_t>(rank, 1, total_);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(Middle(i), max_);
    }
    return max_;
  }

 private:
  static constexpr unsigned kSubBits = 6;
  static constexpr std::uint64_t kSub = 1u << kSubBits;
  static constexpr std::size_t kBuckets = kSub * 35;

  static std::size_t Index(std::uint64_t ns) {
    if (ns < 2 * kSub) return static_cast<std::size_t>(ns);
    const unsigned shift = static_cast<unsigned>(std::bit_width(ns)) - 1 - kSubBits;
    return static_cast<std::size_t>(kSub * (shift + 1) + ((ns >> shift) - kSub));
  }
  static std::uint64_t Middle(std::size_t index) {
    if (index < 2 * kSub) return index;
    const std::uint64_t shift = index / kSub - 1;
    const std::uint64_t low = (kSub + index % kSub) << shift;
    return low + ((std::uint64_t{1} << shift) >> 1);
  }

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

// One client thread's results; only that thread writes them, the main thread reads them after
// the join.
struct alignas(64) ClientResults {
  Histogram latency;
  std::array<std::uint64_t, kOutcomes> outcomes{};
  std::uint64_t warmupFailures = 0;
  std::uint64_t minBytes = UINT64_MAX;
  std::uint64_t maxBytes = 0;
};

struct Target {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::string_view request;
  // With --vary: the request's variants, taken in turn by all clients (next counts them).
  std::vector<std::string> variants;
  mutable std::atomic<std::uint64_t> next{0};
  bool eachOnce = false;  // stop once every variant was sent
  timeval timeout{};
  int expectStatus = 200;  // 0: any status
};

// The status code of a response that begins with "HTTP/x.y NNN"; nullopt otherwise.
std::optional<int> StatusOf(std::string_view head) {
  if (!head.starts_with("HTTP/")) return std::nullopt;
  const std::size_t blank = head.find(' ');
  if (blank == std::string_view::npos || head.size() < blank + 4) return std::nullopt;
  int status = 0;
  for (std::size_t i = blank + 1; i < blank + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

// The value of a Content-Length header line in the header; nullopt when there is none.
std::optional<std::uint64_t> ContentLengthOf(std::string_view header) {
  constexpr std::string_view kName = "\ncontent-length:";
  auto match =
      std::search(header.begin(), header.end(), kName.begin(), kName.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  if (match == header.end()) return std::nullopt;
  std::size_t i = static_cast<std::size_t>(match - header.begin()) + kName.size();
  while (i < header.size() && header[i] == ' ') ++i;
  std::uint64_t length = 0;
  bool digits = false;
  for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i, digits = true) {
    length = length * 10 + static_cast<std::uint64_t>(header[i] - '0');
  }
  return digits ? std::optional(length) : std::nullopt;
}

// Whether a whole response (head holds its first bytes, total its length) is what was expected.
Outcome Judge(std::string_view head, std::uint64_t total, int expectStatus) {
  if (total == 0) return Outcome::kNoResponse;
  const std::optional<int> status = StatusOf(head);
  std::size_t headerEnd = head.find("\r\n\r\n");
  std::size_t separator = 4;
  if (headerEnd == std::string_view::npos) {
    headerEnd = head.find("\n\n");
    separator = 2;
  }
  if (!status || headerEnd == std::string_view::npos) return Outcome::kShortResponse;
  const std::optional<std::uint64_t> length = ContentLengthOf(head.substr(0, headerEnd));
  if (length && total - (headerEnd + separator) < *length) return Outcome::kShortResponse;
  if (expectStatus != 0 && *status != expectStatus) return Outcome::kWrongStatus;
  return Outcome::kOk;
}

Outcome ConnectFailure(int error) {
  switch (error) {
    case ECONNREFUSED:
      return Outcome::kRefused;
    case EADDRNOTAVAIL:
      return Outcome::kAddressNotAvailable;
    case ECONNRESET:
      return Outcome::kReset;
    case EINPROGRESS:  // what a blocking connect returns when SO_SNDTIMEO runs out
    case EAGAIN:
    case ETIMEDOUT:
      return Outcome::kTimeout;
    default:
      return Outcome::kConnectOther;
  }
}

Outcome IoFailure(int error) {
  switch (error) {
    case ECONNRESET:
    case EPIPE:
      return Outcome::kReset;
    case EAGAIN:
    case ETIMEDOUT:
      return Outcome::kTimeout;
    default:
      return Outcome::kIoOther;
  }
}

// Closes the socket in the ordinary way. The server has already closed its end (we read until
// it did), so our close completes the exchange with a FIN and the server's side ends in
// TIME_WAIT, as it does with real phones and gateways. SO_LINGER 0 would answer with a reset
// instead: the server's socket would skip TIME_WAIT and any server still reading or lingering
// would see ECONNRESET, so it would be measured on a path it never takes in service. The price
// of the ordinary close is TIME_WAIT on loopback; when a request fails before the server closed,
// our side holds TIME_WAIT on an ephemeral port, and when they run out connect() fails with
// EADDRNOTAVAIL, which is counted as such and never hidden.
class Connection {
 public:
  explicit Connection(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The request to send next: the one request, or the next variant in turn; none once every
// variant was sent with --each-once.
std::optional<std::string_view> NextRequest(const Target& target) {
  if (target.variants.empty()) return target.request;
  const std::uint64_t n = target.next.fetch_add(1, std::memory_order_relaxed);
  if (target.eachOnce && n >= target.variants.size()) return std::nullopt;
  return target.variants[n % target.variants.size()];
}

// One request on a new connection. head receives the response's first bytes, sink the rest;
// total is the response's length, error the errno of a failed call.
Outcome Exchange(const Target& target, std::string_view request, std::span<char> head,
                 std::span<char> sink, std::uint64_t& total, int& error) {
  total = 0;
  error = 0;
  Connection connection(target.address.ss_family);
  const int fd = connection.Fd();
  if (fd < 0) {
    error = errno;
    return Outcome::kSocket;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &target.timeout, sizeof target.timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &target.timeout, sizeof target.timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.addressLength) !=
      0) {
    error = errno;
    return ConnectFailure(error);
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return IoFailure(error);
    }
    sent += static_cast<std::size_t>(n);
  }
  std::size_t kept = 0;
  while (true) {
    std::span<char> into = kept < head.size() ? head.subspan(kept) : sink;
    const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return IoFailure(error);
    }
    total += static_cast<std::uint64_t>(n);
    if (kept < head.size()) kept += static_cast<std::size_t>(n);
  }
  return Judge(std::string_view(head.data(), kept), total, target.expectStatus);
}

struct Window {
  Clock::time_point measureFrom;  // end of the warm-up
  Clock::time_point measureTo;
};

// A client thread: requests one after the other until the window ends. A request counts when
// it completes inside the window; one still running at its end is finished (so the server sees
// an ordinary close) and not counted.
void RunClient(const Target& target, const Window& window, std::latch& start,
               ClientResults& results) {
  constexpr std::size_t kHeadBytes = 64 * 1024;
  constexpr std::size_t kSinkBytes = 64 * 1024;
  auto head = std::make_unique<char[]>(kHeadBytes);
  auto sink = std::make_unique<char[]>(kSinkBytes);
  start.arrive_and_wait();
  while (true) {
    const Clock::time_point began = Clock::now();
    if (began >= window.measureTo) break;
    const std::optional<std::string_view> request = NextRequest(target);
    if (!request) break;
    std::uint64_t bytes = 0;
    int error = 0;
    const Outcome outcome = Exchange(target, *request, {head.get(), kHeadBytes},
                                     {sink.get(), kSinkBytes}, bytes, error);
    const Clock::time_point ended = Clock::now();
    if (ended > window.measureTo) break;
    if (ended < window.measureFrom) {
      results.warmupFailures += IsFailure(outcome) ? 1 : 0;
    } else {
      ++results.outcomes[static_cast<std::size_t>(outcome)];
      if (!IsFailure(outcome)) {
        results.latency.Record(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(ended - began).count()));
        results.minBytes = std::min(results.minBytes, bytes);
        results.maxBytes = std::max(results.maxBytes, bytes);
      }
    }
    // A refused or failed connect returns at once; a short pause keeps a dead server from
    // turning the clients into a busy loop that takes the CPU from the server being measured.
    if (outcome >= Outcome::kSocket && outcome <= Outcome::kConnectOther) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 1;
  double seconds = 5;
  double warmup = 1;
  std::string requestFile;
  std::string path;
  int vary = 0;
  bool eachOnce = false;
  int expectStatus = 200;
  int timeoutMs = 10000;
  bool json = false;
  bool dump = false;
  bool freePort = false;
  std::vector<int> cpuPids;
};

[[noreturn]] void Fail(const std::string& message) {
  fmt::print(stderr, "loadgen: {}\n", message);
  std::exit(1);
}

// The request's variants for --vary N: "{N}" replaced by 0 ... N-1.
std::vector<std::string> Variants(const Options& options, const std::string& request) {
  std::vector<std::string> variants;
  if (options.vary == 0) return variants;
  constexpr std::string_view kMark = "{N}";
  if (request.find(kMark) == std::string::npos) Fail("--vary needs a request that holds {N}");
  for (int i = 0; i < options.vary; ++i) {
    std::string variant = request;
    for (auto at = variant.find(kMark); at != std::string::npos; at = variant.find(kMark, at))
      variant.replace(at, kMark.size(), std::to_string(i));
    variants.push_back(std::move(variant));
  }
  return variants;
}

void Resolve(const Options& options, std::string_view request, Target& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  if (const int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    Fail(fmt::format("cannot resolve host {}: {}", options.host, ::gai_strerror(rc)));
  }
  std::memcpy(&target.address, found->ai_addr, found->ai_addrlen);
  target.addressLength = found->ai_addrlen;
  ::freeaddrinfo(found);
  target.request = request;
  target.timeout.tv_sec = options.timeoutMs / 1000;
  target.timeout.tv_usec = (options.timeoutMs % 1000) * 1000;
  target.expectStatus = options.expectStatus;
}

std::string LoadRequest(const Options& options) {
  if (!options.path.empty()) return fmt::format("GET {} HTTP/1.0\r\n\r\n", options.path);
  std::ifstream in(options.requestFile, std::ios::binary);
  if (!in)
    Fail(fmt::format("cannot read request file {}: {}", options.requestFile, std::strerror(errno)));
  std::string request{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (request.empty()) Fail(fmt::format("request file {} is empty", options.requestFile));
  return request;
}

int PrintFreePort(const Options& options) {
  Options any = options;
  any.port = 0;
  Target target;
  Resolve(any, {}, target);
  Connection connection(target.address.ss_family);
  if (connection.Fd() < 0) Fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::bind(connection.Fd(), reinterpret_cast<sockaddr*>(&target.address), target.addressLength) !=
      0) {
    Fail(fmt::format("cannot bind to {}: {}", options.host, std::strerror(errno)));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(connection.Fd(), reinterpret_cast<sockaddr*>(&bound), &length);
  const in_port_t port = bound.ss_family == AF_INET6
                             ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port;
  fmt::print("{}\n", ntohs(port));
  return 0;
}

// One request; the whole response to stdout. Fails unless the response is complete and has the
// expected status (any status with --expect-status 0).
int Dump(const Target& target) {
  std::vector<char> head(1 << 20);
  std::vector<char> sink(64 * 1024);
  std::uint64_t total = 0;
  int error = 0;
  const Outcome outcome = Exchange(target, *NextRequest(target), head, sink, total, error);
  if (total > head.size()) {
    fmt::print(stderr, "loadgen: response of {} bytes is larger than --dump keeps ({})\n", total,
               head.size());
    return 1;
  }
  std::fwrite(head.data(), 1, total, stdout);
  std::fflush(stdout);
  if (IsFailure(outcome)) {
    fmt::print(stderr, "loadgen: request failed: {}{}\n",
               kOutcomeNames[static_cast<std::size_t>(outcome)],
               error ? fmt::format(" ({})", std::strerror(error)) : std::string());
    return 1;
  }
  return 0;
}

// The CPU time (user and system, every thread, living or ended) the processes have used so far,
// in seconds; nullopt when one of them cannot be read.
std::optional<double> CpuSeconds(const std::vector<int>& pids) {
  static const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double seconds = 0;
  for (int pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The fields after the command name, which is in parentheses and may hold blanks: state is
    // the 3rd field of the line, utime the 14th and stime the 15th.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    seconds += ticks / ticksPerSecond;
  }
  return seconds;
}

std::string Milliseconds(std::uint64_t ns) {
  return fmt::format("{:.3f}", static_cast<double>(ns) / 1e6);
}

void Report(const Options& options, std::size_t requestBytes, const ClientResults& all,
            std::optional<double> serverCpuSeconds) {
  const std::uint64_t ok = all.outcomes[0];
  const std::string cpuPerRequest =
      serverCpuSeconds && ok
          ? fmt::format("{:.4f}", *serverCpuSeconds * 1000 / static_cast<double>(ok))
          : "";
  std::uint64_t failed = 0;
  for (std::size_t i = 1; i < kOutcomes; ++i) failed += all.outcomes[i];
  const double rate = static_cast<double>(ok) / options.seconds;
  const Histogram& latency = all.latency;
  const std::uint64_t minBytes = ok ? all.minBytes : 0;
  if (options.json) {
    std::string errors;
    for (std::size_t i = 1; i < kOutcomes; ++i) {
      errors += fmt::format("{}\"{}\": {}", i > 1 ? ", " : "", kOutcomeNames[i], all.outcomes[i]);
    }
    fmt::print(
        "{{\"host\": \"{}\", \"port\": {}, \"clients\": {}, \"seconds\": {}, \"warmup_seconds\": "
        "{}, "
        "\"request_bytes\": {}, \"requests\": {}, \"requests_per_second\": {:.1f}, "
        "\"latency_ms\": {{\"p50\": {}, \"p90\": {}, \"p99\": {}, \"p99.9\": {}, \"max\": {}}}, "
        "\"response_bytes\": {{\"min\": {}, \"max\": {}}}, \"failed\": {}, \"errors\": {{{}}}, "
        "\"warmup_failed\": {}{}}}\n",
        options.host, options.port, options.clients, options.seconds, options.warmup, requestBytes,
        ok, rate, Milliseconds(latency.Percentile(0.5)), Milliseconds(latency.Percentile(0.9)),
        Milliseconds(latency.Percentile(0.99)), Milliseconds(latency.Percentile(0.999)),
        Milliseconds(latency.Max()), minBytes, all.maxBytes, failed, errors, all.warmupFailures,
        cpuPerRequest.empty() ? ""
                              : fmt::format(", \"server_cpu_ms_per_request\": {}", cpuPerRequest));
    return;
  }
  fmt::print("{}:{}, {} clients, {} s after {} s warm-up, request of {} bytes\n", options.host,
             options.port, options.clients, options.seconds, options.warmup, requestBytes);
  fmt::print("  requests   {} ({:.1f} per second)\n", ok, rate);
  fmt::print("  latency    p50 {} ms, p90 {} ms, p99 {} ms, p99.9 {} ms, max {} ms\n",
             Milliseconds(latency.Percentile(0.5)), Milliseconds(latency.Percentile(0.9)),
             Milliseconds(latency.Percentile(0.99)), Milliseconds(latency.Percentile(0.999)),
             Milliseconds(latency.Max()));
  fmt::print("  response   {} to {} bytes\n", minBytes, all.maxBytes);
  if (!cpuPerRequest.empty()) {
    fmt::print("  server     {} ms CPU per request ({} processes)\n", cpuPerRequest,
               options.cpuPids.size());
  }
  std::string errors;
  for (std::size_t i = 1; i < kOutcomes; ++i) {
    if (all.outcomes[i])
      errors +=
          fmt::format("{}{} {}", errors.empty() ? "" : ", ", kOutcomeNames[i], all.outcomes[i]);
  }
  fmt::print("  errors     {}\n", failed ? errors : "none");
  if (all.warmupFailures)
    fmt::print("  warm-up    {} failed requests (not counted above)\n", all.warmupFailures);
  if (all.outcomes[static_cast<std::size_t>(Outcome::kAddressNotAvailable)]) {
    fmt::print(
        stderr,
        "loadgen: ephemeral ports ran out (EADDRNOTAVAIL): connections in TIME_WAIT hold them; see "
        "/proc/sys/net/ipv4/ip_local_port_range\n");
  }
}

int Run(const Options& options) {
  const std::string request = LoadRequest(options);
  Target target;
  Resolve(options, request, target);
  target.variants = Variants(options, request);
  target.eachOnce = options.eachOnce;
  if (options.dump) return Dump(target);
  if (!options.cpuPids.empty() && !CpuSeconds(options.cpuPids)) {
    Fail(fmt::format("cannot read the CPU time of process {}", fmt::join(options.cpuPids, ", ")));
  }

  std::vector<ClientResults> results(static_cast<std::size_t>(options.clients));
  std::latch start(options.clients + 1);
  Window window;
  std::vector<std::thread> clients;
  clients.reserve(results.size());
  for (auto& result : results) {
    clients.emplace_back(RunClient, std::cref(target), std::cref(window), std::ref(start),
                         std::ref(result));
  }
  // Written before the latch opens, which orders it before every client's first read.
  const auto now = Clock::now();
  window.measureFrom = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options.warmup));
  window.measureTo = window.measureFrom + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.seconds));
  start.count_down();
  // The servers' CPU time over exactly the window in which requests count.
  std::optional<double> serverCpuSeconds;
  if (!options.cpuPids.empty()) {
    std::this_thread::sleep_until(window.measureFrom);
    const std::optional<double> from = CpuSeconds(options.cpuPids);
    std::this_thread::sleep_until(window.measureTo);
    const std::optional<double> to = CpuSeconds(options.cpuPids);
    if (from && to) serverCpuSeconds = *to - *from;
  }
  for (auto& client : clients) client.join();

  ClientResults all;
  for (const auto& result : results) {
    all.latency.Add(result.latency);
    for (std::size_t i = 0; i < kOutcomes; ++i) all.outcomes[i] += result.outcomes[i];
    all.warmupFailures += result.warmupFailures;
    all.minBytes = std::min(all.minBytes, result.minBytes);
    all.maxBytes = std::max(all.maxBytes, result.maxBytes);
  }
  Report(options, request.size(), all, serverCpuSeconds);
  std::uint64_t failed = 0;
  for (std::size_t i = 1; i < kOutcomes; ++i) failed += all.outcomes[i];
  return failed || all.outcomes[0] == 0 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "Load generator: concurrent clients, one connection per request, for a fixed time.\n"
      "Exit code 0 when every counted request succeeded, 2 when any failed or none completed\n"
      "(the figures are printed either way), 1 for a usage or setup error."};
  app.add_option("--host", options.host, "server address or name")->capture_default_str();
  app.add_option("--port", options.port, "server port")->check(CLI::Range(1, 65535));
  app.add_option("--clients", options.clients, "concurrent client threads")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  app.add_option("--seconds", options.seconds, "measured time")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--warmup", options.warmup, "time before the measurement, not counted")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  auto* request = app.add_option("--request", options.requestFile,
                                 "file holding the request's bytes, sent as they are")
                      ->check(CLI::ExistingFile);
  auto* path =
      app.add_option("--path", options.path, "send \"GET PATH HTTP/1.0\" and an empty line");
  request->excludes(path);
  app.add_option("--vary", options.vary,
                 "send N variants of the request in turn, its text {N} replaced by 0 ... N-1 "
                 "(e.g. a different mailbox each time)")
      ->check(CLI::Range(1, 1000000));
  app.add_flag("--each-once", options.eachOnce,
               "with --vary: send each variant once, then stop (within --seconds), e.g. to put "
               "every account through the logon once")
      ->needs("--vary");
  app.add_option("--expect-status", options.expectStatus,
                 "status a successful response has (0: any)")
      ->check(CLI::Range(0, 999))
      ->capture_default_str();
  app.add_option("--timeout-ms", options.timeoutMs,
                 "longest wait for connect, send or each receive")
      ->check(CLI::Range(1, 3600000))
      ->capture_default_str();
  app.add_flag("--json", options.json, "print the figures as one JSON object");
  app.add_flag("--dump", options.dump, "send one request and write the whole response to stdout");
  app.add_option(
      "--cpu-of", options.cpuPids,
      "server process ids: report their CPU time (user + system, all threads) per counted request");
  app.add_flag("--free-port", options.freePort, "print a TCP port that is free on --host and exit");
  CLI11_PARSE(app, argc, argv);

  if (options.freePort) return PrintFreePort(options);
  if (options.port == 0) Fail("--port is required");
  if (options.requestFile.empty() && options.path.empty())
    Fail("one of --request FILE or --path PATH is required");
  if (!options.path.empty() && options.path.front() != '/')
    Fail(fmt::format("--path {} must begin with /", options.path));
  return Run(options);
}
