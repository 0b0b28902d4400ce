/*
 * Carries out the calendar source commands of orva-admin: it checks what was typed, calls the
 * store or the sync code, and turns the outcome into text and an exit code of 0 or 1.
 * AddCalendarSourceCommands declares the options and, during parsing, only records in chosen which
 * function to run; the work starts when the caller invokes that action. The options live in shared
 * structures that both the parser and the recorded action hold. Errors go to console.err and
 * results to console.out, and the functions behind the commands catch standard exceptions
 * themselves.
 */
#include "admin/source_command.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include "common/ascii_case.h"
#include "common/json_text.h"
#include "sources/calendar_sync.h"
#include "win32/console.h"

namespace orva::admin {
namespace {

// One week, 10080 minutes: --every accepts 10080 and refuses 10081.
constexpr int kMaxEveryMinutes = 7 * 24 * 60;

// Refuses what a source URL must not be; empty when it is fine.
std::string UrlProblem(const std::string& url) {
  std::string lower = common::AsciiLowercase(url);
  std::size_t scheme_end = lower.find("://");
  if (scheme_end == std::string::npos)
    return "\"" + url + "\" is no URL (http://, https:// or webcal://)";
  std::string scheme = lower.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https" && scheme != "webcal" && scheme != "webcals")
    return "the URL's scheme \"" + scheme + "\" is not http, https or webcal";
  std::string authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return "the URL \"" + url + "\" names no host";
  if (authority.find('@') != std::string::npos)
    return "the URL holds a user name or password; give them with --user and --password-stdin, "
           "where they are kept out of sight";
  return {};
}

// Local time, as in "2024-05-01 13:00:00"; zero stands for an event that has not happened. The
// text takes 19 characters and its terminator, well within the buffer.
std::string TimeText(std::int64_t seconds) {
  if (seconds == 0) return "never";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

const char* KindText(exchange::SourceKind kind) {
  switch (kind) {
    case exchange::SourceKind::kIcs:
      return "iCalendar URL";
    case exchange::SourceKind::kCalDav:
      return "CalDAV calendar";
    case exchange::SourceKind::kUnknown:
      break;
  }
  return "not read yet";
}

// The CA file as an absolute path; empty (with the error printed) when it cannot be read.
std::string ReadableCaFile(const std::string& file, Console& console) {
  // The error_code overloads turn a bad path into the message below instead of an exception. The
  // file is also opened once, since a regular file may still deny reading. The absolute form is
  // what gets stored, so that later use does not depend on the directory the command was run in.
  std::error_code error;
  auto path = std::filesystem::absolute(file, error);
  if (error || !std::filesystem::is_regular_file(path, error) || !std::ifstream(path).is_open()) {
    console.err << fmt::format("ERROR: the CA file \"{}\" cannot be read.\n", file);
    return {};
  }
  return path.string();
}

}  // namespace

// Nothing is stored until all the checks have passed: the cheap ones on the arguments come first,
// then the password, the mailbox and, last, the contact with the server. Each early return
// therefore leaves an existing source as it was.
int SetCalendarSource(const SourceArguments& args, Console& console) {
  try {
    if (std::string problem = UrlProblem(args.url); !problem.empty()) {
      console.err << "ERROR: " << problem << ".\n";
      return 1;
    }
    if (args.every < 1 || args.every > kMaxEveryMinutes) {
      console.err << fmt::format("ERROR: --every takes 1 to {} minutes, not {}.\n",
                                 kMaxEveryMinutes, args.every);
      return 1;
    }
    exchange::CalendarSource source;
    source.alias = args.alias;
    source.url = args.url;
    source.user = args.user;
    source.every_minutes = args.every;
    source.calendar_name = args.calendar;
    if (!args.ca_file.empty()) {
      // An empty result means that the error has already been printed, so this only has to stop.
      source.ca_file = ReadableCaFile(args.ca_file, console);
      if (source.ca_file.empty()) return 1;
    }
    source.pass_through = args.pass_through;
    Secret password;
    // Standard input takes precedence over the prompt. The prompt appears only for a named user at
    // an interactive console; a script that gives --user without --password-stdin is not asked and
    // goes on without a password.
    if (args.password_stdin) {
      if (!ReadLine(console.in, password.text())) {
        console.err << "ERROR: no password on standard input.\n";
        return 1;
      }
    } else if (!args.user.empty() && console.interactive) {
      if (!ReadHidden(console, fmt::format("Password of {} at the source: ", args.user),
                      password.text())) {
        console.err << "ERROR: no password was given.\n";
        return 1;
      }
    }
    source.password = password.text();
    // The mailbox first: a check against the server is no use for a mailbox that is not there.
    if (!exchange::InformationStore::FindMailbox(args.alias)) {
      console.err << fmt::format("ERROR: there is no mailbox \"{}\".\n", args.alias);
      return 1;
    }
    // This branch returns before the source is read, so --no-check makes no difference here, and
    // kind and collection are not filled in.
    if (args.pass_through) {
      // Read with the user's own password, which only their logon brings.
      auto stored = exchange::CalendarSources::Set(source);
      console.out << fmt::format(
          "The calendar of {} follows {} with its user's own name and password, which Orva "
          "keeps nowhere: the user's pages sync it.\n",
          stored.alias, stored.url);
      return 0;
    }
    // The check does more than test the connection: it finds out the kind of source and, for an
    // account URL, the calendar meant. With --no-check both fields are stored as they were
    // constructed.
    if (!args.no_check) {
      try {
        sources::SourceCheck found = sources::CheckCalendarSource(source);
        source.kind = found.kind;
        source.collection = found.collection;
        if (found.kind == exchange::SourceKind::kIcs)
          console.out << fmt::format("Read an iCalendar file of {} events.\n", found.resources);
        else
          console.out << fmt::format("Found the CalDAV calendar {} ({} resources).\n",
                                     Printable(found.collection), found.resources);
      } catch (const exchange::StoreError& e) {
        // Only a StoreError gets the hint about --no-check; other exceptions reach the outer
        // handler and print their plain text. Either way Set is not called.
        console.err << fmt::format(
            "ERROR: the source cannot be read: {}\nNothing was stored (--no-check stores it "
            "anyway).\n",
            Printable(e.what()));
        return 1;
      }
    }
    // The message is made from what Set returns, not from the arguments, so it shows the source as
    // stored.
    auto stored = exchange::CalendarSources::Set(source);
    console.out << fmt::format(
        "The calendar of {} follows {} (a sync every {} minutes); the next sync makes it a "
        "copy of the source: orva-admin calendar sync {}\n",
        stored.alias, stored.url, stored.every_minutes, stored.alias);
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

int ShowCalendarSource(const std::string& alias, bool json, Console& console) {
  try {
    auto source = exchange::CalendarSources::Find(alias);
    if (!source) {
      console.err << fmt::format("ERROR: the mailbox \"{}\" has no calendar source.\n", alias);
      return 1;
    }
    // The password itself is never printed: the mask is eight asterisks whatever its length. An
    // empty text means that none is stored; the JSON then shows an empty string, and the listing
    // leaves the row out.
    const char* password = source->pass_through   ? "pass-through"
                           : source->has_password ? "********"
                                                  : "";
    const std::int64_t resources = exchange::CalendarSources::ItemCount(alias);
    if (json) {
      // Doubled braces are fmt's way to write literal ones. Texts pass through JsonString, while
      // numbers and booleans are written bare, which is valid JSON because fmt prints true and
      // false. The two times are the same local texts as in the listing, "never" included.
      console.out << fmt::format(
          "{{\"alias\": {}, \"url\": {}, \"user\": {}, \"password\": {}, \"everyMinutes\": {}, "
          "\"caFile\": {}, \"calendar\": {}, \"kind\": {}, \"collection\": {}, "
          "\"lastAttempt\": {}, \"lastSuccess\": {}, \"lastError\": {}, \"failures\": {}, "
          "\"resources\": {}, \"passThrough\": {}, \"followsDefault\": {}}}\n",
          common::JsonString(source->alias), common::JsonString(source->url),
          common::JsonString(source->user), common::JsonString(password), source->every_minutes,
          common::JsonString(source->ca_file), common::JsonString(source->calendar_name),
          common::JsonString(exchange::SourceKindText(source->kind)),
          common::JsonString(source->collection),
          common::JsonString(TimeText(source->last_attempt)),
          common::JsonString(TimeText(source->last_success)),
          common::JsonString(source->last_error), source->failures, resources, source->pass_through,
          source->follows_default);
      return 0;
    }
    // Rows with an empty value are skipped, which the calls below use to hide what does not apply
    // by passing "". Labels are padded to 14 columns, so "URL:" is followed by ten blanks.
    auto line = [&](const char* name, const std::string& value) {
      if (!value.empty()) console.out << fmt::format("{:<14}{}\n", name, Printable(value));
    };
    line("Mailbox:", source->alias);
    line("URL:", source->url);
    line("Kind:", KindText(source->kind));
    // Shown only where it adds something: for a URL that already is the calendar, both texts are
    // the same.
    if (source->collection != source->url) line("Calendar:", source->collection);
    line("Choose:", source->calendar_name);
    line("User:", source->pass_through ? "the name the user logs on with" : source->user);
    line("Password:", password);
    line("Made from:", source->follows_default ? "the default source" : "");
    line("CA file:", source->ca_file);
    line("Every:", source->pass_through ? "when its user opens a page"
                                        : fmt::format("{} minutes", source->every_minutes));
    line("Last attempt:", TimeText(source->last_attempt));
    line("Last success:", TimeText(source->last_success));
    // Before the first successful sync a count would read as an empty source, so the row is left
    // out.
    line("Resources:", source->last_success ? std::to_string(resources) : "");
    // The last error is kept after a later success, and the failure count tells the two cases
    // apart: 3 prints "(3 failed in a row)", 0 prints "(recovered since)".
    if (!source->last_error.empty())
      line("Last error:",
           source->last_error + (source->failures
                                     ? fmt::format(" ({} failed in a row)", source->failures)
                                     : " (recovered since)"));
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

// Removing a source that does not exist is an error with exit code 1, so running the command twice
// fails the second time.
int RemoveCalendarSource(const std::string& alias, Console& console) {
  try {
    if (!exchange::CalendarSources::Remove(alias)) {
      console.err << fmt::format("ERROR: the mailbox \"{}\" has no calendar source.\n", alias);
      return 1;
    }
    console.out << fmt::format(
        "The calendar of {} follows no source any more; it keeps what was synced last.\n", alias);
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

// Unlike SetCalendarSource, this does not contact the server: reading the source takes a user's
// own name and password, and none is at hand here. Only the form of the URL and the CA file are
// checked.
int SetDefaultSource(const DefaultSourceArguments& args, Console& console) {
  try {
    // The placeholder stands for a name: the URL is checked with one in its place.
    const std::string example = exchange::ExpandSourceTemplate(args.url_template, "user");
    if (std::string problem = UrlProblem(example); !problem.empty()) {
      console.err << "ERROR: " << problem << ".\n";
      return 1;
    }
    exchange::DefaultSource source{args.url_template, {}};
    if (!args.ca_file.empty()) {
      source.ca_file = ReadableCaFile(args.ca_file, console);
      if (source.ca_file.empty()) return 1;
    }
    exchange::CalendarSources::SetDefault(source);
    // The explanation of the placeholder is added only if the template contains it; an account URL
    // without one is accepted too.
    console.out << fmt::format(
        "Every directory user's mailbox without a source of its own follows {} with the user's "
        "own name and password{}.\n",
        args.url_template,
        args.url_template.find(exchange::kUserPlaceholder) == std::string::npos
            ? ""
            : fmt::format(" ({} is the name the user logs on with)", exchange::kUserPlaceholder));
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

// The password is a fixed text in both forms of output, since a default source has no password of
// its own to mask.
int ShowDefaultSource(bool json, Console& console) {
  try {
    auto source = exchange::CalendarSources::Default();
    if (!source) {
      console.err << "ERROR: there is no default source (orva-admin calendar source default set "
                     "URL-TEMPLATE makes one).\n";
      return 1;
    }
    if (json) {
      console.out << fmt::format(
          "{{\"url\": {}, \"caFile\": {}, \"password\": \"pass-through\"}}\n",
          common::JsonString(source->url_template), common::JsonString(source->ca_file));
      return 0;
    }
    console.out << fmt::format("{:<14}{}\n", "URL:", Printable(source->url_template));
    if (!source->ca_file.empty())
      console.out << fmt::format("{:<14}{}\n", "CA file:", Printable(source->ca_file));
    console.out << fmt::format("{:<14}{}\n", "Password:", "pass-through");
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

int RemoveDefaultSource(Console& console) {
  try {
    auto removed = exchange::CalendarSources::RemoveDefault();
    // This tests whether there was a default, not how many mailboxes followed it: removing one
    // that nobody followed succeeds and reports 0 mailboxes.
    if (!removed) {
      console.err << "ERROR: there is no default source.\n";
      return 1;
    }
    console.out << fmt::format(
        "There is no default source any more; the {} mailboxes that followed it keep what was "
        "synced last.\n",
        *removed);
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

// Works in two phases: it first settles the list of mailboxes, where an exception ends the
// command, then syncs them one after another, where a failure is noted and the next mailbox still
// gets its turn. An empty alias means every source that is not pass-through.
int SyncCalendars(const std::string& alias, bool err_is_terminal, Console& console) {
  std::vector<std::string> aliases;
  try {
    if (!alias.empty()) {
      // A named mailbox is not looked up here; whether it has a source that can be synced is left
      // to SyncCalendarSource.
      aliases.push_back(alias);
    } else {
      for (const auto& source : exchange::CalendarSources::All()) {
        if (source.pass_through)
          console.out << fmt::format("{}: pass-through, synced when its user opens a page.\n",
                                     source.alias);
        else
          aliases.push_back(source.alias);
      }
      // Reached when there are no sources and also when all of them are pass-through. Having
      // nothing to do counts as success.
      if (aliases.empty()) {
        console.out << "No mailbox has a calendar source with stored credentials.\n";
        return 0;
      }
    }
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
  // Once set to 1 it stays so: one failure among many mailboxes gives exit code 1, even if the
  // later ones succeed.
  int status = 0;
  for (const auto& name : aliases) {
    sources::SyncOptions options;
    options.wait_if_busy = true;
    // The callbacks hold references to name and shown, which last for this turn of the loop only;
    // options is made anew in each turn and must not outlive it.
    options.on_wait = [&] {
      console.err << fmt::format("A sync of {} is running elsewhere; waiting for it to end.\n",
                                 name)
                  << std::flush;
    };
    bool shown = false;
    // Without a terminal no progress callback is set, so a redirected error stream gets no control
    // sequences.
    if (err_is_terminal) {
      options.progress = [&](const std::string& stage, std::size_t done, std::size_t total) {
        // A total of 0 means that there is no amount to show: the text is then "anna: stage"
        // rather than "anna: stage (3 of 10)".
        std::string text = total ? fmt::format("{}: {} ({} of {})", name, stage, done, total)
                                 : fmt::format("{}: {}", name, stage);
        // The carriage return goes back to the start of the line and the escape sequence erases to
        // its end, so a shorter text leaves nothing of a longer one behind.
        console.err << "\r\033[K" << text << std::flush;
        shown = true;
      };
    }
    try {
      sources::SyncOutcome outcome = sources::SyncCalendarSource(name, options);
      // The progress line has no line break, so it is wiped before the result is printed. The
      // flush matters because the result may go to the other stream and could otherwise appear
      // first.
      if (shown) console.err << "\r\033[K" << std::flush;
      if (!outcome.ok) {
        console.err << fmt::format("ERROR: {}: {}; the calendar stays as it was.\n", name,
                                   Printable(outcome.error));
        status = 1;
      } else if (outcome.not_modified) {
        console.out << fmt::format("{}: unchanged at the source.\n", name);
      } else {
        console.out << fmt::format(
            "{}: {} added, {} changed, {} removed ({} events written, {} left out of the coming "
            "{} days{}).\n",
            name, outcome.counts.added, outcome.counts.changed, outcome.counts.removed,
            outcome.counts.events, outcome.counts.left_out, exchange::kServiceWindowDays,
            outcome.counts.left_out ? ": orva-admin calendar list " + name + " says why" : "");
      }
      // Applies to both successful outcomes, so the note can also follow "unchanged at the
      // source".
      if (outcome.ok && outcome.counts.outside > 0) {
        console.out << fmt::format(
            "{}: {} resources the server named outside the calendar were left out.\n", name,
            outcome.counts.outside);
      }
    } catch (const std::exception& e) {
      // Catching inside the loop keeps an exception for one mailbox from ending the run for the
      // rest.
      if (shown) console.err << "\r\033[K";
      console.err << fmt::format("ERROR: {}: {}\n", name, Printable(e.what()));
      status = 1;
    }
  }
  return status;
}

// Both calendar and chosen are used after this function returns: the callbacks keep a reference to
// chosen, so it has to live until parsing is over. The recorded actions hold their own shared
// pointers to the options and do not depend on this scope.
void AddCalendarSourceCommands(CLI::App& calendar, SubcommandAction& chosen) {
  // One structure serves set, show, remove and sync, whose ALIAS all land in the same field.
  auto args = std::make_shared<SourceArguments>();
  auto json = std::make_shared<bool>(false);
  auto all = std::make_shared<bool>(false);

  auto* source = calendar.add_subcommand(
      "source", "The source a mailbox's calendar follows: an iCalendar URL or a CalDAV calendar");
  // Exactly one subcommand has to follow, so "source" alone is a usage error and leaves no action
  // chosen.
  source->require_subcommand(1);

  auto* set = source->add_subcommand(
      "set",
      "Make the mailbox's calendar follow URL (http, https or webcal: an iCalendar file; "
      "a CalDAV calendar, or a CalDAV account whose calendar is found). The source is "
      "read once first; the password comes from a prompt or standard input, never the "
      "command line");
  set->add_option("ALIAS", args->alias, "The mailbox")->required();
  set->add_option("URL", args->url, "The source's URL")->required();
  set->add_option("--user", args->user, "The user name at the source");
  set->add_flag("--password-stdin", args->password_stdin,
                "Read the source's password from the first line of standard input");
  set->add_option("--every", args->every, "Minutes between the service's syncs (default 15)");
  set->add_option("--ca-file", args->ca_file,
                  "PEM file of the certificates to trust for https instead of the system's");
  set->add_option("--calendar", args->calendar,
                  "For an account with several calendars: the one to follow (its name)");
  set->add_flag("--no-check", args->no_check, "Store the source without reading it first");
  auto* pass_through = set->add_flag(
      "--pass-through", args->pass_through,
      "Read it with the name and password the mailbox's user logs on with, kept nowhere: the "
      "user's pages sync it");
  // CLI11 looks these options up by name, so they must have been added before this line. Combining
  // them with --pass-through is refused while parsing: no name or password is stored for such a
  // source, and the service does not sync it on a schedule.
  pass_through->excludes("--user")->excludes("--password-stdin")->excludes("--every");
  set->callback([&chosen, args] {
    chosen = [args] {
      // The console is made when the action runs, not while the command line is still being
      // parsed.
      Console console = StandardConsole();
      return SetCalendarSource(*args, console);
    };
  });

  auto* show = source->add_subcommand(
      "show", "The mailbox's source and its last sync (the password masked)");
  show->add_option("ALIAS", args->alias, "The mailbox")->required();
  show->add_flag("--json", *json, "Print it as a JSON object");
  show->callback([&chosen, args, json] {
    chosen = ReadingOnly([args, json] {
      Console console = StandardConsole();
      return ShowCalendarSource(args->alias, *json, console);
    });
  });

  // The default source has a structure of its own, because it takes a template instead of a URL
  // and belongs to no mailbox.
  auto defaults = std::make_shared<DefaultSourceArguments>();
  auto* default_source = source->add_subcommand(
      "default",
      "The pass-through source of every directory user's mailbox without a source of its own");
  default_source->require_subcommand(1);
  auto* default_set = default_source->add_subcommand(
      "set",
      "Make every directory user's mailbox without a source of its own follow URL-TEMPLATE with "
      "the user's own name and password; %u in it is the name the user logs on with");
  default_set
      ->add_option("URL-TEMPLATE", defaults->url_template,
                   "e.g. https://dav.example.org/dav/calendars/%u/, or an account URL")
      ->required();
  default_set->add_option(
      "--ca-file", defaults->ca_file,
      "PEM file of the certificates to trust for https instead of the system's");
  default_set->callback([&chosen, defaults] {
    chosen = [defaults] {
      Console console = StandardConsole();
      return SetDefaultSource(*defaults, console);
    };
  });
  auto* default_show = default_source->add_subcommand("show", "The default source");
  // Shares the flag with the other show command; only one of the two can be chosen in a run.
  default_show->add_flag("--json", *json, "Print it as a JSON object");
  default_show->callback([&chosen, json] {
    chosen = ReadingOnly([json] {
      Console console = StandardConsole();
      return ShowDefaultSource(*json, console);
    });
  });
  default_source
      ->add_subcommand("remove",
                       "Remove the default source and the sources made from it; their mailboxes "
                       "keep what was synced last")
      ->callback([&chosen] {
        chosen = [] {
          Console console = StandardConsole();
          return RemoveDefaultSource(console);
        };
      });

  auto* remove = source->add_subcommand(
      "remove", "Stop following the source; the calendar keeps what was synced last");
  remove->add_option("ALIAS", args->alias, "The mailbox")->required();
  remove->callback([&chosen, args] {
    chosen = [args] {
      Console console = StandardConsole();
      return RemoveCalendarSource(args->alias, console);
    };
  });

  auto* sync = calendar.add_subcommand(
      "sync",
      "Sync a mailbox's calendar with its source now, in the foreground (waits for a sync "
      "that runs elsewhere)");
  // Not marked as required, since --all can take its place; the two exclude each other.
  auto* alias_option = sync->add_option("ALIAS", args->alias, "The mailbox");
  auto* all_flag = sync->add_flag("--all", *all, "Every mailbox that has a source");
  alias_option->excludes(all_flag);
  sync->callback([&chosen, args, all] {
    // An empty alias tells SyncCalendars to take every mailbox, so leaving out both must fail here
    // instead of starting a sync of them all. Past this check an empty alias can only mean --all,
    // which is why the flag itself is not handed on.
    if (args->alias.empty() && !*all) throw CLI::RequiredError("ALIAS or --all");
    chosen = [args] {
      Console console = StandardConsole();
      // The error stream is the one tested because progress is written there; results can be piped
      // elsewhere while progress stays visible.
      return SyncCalendars(args->alias, win32::IsTerminal(win32::StandardStream::kError), console);
    };
  });
}

}  // namespace orva::admin
