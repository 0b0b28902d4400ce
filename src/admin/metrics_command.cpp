/*
 * Gathers readings of the service, the accounts and the calendar sources and writes them as
 * Prometheus text, to the console or to a file. Three collectors add samples to one Exposition,
 * which groups them by family and renders them at the end. What cannot be observed is mostly left
 * out rather than reported as 0, so that a missing reading is not taken for a measured one. One
 * moment, passed in as now, serves for the ages and the lockouts of a run.
 */
#include "admin/metrics_command.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <memory>
#include <ostream>
#include <vector>

#include "admin/service_state.h"
#include "config/wc_registry.h"
#include "exchange/calendar_source.h"
#include "exchange/information_store.h"
#include "logging/service_counters.h"
#include "win32/accounts.h"
#include "win32/file_contents.h"
#include "win32/machine.h"

namespace orva::admin {
namespace {

constexpr unsigned kOutputMode = 0644;  // node_exporter reads it as its own user; no secret in it

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string escaped;
  // Going through the input once keeps the added backslashes from being escaped again: a"b becomes
  // a\"b, and a lone backslash becomes two.
  for (char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The families in the order written, each with its samples; a family without samples is left out.
class Exposition {
 public:
  // labels is either empty or complete with its braces, and value is already text: "orva_accounts"
  // with no labels and "12" gives the line "orva_accounts 12". The type and help count on a
  // family's first sample and are ignored afterwards.
  void Sample(std::string_view family, std::string_view type, std::string_view help,
              const std::string& labels, const std::string& value) {
    auto& f = Family(family, type, help);
    f.samples.push_back(std::string(family) + labels + " " + value);
  }
  // A sample named in full ("family{labels}"), of a family known by name.
  void NamedSample(const std::string& name, std::uint64_t value) {
    // Without a brace find returns npos, and substr then yields the whole name;
    // "x_total{view="a"}" yields "x_total".
    std::string family = name.substr(0, name.find('{'));
    // These stand when the family is not in the table, so an unlisted counter is still written.
    std::string_view type = "untyped", help = "A counter of the Orva service.";
    for (const auto& known : logging::kCounterFamilies) {
      if (known.name == family) {
        type = known.type;
        help = known.help;
      }
    }
    // The sample keeps the full name with its labels; the bare family name serves for the grouping
    // and the header lines.
    Family(family, type, help).samples.push_back(name + " " + std::to_string(value));
  }
  // The format wants a family's samples together under one HELP and one TYPE line, which is why
  // they are collected first. Help texts are written unescaped, so they must contain no line feed
  // or backslash.
  std::string Text() const {
    std::string text;
    for (const auto& f : families_) {
      text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, f.type);
      for (const auto& s : f.samples) text += s + "\n";
    }
    return text;
  }

 private:
  // Owns copies of its texts, since a caller may pass views of a local string, as NamedSample
  // does.
  struct FamilyLines {
    std::string name, type, help;
    std::vector<std::string> samples;
  };
  // Finds the family or appends it on first mention. The reference holds until the next call that
  // appends, because the vector may then move its elements.
  FamilyLines& Family(std::string_view name, std::string_view type, std::string_view help) {
    for (auto& f : families_)
      if (f.name == name) return f;
    families_.push_back({std::string(name), std::string(type), std::string(help), {}});
    return families_.back();
  }
  // A vector searched from the front, not a map, so that the families keep the order of their
  // first mention.
  std::vector<FamilyLines> families_;
};

// The shortest decimal text that reads back as the same double.
std::string Number(double value) { return fmt::format("{}", value); }

// orva_up is written in any case; the other readings depend on what could be observed.
void ServiceMetrics(Exposition& out) {
  ServiceState service = ObserveService(config::kServiceName);
  out.Sample("orva_up", "gauge",
             "Whether the service's process runs (1) or not (0), by the service manager's records.",
             "", service.Running() ? "1" : "0");
  // An unknown start time leaves the family out: a 0 would read as a start in 1970.
  if (service.started_at)
    out.Sample("orva_start_time_seconds", "gauge",
               "When the service's process started, in seconds since 1970.", "",
               std::to_string(*service.started_at));
  if (service.resident_bytes)
    out.Sample("orva_resident_memory_bytes", "gauge",
               "The service process's resident size (VmRSS) in bytes.", "",
               std::to_string(*service.resident_bytes));
  if (service.counters) {
    // The stored names may already carry labels, hence NamedSample and not Sample.
    for (const auto& [name, value] : service.counters->counters) out.NamedSample(name, value);
  }
}

void AccountMetrics(Exposition& out, std::int64_t now) {
  if (!win32::MachineFileExists(win32::kAccountsFile)) return;  // none to make for a look
  std::vector<win32::AccountInfo> accounts;
  // A failed read leaves both families out instead of claiming that there are no accounts.
  if (win32::ListAccounts(&accounts) != win32::ERROR_SUCCESS) return;
  int locked = 0;
  for (const auto& a : accounts) {
    // The special value marks a lockout without an end time and counts whatever the clock says. A
    // timed one counts while its end lies ahead: with now at 1000, an end of 1001 is locked and an
    // end of 1000 is not.
    if (a.locked_until == win32::kLockedUntilUnlocked || a.locked_until > now) ++locked;
  }
  out.Sample("orva_accounts", "gauge", "The machine's accounts.", "",
             std::to_string(accounts.size()));
  out.Sample("orva_accounts_locked_out", "gauge",
             "Accounts locked out now after too many failed logons (orva-admin account unlock).",
             "", std::to_string(locked));
}

void SourceMetrics(Exposition& out, std::int64_t now) {
  if (!win32::MachineFileExists(exchange::kInformationStoreFile))
    return;  // no store: nothing to say, none to make
  for (const auto& s : exchange::CalendarSources::All()) {
    // The alias is free text inside a quoted label, so it must be escaped or a quote in it would
    // break the line.
    std::string labels = "{mailbox=\"" + LabelValue(s.alias) + "\"}";
    // With now at 1000 and a last success at 940 the age is 60. A time of 0 means never, and +Inf
    // makes an alert on "older than N" fire for such a source as well.
    out.Sample("orva_source_last_success_age_seconds", "gauge",
               "Seconds since the calendar source's last good sync; +Inf when it never had one.",
               labels, s.last_success > 0 ? std::to_string(now - s.last_success) : "+Inf");
    out.Sample("orva_source_last_attempt_age_seconds", "gauge",
               "Seconds since the calendar source's last sync, good or not; +Inf when never.",
               labels, s.last_attempt > 0 ? std::to_string(now - s.last_attempt) : "+Inf");
    out.Sample("orva_source_consecutive_failures", "gauge",
               "Failed syncs of the calendar source since its last good one.", labels,
               std::to_string(s.failures));
    // Minutes become seconds, the unit of the ages above, so the two can be compared directly: 15
    // minutes are 900.
    out.Sample("orva_source_interval_seconds", "gauge",
               "How often the service syncs the calendar source.", labels,
               Number(s.every_minutes * 60.0));
  }
}

}  // namespace

// The order of these calls is the order of the families in the text.
std::string MetricsText(std::int64_t now) {
  Exposition out;
  ServiceMetrics(out);
  AccountMetrics(out, now);
  SourceMetrics(out, now);
  return out.Text();
}

int WriteMetrics(const std::string& output, Console& console) {
  std::string text;
  try {
    // The text is complete before any of it is written, so a failure while collecting leaves the
    // console output empty and an existing file untouched.
    text = MetricsText(static_cast<std::int64_t>(std::time(nullptr)));
  } catch (const std::exception& e) {
    console.err << "ERROR: the metrics cannot be read: " << e.what() << '\n';
    return 1;
  }
  if (output.empty()) {
    console.out << text;
    return 0;
  }
  try {
    win32::ReplaceFileContents(output, text, kOutputMode);
  } catch (const std::exception& e) {
    console.err << "ERROR: the metrics cannot be written: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

void AddMetricsCommand(CLI::App& app, SubcommandAction& chosen) {
  // Shared with the closure because CLI11 fills it after this function has returned; it stays
  // empty without --output, which means the console.
  auto output = std::make_shared<std::string>();
  auto* metrics = app.add_subcommand(
      "metrics",
      "Print the service's counters and the machine's health in Prometheus' text format: "
      "requests by view and result, connections refused, background syncs, lost log lines, the "
      "process's start and resident size, locked accounts, and each calendar source's age and "
      "failures. The counters are those of the running service (they start at 0 with it)");
  metrics->add_option("--output", *output,
                      "Write them to FILE instead, whole or not at all (a temporary file renamed "
                      "over it), readable by all (0644), as node_exporter's textfile collector "
                      "wants: e.g. /var/lib/prometheus/node-exporter/orva.prom");
  metrics->callback([&chosen, output] {
    chosen = ReadingOnly([output] {
      Console console = StandardConsole();
      return WriteMetrics(*output, console);
    });
  });
}

}  // namespace orva::admin
