/*
 * Collects one snapshot of the service and its surroundings, then prints it as text or JSON. The
 * command line's action runs ShowStatus, which has Gather fill a StatusReport and hands that to
 * PrintText or PrintJson. Gather observes the service first, because the program path found there
 * decides the version and the default log paths; what the running service publishes then replaces
 * what the settings say. The event log, the calendar sources and the settings each keep their own
 * error text in the report, so one that cannot be read does not hide the rest.
 */
#include "admin/status_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <ostream>

#include "admin/events_command.h"
#include "admin/service_command.h"
#include "admin/service_state.h"
#include "admin/version_command.h"
#include "common/json_text.h"
#include "config/wc_config.h"
#include "exchange/calendar_source.h"
#include "exchange/information_store.h"
#include "logging/service_counters.h"
#include "rtl/exceptions.h"
#include "win32/accounts.h"
#include "win32/domain.h"
#include "win32/eventlog.h"
#include "win32/file_access.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace orva::admin {
namespace {

constexpr std::size_t kErrorEvents = 5;

// A setting as the service would read it: the stored value, else the default the service takes
// (the program folder of the service's own program, not of orva-admin).
struct Settings {
  int port = 80;
  std::string listen_address;
  std::string log_file;
  bool logging = true;
  std::string trace_file;
  int trace_level = 0;
  std::string error;  // why they could not be read
};

// Gives none for a missing value, a failed read or a type that is not text, so the caller keeps
// its default. REG_EXPAND_SZ text is returned as stored, with no variables expanded here.
std::optional<std::string> StoredString(win32::HKEY key, const char* name) {
  char value[4096] = {};
  // One byte less than the zeroed buffer is offered, so the text ends in a null even when the
  // stored data has none. A value longer than 4095 bytes does not fit, and the failed read counts
  // as no value.
  win32::DWORD type = 0, size = sizeof value - 1;
  if (win32::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<win32::LPBYTE>(value),
                             &size) != win32::ERROR_SUCCESS ||
      (type != win32::REG_SZ && type != win32::REG_EXPAND_SZ))
    return std::nullopt;
  return std::string(value);
}

// A stored 0 differs from none: logging stored as 0 turns the request log off, while a missing
// value leaves it on.
std::optional<win32::DWORD> StoredNumber(win32::HKEY key, const char* name) {
  win32::DWORD value = 0, type = 0, size = sizeof value;
  if (win32::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<win32::LPBYTE>(&value),
                             &size) != win32::ERROR_SUCCESS ||
      type != win32::REG_DWORD)
    return std::nullopt;
  return value;
}

// Keeps the trailing slash so that a file name can be appended directly: /opt/a/orva gives
// /opt/a/. Without a slash, or for an empty path, the result is empty and the default file names
// stay relative.
std::string FolderOf(const std::string& program) {
  auto slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

// Read as plain values, never written: status changes nothing (config show tells what a start
// would rewrite).
Settings ReadSettings(const std::string& program) {
  Settings s;
  const std::string folder = FolderOf(program);
  s.log_file = folder + "Orva.log";
  s.trace_file = folder + "Orva.trace";
  win32::KeyHandle key;
  // The constant starts with a separator, which a subkey path must not have, hence the + 1; the
  // message below uses it whole to join it to the root's name.
  win32::LONG rc = win32::RegOpenKeyEx(win32::HKEY_LOCAL_MACHINE, config::kSettingsKey + 1, 0,
                                       win32::KEY_READ, key.Out());
  if (rc == win32::ERROR_FILE_NOT_FOUND) return s;
  if (rc != win32::ERROR_SUCCESS) {
    // The defaults are still returned next to the error, so the rest of the report can be built
    // from them.
    s.error =
        fmt::format("HKEY_LOCAL_MACHINE{} cannot be read (error {})", config::kSettingsKey, rc);
    return s;
  }
  if (auto v = StoredNumber(key.get(), "Port")) s.port = static_cast<int>(*v);
  if (auto v = StoredString(key.get(), "ListenAddress")) s.listen_address = *v;
  if (auto v = StoredString(key.get(), "LogFile")) s.log_file = *v;
  if (auto v = StoredNumber(key.get(), "logging")) s.logging = *v != 0;
  if (auto v = StoredString(key.get(), "TraceFile")) s.trace_file = *v;
  // Only the low byte is the level: 0x0102 gives 2, and 0x0100 gives 0, which by the settings
  // means the trace is off.
  if (auto v = StoredNumber(key.get(), "TraceDetailness"))
    s.trace_level = static_cast<int>(*v & 0xFF);
  return s;
}

// Shows at most two units and cuts off the rest without rounding: 3599 gives 59 min, 3700 gives 1
// h 1 min and 100000 gives 1 days 3 h.
std::string Duration(std::int64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 86400) return fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{} days {} h", seconds / 86400, seconds % 86400 / 3600);
}

std::string Megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// One log file of the service and what is known of it.
struct LogReport {
  const char* name;  // "request log", "trace"
  const char* key;   // "request", "trace"
  bool on = false;
  std::string file;
  std::string not_writable;     // why the service's user could not write it; empty when it could
  std::string user;             // that user's name
  std::optional<bool> failing;  // the running service's own word
  std::optional<std::uint64_t> lost;  // lines it could not write since its start
};

// Gather fills this by position. last_success, last_attempt and failures share one type, so
// reordering them here alone would still compile and show wrong values. A time of 0 or less means
// never.
struct SourceReport {
  std::string alias, url, last_error;
  std::int64_t last_success = 0, last_attempt = 0, failures = 0;
  int every_minutes = 0;
};

// An empty list alone means there is nothing to list. When errors_unreadable or sources_unreadable
// is filled, the query failed instead, so the printers test those texts before the lists.
struct StatusReport {
  ServiceState service;
  std::string version;
  Settings settings;
  std::string listen_address;  // where it listens: the service's word while it runs
  int listen_port = 0;
  bool listening_known = false;  // from the running service, not from the settings
  std::vector<LogReport> logs;
  std::vector<win32::EventRecord> errors;
  std::string errors_unreadable;
  std::vector<SourceReport> sources;
  std::string sources_unreadable;
  std::optional<DirectoryHealthReport> directory;
};

// The user the service runs as: its process's while it runs, else the machine folder's owner
// (the account a package makes for it), else this user.
uid_t ServiceUser(const ServiceState& service) {
  if (service.user) return *service.user;
  if (auto owner = win32::FileOwner(win32::MachineFolder())) return *owner;
  return static_cast<uid_t>(-1);
}

// Starts from the settings, lets the running service's counters replace the path and the on state,
// then checks each log that is on. Index 0 must stay the request log and index 1 the trace, since
// the lookups below address them by number.
std::vector<LogReport> Logs(const StatusReport& r) {
  const auto* counters = r.service.counters ? &*r.service.counters : nullptr;
  std::vector<LogReport> logs = {
      {"request log", "request", r.settings.logging, r.settings.log_file, {}, {}, {}, {}},
      {"trace", "trace", r.settings.trace_level > 0, r.settings.trace_file, {}, {}, {}, {}},
  };
  // While it runs, the files are the service's own word.
  if (counters) {
    // An empty text means the service has this log off; a missing text leaves the settings' answer
    // in place.
    if (auto file = counters->Text("request_log")) {
      logs[0].on = !file->empty();
      if (logs[0].on) logs[0].file = *file;
    }
    if (auto file = counters->Text("trace_file")) {
      logs[1].on = !file->empty();
      if (logs[1].on) logs[1].file = *file;
    }
  }
  uid_t user = ServiceUser(r.service);
  for (auto& log : logs) {
    // A log that is off is not checked, so its failing and lost stay empty and become null in
    // JSON.
    if (!log.on) continue;
    log.user = win32::UserName(user);
    if (log.user.empty()) log.user = std::to_string(user);
    // Asked for the service's user, since the administrator running the command may have other
    // rights to the file.
    log.not_writable = win32::WhyNotWritable(log.file, user);
    if (counters) {
      // The label completes the counter's name, as in orva_log_failing{log="request"}, so key must
      // match what the service publishes.
      std::string label = std::string("{log=\"") + log.key + "\"}";
      // A missing failing counter is taken as not failing, while a missing count of lost lines
      // stays unknown.
      log.failing = counters->Counter("orva_log_failing" + label).value_or(0) != 0;
      log.lost = counters->Counter("orva_log_write_failures_total" + label);
    }
  }
  return logs;
}

// The order matters: ReadSettings needs the program path from ObserveService, and Logs needs both
// the service and the settings in place. An exception outside the two try blocks reaches
// ShowStatus, which then prints no status at all.
StatusReport Gather() {
  StatusReport r;
  r.service = ObserveService(config::kServiceName);
  if (!r.service.program.empty()) r.version = ProgramVersion(r.service.program).value_or("");
  r.settings = ReadSettings(r.service.program);
  r.listen_address = r.settings.listen_address.empty() ? "0.0.0.0" : r.settings.listen_address;
  r.listen_port = r.settings.port;
  if (r.service.counters) {
    auto address = r.service.counters->Text("listen_address");
    auto port = r.service.counters->Text("listen_port");
    // Address and port are taken together or not at all, so the service's address is not paired
    // with the settings' port.
    if (address && !address->empty() && port && !port->empty()) {
      r.listen_address = *address;
      r.listen_port = std::atoi(port->c_str());
      r.listening_known = true;
    }
  }
  r.logs = Logs(r);
  try {
    win32::EventLogQuery query;
    query.type = win32::EVENTLOG_ERROR_TYPE;
    query.limit = kErrorEvents;
    r.errors = win32::ReadEventLog(query);
  } catch (const std::exception& e) {
    r.errors_unreadable = e.what();
  }
  try {
    // Without the store's file the list stays empty and is shown as none, not as an error.
    if (win32::MachineFileExists(exchange::kInformationStoreFile)) {
      for (const auto& s : exchange::CalendarSources::All())
        r.sources.push_back({s.alias, s.url, s.last_error, s.last_success, s.last_attempt,
                             s.failures, s.every_minutes});
    }
  } catch (const std::exception& e) {
    r.sources_unreadable = e.what();
  }
  r.directory = DirectoryHealth();
  return r;
}

// A time later than now, as after the clock was set back, counts as 0 s ago and not as a negative
// age.
std::string When(std::int64_t at, std::int64_t now) {
  if (at <= 0) return "never";
  return fmt::format("{} ({} ago)", IsoLocalTime(at),
                     Duration(std::max<std::int64_t>(0, now - at)));
}

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// Prints the parts in a fixed order and leaves out lines with nothing to tell, such as an absent
// counters error or, with no directory joined, the directory section. Short labels are padded to
// 13 characters so that their values line up.
void PrintText(const StatusReport& r, std::int64_t now, std::ostream& out) {
  const ServiceState& s = r.service;
  out << fmt::format("Machine:     {}\n", win32::MachineFolder());
  if (!s.error.empty()) {
    out << fmt::format("Service:     {}: {}\n", s.name, s.error);
  } else if (!s.installed) {
    out << fmt::format("Service:     {} is not installed (orva /INSTALL)\n", s.name);
  } else {
    std::string process;
    if (s.Running()) {
      process = fmt::format(", process {}", s.status.dwProcessId);
      if (s.started_at)
        process += fmt::format(", up {} since {}", Duration(now - *s.started_at),
                               IsoLocalTime(*s.started_at));
      if (s.resident_bytes) process += fmt::format(", {} resident", Megabytes(*s.resident_bytes));
    }
    out << fmt::format("Service:     {} {}{}\n", s.name, ServiceStateText(s.status.dwCurrentState),
                       process);
    if (!s.program.empty())
      out << fmt::format(
          "Program:     {}{}\n", s.program,
          r.version.empty() ? std::string(" (no version resource)") : ", version " + r.version);
  }
  if (!r.settings.error.empty()) out << fmt::format("Settings:    {}\n", r.settings.error);
  out << fmt::format("Listening:   {} port {}{}\n", r.listen_address, r.listen_port,
                     r.listening_known ? "" : " (the settings; the service does not run)");
  if (!s.counters_error.empty()) out << fmt::format("Counters:    {}\n", s.counters_error);
  for (const auto& log : r.logs) {
    std::string name = log.name;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (!log.on) {
      out << fmt::format("{:<13}off\n", name + ":");
      continue;
    }
    std::string state = log.not_writable.empty()
                            ? fmt::format("writable by {}", log.user)
                            : fmt::format("NOT writable by {}: {}", log.user, log.not_writable);
    if (log.failing && *log.failing) state += "; the service's last write FAILED (events 141)";
    if (log.lost && *log.lost > 0)
      state += fmt::format("; {} lines lost since the start", *log.lost);
    out << fmt::format("{:<13}{} ({})\n", name + ":", log.file, state);
  }
  if (!r.errors_unreadable.empty()) {
    out << fmt::format("Error events: {}\n", r.errors_unreadable);
  } else if (r.errors.empty()) {
    out << "Error events: none\n";
  } else {
    out << fmt::format("Error events, the last {}:\n", r.errors.size());
    // OneLine runs first, so breaks in a message become spaces before Printable sees the text and
    // do not split the entry.
    for (const auto& e : r.errors)
      out << fmt::format("    {}  {} {}: {}\n", IsoLocalTime(e.time_generated), e.source,
                         e.event_id, Printable(OneLine(EventDescription(e))));
  }
  if (!r.sources_unreadable.empty()) {
    out << fmt::format("Calendar sources: {}\n", r.sources_unreadable);
  } else if (r.sources.empty()) {
    out << "Calendar sources: none\n";
  } else {
    out << "Calendar sources:\n";
    for (const auto& src : r.sources) {
      // The last error is shown only while failures stand; the JSON output gives it whenever there
      // is one.
      std::string health = src.failures > 0 ? fmt::format("FAILING, {} in a row: {}", src.failures,
                                                          Printable(src.last_error))
                                            : "ok";
      out << fmt::format("    {}  {}\n        last success {}, last attempt {}, every {} min: {}\n",
                         src.alias, Printable(src.url), When(src.last_success, now),
                         When(src.last_attempt, now), src.every_minutes, health);
    }
  }
  if (r.directory) {
    out << fmt::format("Directory:   {}\n", r.directory->healthy ? "healthy" : "NOT HEALTHY");
    for (const auto& [label, text] : r.directory->facts)
      out << fmt::format("    {}: {}\n", label, Printable(text));
  }
}

template <typename T>
std::string NumberOrNull(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "null";
}

// Builds the object by hand, with strings quoted by the common helpers. In the fmt formats {{ and
// }} stand for single braces, and bool arguments come out as true and false. Unknown values are
// written as null, so the top-level keys are the same whatever could be learned.
void PrintJson(const StatusReport& r, std::int64_t now, std::ostream& out) {
  const ServiceState& s = r.service;
  std::optional<std::int64_t> uptime;
  if (s.started_at) uptime = now - *s.started_at;
  out << "{\"machine\": " << common::JsonString(win32::MachineFolder());
  out << fmt::format(
      ", \"service\": {{\"name\": {}, \"installed\": {}, \"error\": {}, \"state\": {}, "
      "\"running\": {}, \"pid\": {}, \"startedAt\": {}, \"uptimeSeconds\": {}, "
      "\"residentBytes\": {}, \"program\": {}, \"version\": {}}}",
      common::JsonStringFromLatin1(s.name), s.installed,
      s.error.empty() ? "null" : common::JsonString(s.error),
      s.installed ? common::JsonString(ServiceStateText(s.status.dwCurrentState)) : "null",
      s.Running(), s.Running() ? std::to_string(s.status.dwProcessId) : "null",
      s.started_at ? common::JsonString(IsoLocalTime(*s.started_at)) : "null", NumberOrNull(uptime),
      NumberOrNull(s.resident_bytes), s.program.empty() ? "null" : common::JsonString(s.program),
      r.version.empty() ? "null" : common::JsonString(r.version));
  out << fmt::format(", \"listen\": {{\"address\": {}, \"port\": {}, \"from\": {}}}",
                     common::JsonStringFromLatin1(r.listen_address), r.listen_port,
                     common::JsonString(r.listening_known ? "service" : "settings"));
  out << ", \"logs\": [";
  for (std::size_t i = 0; i < r.logs.size(); ++i) {
    const auto& log = r.logs[i];
    // writable has three answers: null for a log that is off, else true when no reason against it
    // was found and false otherwise.
    out << (i ? ", " : "")
        << fmt::format(
               "{{\"log\": {}, \"on\": {}, \"file\": {}, \"writable\": {}, \"notWritable\": {}, "
               "\"user\": {}, \"failing\": {}, \"linesLost\": {}}}",
               common::JsonString(log.key), log.on,
               log.on ? common::JsonStringFromLatin1(log.file) : "null",
               log.on ? (log.not_writable.empty() ? "true" : "false") : "null",
               log.not_writable.empty() ? "null" : common::JsonStringFromLatin1(log.not_writable),
               log.on ? common::JsonString(log.user) : "null",
               log.failing ? (*log.failing ? "true" : "false") : "null", NumberOrNull(log.lost));
  }
  out << "], \"errorEvents\": ";
  // null means the event log could not be read, [] that no error events were found. The reason for
  // a failed read is printed by PrintText only.
  if (!r.errors_unreadable.empty()) {
    out << "null";
  } else {
    out << "[";
    for (std::size_t i = 0; i < r.errors.size(); ++i) {
      const auto& e = r.errors[i];
      out << (i ? ", " : "")
          << fmt::format("{{\"time\": {}, \"source\": {}, \"id\": {}, \"text\": {}}}",
                         common::JsonString(IsoLocalTime(e.time_generated)),
                         common::JsonStringFromLatin1(e.source), e.event_id,
                         common::JsonStringFromLatin1(EventDescription(e)));
    }
    out << "]";
  }
  out << ", \"sources\": ";
  if (!r.sources_unreadable.empty()) {
    out << "null";
  } else {
    out << "[";
    for (std::size_t i = 0; i < r.sources.size(); ++i) {
      const auto& src = r.sources[i];
      auto at = [](std::int64_t t) {
        return t > 0 ? common::JsonString(IsoLocalTime(t)) : std::string("null");
      };
      out << (i ? ", " : "")
          << fmt::format(
                 "{{\"mailbox\": {}, \"url\": {}, \"everyMinutes\": {}, \"lastSuccess\": {}, "
                 "\"lastAttempt\": {}, \"failures\": {}, \"lastError\": {}, \"healthy\": {}}}",
                 common::JsonString(src.alias), common::JsonString(src.url), src.every_minutes,
                 at(src.last_success), at(src.last_attempt), src.failures,
                 src.last_error.empty() ? "null" : common::JsonString(src.last_error),
                 src.failures == 0);
    }
    out << "]";
  }
  out << ", \"directory\": ";
  if (!r.directory) {
    out << "null";
  } else {
    out << fmt::format("{{\"healthy\": {}, \"facts\": {{", r.directory->healthy);
    // Labels become the keys of one object, so a new fact needs a label of its own.
    for (std::size_t i = 0; i < r.directory->facts.size(); ++i)
      out << (i ? ", " : "") << common::JsonString(r.directory->facts[i].first) << ": "
          << common::JsonString(r.directory->facts[i].second);
    // Written without fmt, so these are two real braces: one ends facts, the other directory.
    out << "}}";
  }
  out << "}\n";
}

}  // namespace

// healthy comes from the probe alone; when the accounts cannot be listed, just the Users fact is
// left out.
std::optional<DirectoryHealthReport> DirectoryHealth() {
  win32::DomainSettings settings;
  if (win32::GetDomainSettings(&settings) != win32::ERROR_SUCCESS) return std::nullopt;
  DirectoryHealthReport report;
  report.facts.emplace_back("Server", settings.uri + " (domain " + settings.name + ")");
  // Asked now, as a logon would: connect, TLS, the service DN's bind.
  std::vector<win32::DomainTestStep> steps;
  report.healthy = win32::ProbeJoinedDomain(&steps) == win32::ERROR_SUCCESS;
  for (const auto& step : steps) {
    report.facts.emplace_back(step.name, (step.ok ? "ok: " : "FAILED: ") + step.detail);
  }
  std::vector<win32::AccountInfo> accounts;
  if (win32::ListAccounts(&accounts) == win32::ERROR_SUCCESS) {
    // Both counts take only directory accounts, so locked is a part of users: with ten accounts,
    // eight from the directory and one of those locked, the text says 8 and 1.
    auto users = std::count_if(accounts.begin(), accounts.end(),
                               [](const auto& a) { return a.from_directory; });
    auto locked = std::count_if(accounts.begin(), accounts.end(), [](const auto& a) {
      return a.from_directory && a.locked_until != 0;
    });
    report.facts.emplace_back("Users",
                              fmt::format("{} have logged on here, {} locked out", users, locked));
  }
  return report;
}

int ShowStatus(bool json, std::int64_t now, Console& console) {
  StatusReport report;
  // All is gathered before the first output, so a failure here leaves console.out empty and
  // returns 1.
  try {
    report = Gather();
  } catch (const std::exception& e) {
    console.err << "ERROR: the status cannot be read: " << e.what() << '\n';
    return 1;
  }
  if (json) {
    PrintJson(report, now, console.out);
  } else {
    PrintText(report, now, console.out);
  }
  return 0;
}

// Parsing only stores the action in chosen, which is captured by reference and so must still exist
// when the parse runs.
void AddStatusCommand(CLI::App& app, SubcommandAction& chosen) {
  // Shared, because CLI11 writes the flag during the parse, after this function has returned, and
  // the action reads it later still.
  auto json = std::make_shared<bool>(false);
  auto* status = app.add_subcommand(
      "status",
      "Show the service at a glance: its state by the service manager's records, process, "
      "uptime, resident size, program and version; where it listens; its request log and trace "
      "and whether the service's user may write them; the last error events; each calendar "
      "source's last sync; the directory's health. Changes nothing");
  status->add_flag("--json", *json, "Print the status as one JSON object");
  status->callback([&chosen, json] {
    chosen = ReadingOnly([json] {
      Console console = StandardConsole();
      return ShowStatus(*json, static_cast<std::int64_t>(std::time(nullptr)), console);
    });
  });
}

}  // namespace orva::admin
