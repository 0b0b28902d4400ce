/*
 * Imports, exports and lists a mailbox's calendar through exchange::InformationStore, and
 * registers the subcommands that do so. Option values land in one shared Arguments object during
 * parsing, and the action left in chosen reads them when it runs. Results go to the output stream,
 * while progress, left-out events of a listing and errors go to the error stream, so that the
 * output can be piped. Exceptions derived from std::exception end as an ERROR line and exit code
 * 1.
 */
#include "admin/calendar_command.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <memory>
#include <ostream>

#include "admin/source_command.h"
#include "common/json_text.h"
#include "exchange/information_store.h"
#include "win32/console.h"
#include "win32/file_contents.h"

namespace orva::admin {
namespace {

constexpr std::size_t kProgressStep = 1000;
constexpr auto kLeftOutLine = "  {}: {}\n";

// Seconds and milliseconds are decoded only because DecodeTime hands them out; the text stops at
// the minute, as in 2024-03-05 09:30, or at the day without with_time.
std::string DateTimeText(common::TDateTime t, bool with_time) {
  int y, m, d, h, n, s, ms;
  common::DecodeDate(t, y, m, d);
  common::DecodeTime(t, h, n, s, ms);
  return with_time ? fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, m, d, h, n)
                   : fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// std::tm counts years from 1900 and months from 0, hence the two corrections: tm_year 124 and
// tm_mon 2 become 2024 and 3. Only the date is encoded, which leaves the time at midnight.
common::TDateTime LocalMidnightToday() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return common::EncodeDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

}  // namespace

int ImportCalendar(const std::string& alias, const std::string& file, bool err_is_terminal,
                   Console& console) {
  try {
    std::string text = win32::ReadFileContents(file);
    bool shown = false;
    auto progress = [&](std::size_t done, std::size_t total) {
      // Totals below 1000 stay silent. Larger ones report at each multiple of 1000 and at the end,
      // so 2500 events give lines at 1000, 2000 and 2500.
      if (total < kProgressStep || (done % kProgressStep != 0 && done != total)) return;
      console.err << fmt::format("{}Imported {} of {} events", err_is_terminal ? "\r" : "", done,
                                 total)
                  << (err_is_terminal ? "" : "\n") << std::flush;
      shown = true;
    };
    auto result = exchange::InformationStore::ImportCalendar(alias, text, file, progress);
    // The rewritten progress line has no line end of its own on a terminal; without this one the
    // summary would continue on it. Elsewhere each progress line already ended itself.
    if (shown && err_is_terminal) console.err << '\n';
    console.out << fmt::format(
        "{} events imported into {} ({} replaced, {} left out of the coming {} days){}\n",
        result.events, alias, result.replaced, result.left_out.size(), exchange::kServiceWindowDays,
        result.left_out.empty() ? "." : ":");
    for (const auto& event : result.left_out)
      console.out << fmt::format(kLeftOutLine, Printable(event.uid), Printable(event.reason));
    // Events left out are listed but do not make the import fail: the exit code is still 0.
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << Printable(e.what()) << '\n';
    return 1;
  }
}

int ExportCalendar(const std::string& alias, const std::string& file, Console& console) {
  try {
    // The whole text is built before the output is touched, so an export that fails here leaves an
    // existing file as it was. It is written without Printable, which would alter the iCalendar
    // data.
    std::string text = exchange::InformationStore::ExportCalendar(alias);
    if (file.empty() || file == "-")
      console.out << text << std::flush;
    else
      win32::ReplaceFileContents(file, text);
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << Printable(e.what()) << '\n';
    return 1;
  }
}

int ListCalendar(const std::string& alias, bool json, Console& console) {
  try {
    common::TDateTime from = LocalMidnightToday();
    // TDateTime counts in days, so adding kServiceWindowDays moves the end that many days past
    // today's midnight.
    auto window =
        exchange::InformationStore::Window(alias, from, from + exchange::kServiceWindowDays);
    std::vector<exchange::Occurrence> all = window->All();
    // After the list, on the error stream: a script reading the list still reads a list.
    auto say_left_out = [&] {
      if (window->left_out().empty()) return;
      // Flushed first, so that the list comes before the notes when both streams end up in the
      // same place.
      console.out << std::flush;
      console.err << fmt::format("{} events left out of this list:\n", window->left_out().size());
      for (const auto& event : window->left_out())
        console.err << fmt::format(kLeftOutLine, Printable(event.uid), Printable(event.reason));
    };
    if (json) {
      console.out << "[";
      // Empty before the first element and a comma afterwards, so there is no trailing comma and
      // an empty calendar prints as [].
      const char* separator = "";
      for (const auto& o : all) {
        console.out << separator
                    << fmt::format(
                           "{{\"start\": {}, \"end\": {}, \"allDay\": {}, \"subject\": {}, "
                           "\"location\": {}, \"text\": {}, \"id\": {}}}",
                           common::JsonString(DateTimeText(o.start, !o.all_day)),
                           common::JsonString(DateTimeText(o.end, !o.all_day)),
                           o.all_day ? "true" : "false", common::JsonString(o.subject),
                           common::JsonString(o.location), common::JsonString(o.text),
                           common::JsonString(o.id));
        separator = ", ";
      }
      console.out << "]\n";
      say_left_out();
      return 0;
    }
    for (const auto& o : all) {
      // A date with time is 16 characters wide; the 10 of a bare date are padded to that width, so
      // that all-day and timed rows line up.
      std::string when =
          o.all_day ? fmt::format("{:<16}  {:<16}", DateTimeText(o.start, false),
                                  DateTimeText(o.end, false))
                    : fmt::format("{}  {}", DateTimeText(o.start, true), DateTimeText(o.end, true));
      console.out << fmt::format("{}  {}{}{}\n", when, o.all_day ? "[all day] " : "",
                                 Printable(o.subject),
                                 o.location.empty() ? "" : " (" + Printable(o.location) + ")");
    }
    say_left_out();
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << Printable(e.what()) << '\n';
    return 1;
  }
}

void AddCalendarCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* calendar = app.add_subcommand("calendar", "A mailbox's calendar (iCalendar)");
  // Exactly one subcommand must follow; calendar alone is a usage error.
  calendar->require_subcommand(1);

  struct Arguments {
    std::string alias;
    std::string file;
    bool json = false;
  };
  // Held by shared pointer because the callbacks and actions use it after this function has
  // returned.
  auto args = std::make_shared<Arguments>();

  auto* import = calendar->add_subcommand(
      "import", "Import an iCalendar file (each UID replaces the event it names) in one go");
  import->add_option("ALIAS", args->alias, "The mailbox")->required();
  import->add_option("FILE", args->file, "The .ics file")->required();
  import->callback([&chosen, args] {
    chosen = [args] {
      Console console = StandardConsole();
  return ImportCalendar(args->alias, args->file, win32::IsTerminal(win32::StandardStream::kError),
                        console);
};
}  // namespace orva::admin
);

auto* export_ = calendar->add_subcommand("export", "Export the calendar as one VCALENDAR");
export_->add_option("ALIAS", args->alias, "The mailbox")->required();
// Not required: when it is missing, file stays empty and ExportCalendar writes to standard output.
export_->add_option("FILE", args->file, "The file to write (default: standard output)");
export_->callback([&chosen, args] {
  chosen = ReadingOnly([args] {
    Console console = StandardConsole();
    return ExportCalendar(args->alias, args->file, console);
  });
});

auto* list = calendar->add_subcommand(
    "list", "The occurrences of the coming 365 days from today, as the service sees them");
list->add_option("ALIAS", args->alias, "The mailbox")->required();
list->add_flag("--json", args->json, "Print the occurrences as a JSON array");
list->callback([&chosen, args] {
  chosen = ReadingOnly([args] {
    Console console = StandardConsole();
    return ListCalendar(args->alias, args->json, console);
  });
});

// Gets the calendar subcommand rather than app, so that the source commands are registered below
// calendar.
AddCalendarSourceCommands(*calendar, chosen);
}

}  // namespace orva::admin
