#include "admin/account_command.h"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "admin/json_text.h"
#include "common/win32_error_text.h"
#include "win32/accounts.h"
#include "win32/machine.h"

namespace orva::admin {
namespace {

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

int Report(win32::DWORD code, const std::string& name, const std::string& done, Console& console) {
  if (code != win32::ERROR_SUCCESS) {
    console.err << "ERROR: " << Reason(code, name) << ".\n";
    return 1;
  }
  console.out << done << '\n';
  return 0;
}

// The new password of name, into secret; false (reported) when none was given.
bool ReadPassword(const std::string& name, bool from_stdin, Console& console, Secret& secret) {
  if (from_stdin || !console.interactive) {
    if (!ReadLine(console.in, secret.text())) {
      console.err << fmt::format("ERROR: no password for \"{}\" on standard input.\n", name);
      return false;
    }
    return true;
  }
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

}  // namespace

int AddAccountWith(const std::string& name, bool from_stdin, Console& console) {
  Secret password;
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

int ListAccountsWith(bool json, Console& console) {
  std::vector<win32::AccountInfo> accounts;
  win32::DWORD rc = win32::ListAccounts(&accounts);
  if (rc != win32::ERROR_SUCCESS) {
    console.err << fmt::format("ERROR: the accounts of {} cannot be read: {} ({}).\n",
                               win32::MachineFolder(), common::Win32ErrorText(static_cast<int>(rc)),
                               rc);
    return 1;
  }
  if (json) {
    console.out << "[";
    const char* separator = "";
    for (const auto& a : accounts) {
      console.out << separator << "{\"name\": " << JsonString(a.name)
                  << ", \"domain\": " << JsonString(a.domain)
                  << ", \"sid\": " << JsonString(win32::SidToText(a.sid.data()))
                  << ", \"enabled\": " << (a.enabled ? "true" : "false") << "}";
      separator = ", ";
    }
    console.out << "]\n";
    return 0;
  }
  if (accounts.empty()) {
    console.out << "No accounts.\n";
    return 0;
  }
  console.out << fmt::format("{:<21}{:<16}{:<48}{}\n", "Name", "Domain", "SID", "Enabled");
  for (const auto& a : accounts) {
    console.out << fmt::format("{:<21}{:<16}{:<48}{}\n", a.name, a.domain,
                               win32::SidToText(a.sid.data()), a.enabled ? "yes" : "no");
  }
  return 0;
}

void AddAccountCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* account = app.add_subcommand("account", "The machine's accounts (LogonUser's users)");
  account->require_subcommand(1);
  auto name = std::make_shared<std::string>();
  auto from_stdin = std::make_shared<bool>(false);
  auto json = std::make_shared<bool>(false);
  const char* stdin_help =
      "Read the password as one line from standard input (also when it is not a terminal)";

  auto* add = account->add_subcommand("add", "Add an account; its password is asked for");
  add->add_option("NAME", *name, "The account's name")->required();
  add->add_flag("--password-stdin", *from_stdin, stdin_help);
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

  auto* list = account->add_subcommand("list", "List the accounts: name, domain, SID, enabled");
  list->add_flag("--json", *json, "Print the accounts as a JSON array");
  list->callback([&chosen, json] {
    chosen = [json] {
      Console console = StandardConsole();
      return ListAccountsWith(*json, console);
    };
  });
}

}  // namespace orva::admin
