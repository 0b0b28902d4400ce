/*
 * Joins the machine to an LDAP directory, shows the stored settings, tries one user's logon and
 * leaves again. AddDomainCommand binds the options and, on parsing, stores in chosen the action
 * that later calls one of the four functions ending in With. Joining runs in a fixed order:
 * complete and check the settings, read the service password, probe the directory, then join. Each
 * of the four prints to the console it is given and returns 0 or 1; the settings pass from one
 * command to the next through the win32 calls.
 */
#include "admin/domain_command.h"

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <ostream>

#include "admin/phone_password.h"
#include "common/json_text.h"
#include "common/win32_error_text.h"
#include "win32/accounts.h"
#include "win32/machine.h"

namespace orva::admin {
namespace {

// A password typed without echo, or one line of standard input; false (reported) without one.
bool ReadSecret(const std::string& prompt, const std::string& what, bool from_stdin,
                Console& console, Secret& secret) {
  // The flag wins even on a terminal, and input that is not interactive is read as a line without
  // the flag. The prompt is handed only to the hidden read, so piped runs do not print it.
  bool read = from_stdin || !console.interactive ? ReadLine(console.in, secret.text())
                                                 : ReadHidden(console, prompt, secret.text());
  // An empty line counts as no password. In LDAP a simple bind with a DN and an empty password is
  // an unauthenticated bind, which a server may answer with success without having checked the
  // user.
  if (!read || secret.text().empty()) {
    console.err << fmt::format("ERROR: no {} was given; nothing was changed.\n", what);
    return false;
  }
  return true;
}

void PrintSteps(const std::vector<win32::DomainTestStep>& steps, Console& console) {
  for (const auto& step : steps) {
    console.out << fmt::format("  {:<13}{:<7}{}\n", step.name, step.ok ? "ok" : "FAILED",
                               Printable(step.detail));
  }
}

// The template decides: with one set, the filter and base are left out of the text, as the DN is
// then built without a search.
std::string Lookup(const win32::DomainSettings& s) {
  return s.dn_template.empty() ? "search " + s.user_filter + " below " + s.base
                               : "template " + s.dn_template;
}

std::string Security(const win32::DomainSettings& s) {
  if (s.uri.starts_with("ldaps:") || s.uri.starts_with("LDAPS:")) return "ldaps";
  return s.start_tls ? "StartTLS" : "none (plain LDAP)";
}

}  // namespace

// options is a copy because the function completes the settings in it. Every check that fails
// returns before JoinDomain is called.
int JoinDomainWith(JoinOptions options, Console& console) {
  win32::DomainSettings& s = options.settings;
  // The command line has negative flags, the settings positive ones. Both must be turned round
  // before DomainSettingsProblem, which judges the finished settings.
  s.start_tls = !options.no_starttls;
  s.directory_mailboxes = !options.no_mailboxes;
  if (std::string why = win32::DomainSettingsProblem(s, options.allow_plain); !why.empty()) {
    console.err << "ERROR: " << why << "; the machine has not joined.\n";
    return 1;
  }
  // Opening the file shows at once whether it is readable; its contents are not looked at here. An
  // empty path stands for the system's store and skips the test.
  if (!s.ca_file.empty() && !std::ifstream(s.ca_file).good()) {
    console.err << fmt::format(
        "ERROR: the CA file {} cannot be read; the machine has not joined.\n", s.ca_file);
    return 1;
  }
  bool plain = !s.uri.starts_with("ldaps:") && !s.start_tls;
  if (plain) {
    console.err << "WARNING: plain LDAP: every password crosses the network readable.\n";
  }
  Secret password;
  if (!s.service_dn.empty() &&
      !ReadSecret(fmt::format("Password of {}: ", s.service_dn), "password for the service DN",
                  options.password_stdin, console, password)) {
    return 1;
  }
  // The probe tries the directory with the same settings and password that JoinDomain gets, so a
  // mistake shows before the join. Its steps are printed on failure as well, since the error
  // message refers to them.
  if (!options.offline) {
    std::vector<win32::DomainTestStep> steps;
    win32::DWORD rc = win32::ProbeDomain(s, password.text(), &steps);
    PrintSteps(steps, console);
    if (rc != win32::ERROR_SUCCESS) {
      console.err << "ERROR: the directory did not answer as it should (above); the machine has "
                     "not joined (--offline joins without asking it).\n";
      return 1;
    }
  }
  win32::DWORD rc = win32::JoinDomain(s, password.text(), options.allow_plain);
  if (rc != win32::ERROR_SUCCESS) {
    console.err << fmt::format("ERROR: the machine cannot join: {}.\n",
                               common::Win32ErrorWithCode(rc));
    return 1;
  }
  // Read back because s need not hold the name the join settled on: with --base dc=example,dc=org
  // and no --domain-name, the option's help promises EXAMPLE.
  win32::DomainSettings joined;
  win32::GetDomainSettings(&joined);
  console.out << fmt::format(
      "The machine has joined the directory {} as the domain {}.\nIts users log on with their "
      "directory password{}.\n",
      s.uri, joined.name,
      s.directory_mailboxes ? "; each gets a mailbox at the first logon"
                            : "; only to mailboxes an administrator adds");
  return 0;
}

// Not being joined is a valid answer to this question, so it goes to standard output with exit
// code 0; other read failures go to standard error with 1.
int ShowDomainWith(bool json, Console& console) {
  win32::DomainSettings s;
  win32::DWORD rc = win32::GetDomainSettings(&s);
  if (rc == win32::ERROR_NO_SUCH_DOMAIN) {
    if (json) {
      console.out << "{\"joined\": false}\n";
    } else {
      console.out << "The machine has joined no directory (orva-admin domain join).\n";
    }
    return 0;
  }
  if (rc != win32::ERROR_SUCCESS) {
    console.err << fmt::format("ERROR: the domain's settings cannot be read: {}.\n",
                               common::Win32ErrorWithCode(rc));
    return 1;
  }
  // Only the presence of the password is asked for; the password itself does not enter this
  // function.
  bool has_password = win32::HasDomainServicePassword();
  if (json) {
    using common::JsonString;
    console.out << "{\"joined\": true, \"uri\": " << JsonString(s.uri)
                << ", \"base\": " << JsonString(s.base) << ", \"domain\": " << JsonString(s.name)
                << ", \"userDnTemplate\": " << JsonString(s.dn_template)
                << ", \"userFilter\": " << JsonString(s.user_filter)
                << ", \"serviceDn\": " << JsonString(s.service_dn)
                << ", \"servicePasswordStored\": " << (has_password ? "true" : "false")
                << ", \"tls\": " << JsonString(Security(s))
                << ", \"caFile\": " << JsonString(s.ca_file)
                << ", \"timeoutSeconds\": " << s.timeout_seconds
                << ", \"poolSize\": " << s.pool_size
                << ", \"directoryMailboxes\": " << (s.directory_mailboxes ? "true" : "false")
                << "}\n";
    return 0;
  }
  // Text from the settings passes through Printable here, whereas the JSON above relies on
  // JsonString. NO PASSWORD appears when a service DN is set but no password is stored for it.
  console.out << fmt::format("Directory:    {}\n", Printable(s.uri))
              << fmt::format("Domain:       {}\n", Printable(s.name))
              << fmt::format("Base DN:      {}\n", Printable(s.base))
              << fmt::format("Users:        {}\n", Printable(Lookup(s)))
              << fmt::format("Searches as:  {}\n",
                             s.service_dn.empty()
                                 ? std::string("anonymous")
                                 : Printable(s.service_dn) +
                                       (has_password ? " (password stored)" : " (NO PASSWORD)"))
              << fmt::format("TLS:          {}\n", Security(s))
              << fmt::format("CA file:      {}\n",
                             s.ca_file.empty() ? std::string("the system's") : Printable(s.ca_file))
              << fmt::format("Timeout:      {} s; pool of {} connections\n", s.timeout_seconds,
                             s.pool_size)
              << fmt::format("Mailboxes:    {}\n", s.directory_mailboxes
                                                       ? "made at a directory user's first logon"
                                                       : "only those an administrator adds");
  return 0;
}

int TestDomainWith(const std::string& name, bool password_stdin, Console& console) {
  win32::DomainSettings s;
  // Checked before the prompt, so nobody types a password that could not be tried.
  if (win32::GetDomainSettings(&s) != win32::ERROR_SUCCESS) {
    console.err << "ERROR: the machine has joined no directory (orva-admin domain join).\n";
    return 1;
  }
  Secret password;
  if (!ReadSecret(fmt::format("Password of {}: ", name), "password", password_stdin, console,
                  password)) {
    return 1;
  }
  std::vector<win32::DomainTestStep> steps;
  win32::DWORD rc = win32::TestDomainLogon(name, password.text(), &steps);
  console.out << fmt::format("Logging {} on at {}:\n", Printable(name), Printable(s.uri));
  PrintSteps(steps, console);
  if (rc == win32::ERROR_SUCCESS) {
    console.out << fmt::format("{} may log on with this password.\n", Printable(name));
    // Asked only after a successful logon, and the exit code stays 0. The returned text is placed
    // after "the password", so it must read as the rest of that sentence.
    if (std::string why = PhonePasswordProblem(password.text()); !why.empty()) {
      console.out << fmt::format(
          "WARNING: the password {}: a phone cannot send it, so {} cannot log on from one.\n", why,
          Printable(name));
    }
    return 0;
  }
  // ERROR_LOGON_FAILURE is reported as a refusal by the directory, other codes as no verdict. Both
  // return 1, so a script must read the text to tell them apart.
  console.out << fmt::format("{} cannot log on: {}.\n", Printable(name),
                             rc == win32::ERROR_LOGON_FAILURE
                                 ? std::string("the directory refused (above)")
                                 : "the directory could not be asked (above)");
  return 1;
}

int LeaveDomainWith(Console& console) {
  win32::DWORD rc = win32::LeaveDomain();
  // Here not being joined is an error with exit code 1, unlike in ShowDomainWith, as there is
  // nothing to leave.
  if (rc == win32::ERROR_NO_SUCH_DOMAIN) {
    console.err << "ERROR: the machine has joined no directory.\n";
    return 1;
  }
  if (rc != win32::ERROR_SUCCESS) {
    console.err << fmt::format("ERROR: the machine cannot leave its directory: {}.\n",
                               common::Win32ErrorWithCode(rc));
    return 1;
  }
  console.out << "The machine has left its directory; its users can no longer log on. Their "
                 "mailboxes stay, and so do their identifiers for a later join.\n";
  return 0;
}

void AddDomainCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* domain = app.add_subcommand(
      "domain", "The organisation's LDAP directory, whose users log on with its passwords");
  domain->require_subcommand(1);

  auto join_options = std::make_shared<JoinOptions>();
  auto* join = domain->add_subcommand(
      "join",
      "Join a directory: its users log on with their directory password (a local account of the "
      "same name goes first). The directory is asked once before anything is written");
  // A reference into the shared options, not a copy: CLI11 writes the parsed values through it
  // after this function has returned, and the callback's captured pointer keeps the object alive.
  win32::DomainSettings& s = join_options->settings;
  join->add_option("URI", s.uri, "ldaps://host[:port], or ldap://host[:port] with StartTLS")
      ->required();
  join->add_option("--base", s.base, "The base DN of searches, e.g. dc=example,dc=org")->required();
  auto* dn_template =
      join->add_option("--user-template", s.dn_template,
                       "The user's DN, %u the name typed: uid=%u,ou=people,dc=example,dc=org "
                       "(one bind per logon)");
  auto* filter = join->add_option(
      "--user-filter", s.user_filter,
      "Find the user's DN by a search below --base, %u the name typed: "
      "'(&(objectClass=inetOrgPerson)(uid=%u))', or '(sAMAccountName=%u)' for Active Directory");
  // The two ways of finding a user's DN cannot be combined in one command. The parser does accept
  // neither being given.
  dn_template->excludes(filter);
  join->add_option("--service-dn", s.service_dn,
                   "Search as this DN (its password is asked for, and kept owner-only with the "
                   "accounts); default anonymous");
  join->add_flag("--password-stdin", join_options->password_stdin,
                 "Read the service DN's password as one line from standard input");
  join->add_option("--domain-name", s.name,
                   "The domain's name as accounts show it (default: the base DN's first dc, in "
                   "upper case)");
  join->add_option("--ca-file", s.ca_file,
                   "Trust the CAs of this PEM file (default: the system's store)");
  join->add_flag("--no-starttls", join_options->no_starttls,
                 "ldap:// without TLS: only to this machine, unless --allow-plain");
  join->add_flag("--allow-plain", join_options->allow_plain,
                 "Allow plain LDAP to another machine: passwords cross the network readable");
  // This range check and the one for --pool include their ends and run during parsing, so 0 or 301
  // seconds ends the command before an action is stored.
  join->add_option("--timeout", s.timeout_seconds,
                   "Seconds to connect and for each operation (default 5)")
      ->check(CLI::Range(1, 300));
  join->add_option("--pool", s.pool_size, "Connections kept for logons (default 4)")
      ->check(CLI::Range(1, 64));
  join->add_flag("--no-mailboxes", join_options->no_mailboxes,
                 "Directory users log on only to mailboxes an administrator added (default: a "
                 "mailbox is made at the first logon)");
  join->add_flag("--offline", join_options->offline, "Join without asking the directory first");
  join->callback([&chosen, join_options] {
    chosen = [join_options] {
      Console console = StandardConsole();
      return JoinDomainWith(*join_options, console);
    };
  });

  // A lone flag needs the same shared ownership as a struct of options, because CLI11 holds a
  // reference to the bool.
  auto json = std::make_shared<bool>(false);
  auto* show = domain->add_subcommand("show", "Show the directory joined (never its passwords)");
  show->add_flag("--json", *json, "Print the settings as a JSON object");
  show->callback([&chosen, json] {
    chosen = [json] {
      Console console = StandardConsole();
      return ShowDomainWith(*json, console);
    };
  });

  auto name = std::make_shared<std::string>();
  auto from_stdin = std::make_shared<bool>(false);
  auto* test = domain->add_subcommand(
      "test",
      "Log a directory user on step by step (connect, TLS, DN found, bind, entry); the password "
      "is asked for and never shown");
  test->add_option("NAME", *name, "The user's name, as typed on a phone")->required();
  test->add_flag("--password-stdin", *from_stdin,
                 "Read the password as one line from standard input");
  test->callback([&chosen, name, from_stdin] {
    chosen = [name, from_stdin] {
      Console console = StandardConsole();
      return TestDomainWith(*name, *from_stdin, console);
    };
  });

  auto* leave = domain->add_subcommand(
      "leave", "Leave the directory: its users can no longer log on (their mailboxes stay)");
  leave->callback([&chosen] {
    chosen = [] {
      Console console = StandardConsole();
      return LeaveDomainWith(console);
    };
  });
}

}  // namespace orva::admin
