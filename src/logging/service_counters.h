// The service's counters, which orva-admin metrics and status read: requests by view and
// result, connections refused at the limit, background syncs by result, lost log lines and
// whether each log fails right now; and the texts of where the service listens and writes.
//
// Counting costs one relaxed atomic addition in memory (no lock, no system call): the request
// path counts every request. The counts live in this process until PublishServiceCounters maps
// them into MACHINE/services/orvandel.counters (win32/counter_file.h), once, at the service's
// first start; from then on every count lands there. Counts made by other threads while the
// file is being made may be lost: only the first moments of a start, before anything listens.
// The published file is never unmapped, so that a thread that counts late (a log writer's worker
// at the end of the process) never meets freed memory.
//
// Thread-safety: the Count and Set functions from any thread; PublishServiceCounters and
// SetServiceText from the service thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orva::logging {

// The file in the machine folder.
inline constexpr const char* kServiceCountersFile = "services/orvandel.counters";

enum class RequestView : std::uint8_t { kLogonForm, kList, kDetail };
enum class RequestResult : std::uint8_t { kOk, kRefused, kLockedOut, kError };
enum class SyncResult : std::uint8_t { kChanged, kUnchanged, kFailed };
enum class ServiceLog : std::uint8_t { kRequestLog, kTrace };
enum class ServiceText : std::uint8_t { kListenAddress, kListenPort, kRequestLog, kTraceFile };

// The names in Prometheus' form: a family, and labels in braces. Families are the part before
// "{"; the tables below give each family's type and help once.
inline constexpr std::string_view kRequestViewNames[] = {"logon", "list", "detail"};
inline constexpr std::string_view kRequestResultNames[] = {"ok", "refused", "locked_out", "error"};
inline constexpr std::string_view kSyncResultNames[] = {"changed", "unchanged", "failed"};
inline constexpr std::string_view kServiceLogNames[] = {"request", "trace"};
inline constexpr std::string_view kServiceTextNames[] = {"listen_address", "listen_port",
                                                         "request_log", "trace_file"};

struct CounterFamily {
  std::string_view name;
  std::string_view type;  // "counter" or "gauge"
  std::string_view help;
};
inline constexpr CounterFamily kCounterFamilies[] = {
    {"orva_requests_total", "counter",
     "Requests answered by the service, by view (logon form, calendar list, one appointment) and "
     "result (ok, logon refused, account locked out, error without an answer)."},
    {"orva_connections_refused_total", "counter",
     "Connections closed at once because MaxConnections were open (event 111)."},
    {"orva_source_syncs_total", "counter",
     "Background syncs of calendar sources by the service, by result."},
    {"orva_log_write_failures_total", "counter",
     "Lines the service could not write to its request log or trace (events 140 and 141)."},
    {"orva_log_failing", "gauge",
     "Whether the service's last write to the request log or trace failed (1) or not (0)."},
};

void CountRequest(RequestView View, RequestResult Result);
void CountConnectionRefused();
void CountSync(SyncResult Result);
void CountLogWriteFailures(ServiceLog Log, std::uint64_t Lines);
void SetLogFailing(ServiceLog Log, bool Failing);
void SetServiceText(ServiceText Text, const std::string& Value);

// Maps the counts into the counters file, so that other processes read them. Once per process;
// later calls do nothing. Throws std::system_error when the file cannot be made.
void PublishServiceCounters();

}  // namespace orva::logging
