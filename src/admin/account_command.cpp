/*
 * Registers the account subcommands and carries them out against the machine's accounts. Parsing
 * only stores an action in chosen; when called, the action opens the standard console and runs one
 * of the functions ending in With. These return 0 on success and 1 once a line starting with ERROR
 * has gone to console.err. Changes to a single account turn their result code into that outcome
 * through Report, while the policy and the listing word their own errors. A new password must pass
 * ReadPassword before the account store is called.
 */
#include "admin/account_command.h"

#include <fmt/format.h>
#include <sodium.h>

#include <ctime>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "admin/phone_password.h"
#include "common/json_text.h"
#include "common/win32_error_text.h"
#include "win32/accounts.h"
#include "win32/machine.h"

namespace orva::admin {
namespace {

// Gives only the middle of the message: Report puts "ERROR: " before it and a full stop after it,
// so a new case should end without punctuation.
std::string Reason(win32::DWORD code, const std::string& name) {
  switch (code) {
    case win32::ERROR_INVALID_ACCOUNT_NAME:
      return fmt::format(
          "\"{}\" is not a valid account name (1 to 20 characters, none of "
          "\"/\\[]:;|=,+*?<>@, not only dots and spaces)",
          name);
    case win32::ERROR_USER_EXISTS:
      return fmt::format("the account \"{}\" already exists", name);
    case win32::ERROR_NO_SUCH_USER:
      return fmt::format("there is no account \"{}\"", name);
    // This code is worded as an empty password whichever call returned it, so a call that can
    // return it for another cause needs a wording of its own.
    case win32::ERROR_INVALID_PARAMETER:
      return fmt::format("the password of \"{}\" must not be empty", name);
    case win32::ERROR_ACCESS_DENIED:
      return fmt::format(
          "the account \"{}\" cannot be changed: access is denied to the accounts of {}", name,
          win32::MachineFolder());
    default:
      return fmt::format("the account \"{}\": {} ({})", name,
                         common::Win32ErrorText(static_cast<int>(code)), code);
  }
}

// The caller builds done before the outcome is known, as an argument beside the call that does the
// work; it is printed only when code is ERROR_SUCCESS. The result is the command's exit status.
int Report(win32::DWORD code, const std::string& name, const std::string& done, Console& console) {
  if (code != win32::ERROR_SUCCESS) {
    console.err << "ERROR: " << Reason(code, name) << ".\n";
    return 1;
  }
  console.out << done << '\n';
  return 0;
}

// The password typed or piped in for name, into secret; false (reported) when none was given.
bool ReadGivenPassword(const std::string& name, bool from_stdin, Console& console, Secret& secret) {
  // A console that is not interactive is read like --password-stdin, so a pipe works without the
  // flag. This path takes one line and asks for no repetition.
  if (from_stdin || !console.interactive) {
    if (!ReadLine(console.in, secret.text())) {
      console.err << fmt::format("ERROR: no password for \"{}\" on standard input.\n", name);
      return false;
    }
    return true;
  }
  // The repetition is held in a Secret too, as it is the same password. If the first prompt fails,
  // the second is not shown.
  Secret again;
  if (!ReadHidden(console, fmt::format("New password for {}: ", name), secret.text()) ||
      !ReadHidden(console, "Type it again: ", again.text())) {
    console.err << fmt::format("ERROR: no password for \"{}\" was given.\n", name);
    return false;
  }
  if (secret.text() != again.text()) {
    console.err << fmt::format("ERROR: the two passwords for \"{}\" differ; nothing was changed.\n",
                               name);
    return false;
  }
  return true;
}

// The new password of name, into secret; false (reported) when none was given, or when a phone
// could not send it: that account could never log on from one.
bool ReadPassword(const std::string& name, bool from_stdin, Console& console, Secret& secret) {
  if (!ReadGivenPassword(name, from_stdin, console, secret)) return false;
  // Typed and piped passwords both pass this check. An empty result means the password is
  // acceptable; otherwise the text continues the sentence "the password of NAME ...". No account
  // call has been made yet, which is what makes "nothing was changed" true.
  if (std::string why = PhonePasswordProblem(secret.text()); !why.empty()) {
    console.err << fmt::format("ERROR: the password of \"{}\" {}; nothing was changed.\n", name,
                               why);
    return false;
  }
  return true;
}

// A time of the policy in minutes, or in seconds where it is no whole number of minutes.
std::string Span(win32::DWORD seconds) {
  // For example, 90 gives "90 seconds", 60 gives "1 minute" and 900 gives "15 minutes". Zero comes
  // out as "0 minutes", so callers for whom zero has a special meaning must handle it first.
  if (seconds % 60 != 0) return fmt::format("{} seconds", seconds);
  return fmt::format("{} minute{}", seconds / 60, seconds == 60 ? "" : "s");
}

// Why the policy would be refused, in the command line's terms; empty when it is fine.
std::string PolicyProblem(const PolicyOptions& options, const win32::LockoutPolicy& policy) {
  // These limits are compared with the options as typed, in minutes, and not with the seconds in
  // policy. A stored value is therefore not held against them when another option is being
  // changed.
  constexpr unsigned kMaxThreshold = 999, kMaxMinutes = 99999;
  if (options.threshold && *options.threshold > kMaxThreshold)
    return fmt::format("--threshold {} is above {}", *options.threshold, kMaxThreshold);
  if (options.duration && *options.duration > kMaxMinutes)
    return fmt::format("--duration {} is above {} minutes", *options.duration, kMaxMinutes);
  // Zero is refused only for the window; for the threshold and the duration it is a setting of its
  // own, never lock and lock until unlocked.
  if (options.window && (*options.window == 0 || *options.window > kMaxMinutes))
    return fmt::format("--window {} is not between 1 and {} minutes", *options.window, kMaxMinutes);
  // This compares the merged policy, so one option can clash with a stored value: --duration 10
  // with a stored window of 900 seconds compares 900 with 600 and is refused. A duration of 0 has
  // no end, so no window is too long for it.
  if (policy.duration != 0 && policy.window > policy.duration)
    return fmt::format("the reset window ({}) must not be longer than the lockout duration ({})",
                       Span(policy.window), Span(policy.duration));
  return "";
}

// When a lock ends, as the listings show it.
std::string LockedText(std::int64_t locked_until) {
  if (locked_until == 0) return "no";
  // This marker must be tested before the value is taken for a time, since it stands for a lock
  // without an end.
  if (locked_until == win32::kLockedUntilUnlocked) return "until unlocked";
  auto seconds = static_cast<std::time_t>(locked_until);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // strftime returns the number of characters written, which becomes the string's length. The
  // buffer is passed as a pointer, so the string is built only after strftime has filled it.
  return "until " +
         std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
}

}  // namespace

int AddAccountWith(const std::string& name, bool from_stdin, Console& console) {
  Secret password;
  // ReadPassword has already printed its reason, so the failure skips Report and no second error
  // appears.
  if (!ReadPassword(name, from_stdin, console, password)) return 1;
  return Report(win32::AddAccount(name, password.text()), name,
                fmt::format("The account \"{}\" was added.", name), console);
}

int SetAccountPasswordWith(const std::string& name, bool from_stdin, Console& console) {
  Secret password;
  if (!ReadPassword(name, from_stdin, console, password)) return 1;
  return Report(win32::SetAccountPassword(name, password.text()), name,
                fmt::format("The password of \"{}\" was changed.", name), console);
}

int SetAccountEnabledWith(const std::string& name, bool enabled, Console& console) {
  return Report(win32::SetAccountEnabled(name, enabled), name,
                fmt::format("The account \"{}\" was {}.", name, enabled ? "enabled" : "disabled"),
                console);
}

int RemoveAccountWith(const std::string& name, Console& console) {
  return Report(win32::RemoveAccount(name), name,
                fmt::format("The account \"{}\" was removed.", name), console);
}

int UnlockAccountWith(const std::string& name, Console& console) {
  return Report(win32::UnlockAccount(name), name,
                fmt::format("The account \"{}\" was unlocked.", name), console);
}

int LockoutPolicyWith(const PolicyOptions& options, Console& console) {
  // Tests whether an option was given, not its number: --threshold 0 counts as a change.
  bool change = options.threshold || options.duration || options.window;
  // Only a plain display is stopped here; a change goes on without this check.
  if (!change && RefusedWithoutMachineFolder(console.err)) return 1;
  win32::LockoutPolicy policy;
  // The stored policy is read even for a change, so that options left out keep their present
  // values when the whole policy is written back.
  win32::DWORD rc = win32::GetLockoutPolicy(&policy);
  if (rc != win32::ERROR_SUCCESS) {
    console.err << fmt::format("ERROR: the lockout policy of {} cannot be read: {} ({}).\n",
                               win32::MachineFolder(), common::Win32ErrorText(static_cast<int>(rc)),
                               rc);
    return 1;
  }
  if (change) {
    if (options.threshold) policy.threshold = *options.threshold;
    // The policy holds seconds and the options minutes: 15 becomes 900.
    if (options.duration) policy.duration = *options.duration * 60;
    if (options.window) policy.window = *options.window * 60;
    // The check has to follow the merge, because it compares window with duration, and come before
    // SetLockoutPolicy, so that a refused combination is not stored.
    if (std::string why = PolicyProblem(options, policy); !why.empty()) {
      console.err << "ERROR: " << why << "; the lockout policy was not changed.\n";
      return 1;
    }
    rc = win32::SetLockoutPolicy(policy);
    if (rc != win32::ERROR_SUCCESS) {
      console.err << fmt::format("ERROR: the lockout policy of {} cannot be changed: {} ({}).\n",
                                 win32::MachineFolder(),
                                 common::Win32ErrorText(static_cast<int>(rc)), rc);
      return 1;
    }
    console.out << "The lockout policy was changed.\n";
  }
  // A successful change comes through here as well and shows the complete resulting policy, taken
  // from the local copy just handed to SetLockoutPolicy rather than read again. Zero threshold and
  // zero duration get words of their own, since "0 minutes" would suggest a lock that ends at
  // once.
  console.out << fmt::format("Lockout threshold:  {}\n",
                             policy.threshold == 0
                                 ? std::string("0 (accounts are never locked)")
                                 : fmt::format("{} failed logons in a row", policy.threshold))
              << fmt::format("Lockout duration:   {}\n",
                             policy.duration == 0
                                 ? std::string("0 (until orva-admin account unlock)")
                                 : Span(policy.duration))
              << fmt::format("Reset window:       {}\n", Span(policy.window));
  return 0;
}

int ListAccountsWith(bool json, Console& console) {
  std::vector<win32::AccountInfo> accounts;
  win32::DWORD rc = win32::ListAccounts(&accounts);
  if (rc != win32::ERROR_SUCCESS) {
    console.err << fmt::format("ERROR: the accounts of {} cannot be read: {} ({}).\n",
                               win32::MachineFolder(), common::Win32ErrorText(static_cast<int>(rc)),
                               rc);
    return 1;
  }
  // JSON is handled before the test for an empty list, so a script gets [] and not the sentence
  // "No accounts."
  if (json) {
    console.out << "[";
    const char* separator = "";
    for (const auto& a : accounts) {
      // The JSON helpers supply the quotes around their text. "locked" is either the bare value
      // false or a string such as "until unlocked", never true, so a reader of this output has to
      // accept both types.
      console.out << separator << "{\"name\": " << common::JsonStringFromLatin1(a.name)
                  << ", \"domain\": " << common::JsonStringFromLatin1(a.domain)
                  << ", \"sid\": " << common::JsonString(win32::SidToText(a.sid.data()))
                  << ", \"enabled\": " << (a.enabled ? "true" : "false") << ", \"locked\": "
                  << (a.locked_until != 0 ? common::JsonString(LockedText(a.locked_until))
                                          : "false")
                  << "}";
      // Empty for the first account and a comma from then on, so no comma trails before the
      // closing bracket.
      separator = ", ";
    }
    console.out << "]\n";
    return 0;
  }
  if (accounts.empty()) {
    console.out << "No accounts.\n";
    return 0;
  }
  // The widths must match those of the rows below. The name column fits the 20 characters a name
  // may have and one space; the last column is not padded. A longer value is not cut but pushes
  // the rest of its row to the right.
  console.out << fmt::format("{:<21}{:<16}{:<48}{:<9}{}\n", "Name", "Domain", "SID", "Enabled",
                             "Locked");
  for (const auto& a : accounts) {
    console.out << fmt::format("{:<21}{:<16}{:<48}{:<9}{}\n", a.name, a.domain,
                               win32::SidToText(a.sid.data()), a.enabled ? "yes" : "no",
                               LockedText(a.locked_until));
  }
  return 0;
}

void AddAccountCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* account = app.add_subcommand("account", "The machine's accounts (LogonUser's users)");
  // Exactly one subcommand is accepted, which lets them share the variables below without one
  // overwriting another's value.
  account->require_subcommand(1);
  // The parser writes into these objects after this function has returned. The callbacks hold
  // shared pointers to them, by value, and so keep them alive until the action has run.
  auto name = std::make_shared<std::string>();
  auto from_stdin = std::make_shared<bool>(false);
  auto json = std::make_shared<bool>(false);
  const char* stdin_help =
      "Read the password as one line from standard input (also when it is not a terminal)";

  auto* add = account->add_subcommand("add", "Add an account; its password is asked for");
  add->add_option("NAME", *name, "The account's name")->required();
  add->add_flag("--password-stdin", *from_stdin, stdin_help);
  // The callback runs during parsing and only stores the action; the password is asked for when
  // the action is called. It holds chosen by reference, so the caller's variable must outlive the
  // parsing.
  add->callback([&chosen, name, from_stdin] {
    chosen = [name, from_stdin] {
      Console console = StandardConsole();
      return AddAccountWith(*name, *from_stdin, console);
    };
  });

  auto* passwd = account->add_subcommand("passwd", "Set an account's password");
  passwd->add_option("NAME", *name, "The account's name")->required();
  passwd->add_flag("--password-stdin", *from_stdin, stdin_help);
  passwd->callback([&chosen, name, from_stdin] {
    chosen = [name, from_stdin] {
      Console console = StandardConsole();
      return SetAccountPasswordWith(*name, *from_stdin, console);
    };
  });

  for (bool enabled : {false, true}) {
    auto* sub = account->add_subcommand(
        enabled ? "enable" : "disable",
        enabled ? "Let an account log on again" : "Refuse an account's logons (it stays)");
    sub->add_option("NAME", *name, "The account's name")->required();
    // enabled is captured by value, so each of the two subcommands keeps its own setting after the
    // loop ends.
    sub->callback([&chosen, name, enabled] {
      chosen = [name, enabled] {
        Console console = StandardConsole();
        return SetAccountEnabledWith(*name, enabled, console);
      };
    });
  }

  auto* remove =
      account->add_subcommand("remove", "Remove an account (its identifier is never reused)");
  remove->add_option("NAME", *name, "The account's name")->required();
  remove->callback([&chosen, name] {
    chosen = [name] {
      Console console = StandardConsole();
      return RemoveAccountWith(*name, console);
    };
  });

  auto* unlock =
      account->add_subcommand("unlock", "End an account's lockout and its count of failed logons");
  unlock->add_option("NAME", *name, "The account's name")->required();
  unlock->callback([&chosen, name] {
    chosen = [name] {
      Console console = StandardConsole();
      return UnlockAccountWith(*name, console);
    };
  });

  // The fields stay empty for options that are not given, which is how LockoutPolicyWith tells a
  // display from a change and an explicit 0 from no option.
  auto policy_options = std::make_shared<PolicyOptions>();
  auto* policy = account->add_subcommand(
      "policy",
      "Show the account lockout policy, or change it: an account that fails to log on THRESHOLD "
      "times in a row, each within WINDOW minutes of the one before, is refused for DURATION "
      "minutes, whatever the password (default: 100 failures, 15 minutes, 15 minutes)");
  policy->add_option("--threshold", policy_options->threshold,
                     "Failed logons in a row that lock an account, 0 to 999; 0 never locks");
  policy->add_option(
      "--duration", policy_options->duration,
      "Minutes a locked account stays locked, up to 99999; 0 until 'account unlock'");
  policy->add_option(
      "--window", policy_options->window,
      "Minutes after a failed logon that the next failure still counts in the row, 1 to "
      "99999, at most the duration");
  policy->callback([&chosen, policy_options] {
    chosen = [policy_options] {
      Console console = StandardConsole();
      return LockoutPolicyWith(*policy_options, console);
    };
  });

  auto* list =
      account->add_subcommand("list", "List the accounts: name, domain, SID, enabled, locked");
  list->add_flag("--json", *json, "Print the accounts as a JSON array");
  list->callback([&chosen, json] {
    // Listing goes through ReadingOnly; the policy action is not wrapped, because it may also
    // write, and LockoutPolicyWith decides for itself when the machine folder has to be checked.
    chosen = ReadingOnly([json] {
      Console console = StandardConsole();
      return ListAccountsWith(*json, console);
    });
  });
}

}  // namespace orva::admin
