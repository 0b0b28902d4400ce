#include "admin/mailbox_command.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <ostream>

#include "common/ascii_case.h"
#include "common/json_text.h"
#include "exchange/information_store.h"
#include "win32/accounts.h"

namespace orva::admin {

namespace {

struct AddOptions {
  std::string alias;
  std::string account;
  std::string display_name;
};

std::string SidText(const std::string& sid) {
  return sid.empty() ? "" : win32::SidToText(sid.data());
}

int AddMailbox(const AddOptions& o, Console& console) {
  std::vector<win32::AccountInfo> accounts;
  if (win32::DWORD rc = win32::ListAccounts(&accounts); rc != win32::ERROR_SUCCESS) {
    console.err << fmt::format("ERROR: the accounts cannot be read (error {})\n", rc);
    return 1;
  }
  const win32::AccountInfo* account = nullptr;
  for (const auto& a : accounts)
    if (common::SameNoCase(a.name, o.account)) account = &a;
  if (!account) {
    console.err << fmt::format("ERROR: there is no account \"{}\"\n", o.account);
    return 1;
  }
  std::string sid(account->sid.begin(), account->sid.end());
  try {
    auto added = exchange::InformationStore::AddMailbox(
        o.alias, o.display_name.empty() ? o.alias : o.display_name, sid);
    console.out << fmt::format("Mailbox {} added ({}, account {} {}).\n", added.alias,
                               added.display_name, account->name, SidText(added.sid));
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

int RemoveMailbox(const std::string& alias, Console& console) {
  try {
    if (!exchange::InformationStore::RemoveMailbox(alias)) {
      console.err << fmt::format("ERROR: there is no mailbox \"{}\"\n", alias);
      return 1;
    }
    console.out << fmt::format("Mailbox {} removed with its calendar.\n", alias);
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

int ListMailboxes(bool json, Console& console) {
  try {
    auto all = exchange::InformationStore::Mailboxes();
    if (json) {
      console.out << "[";
      const char* separator = "";
      for (const auto& m : all) {
        console.out << separator << "{\"alias\": " << common::JsonString(m.alias)
                    << ", \"displayName\": " << common::JsonString(m.display_name)
                    << ", \"sid\": " << common::JsonString(SidText(m.sid)) << "}";
        separator = ", ";
      }
      console.out << "]\n";
      return 0;
    }
    for (const auto& m : all)
      console.out << fmt::format("{:<20} {:<30} {}\n", m.alias, m.display_name, SidText(m.sid));
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace

void AddMailboxCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* mailbox = app.add_subcommand("mailbox", "The information store's mailboxes");
  mailbox->require_subcommand(1);

  auto options = std::make_shared<AddOptions>();
  auto* add = mailbox->add_subcommand("add", "Create a mailbox for an account");
  add->add_option("ALIAS", options->alias, "The mailbox name (unique without regard to case)")
      ->required();
  add->add_option("--account", options->account, "The account the mailbox belongs to")->required();
  add->add_option("--display-name", options->display_name, "The name shown (default: the alias)");
  add->callback([&chosen, options] {
    chosen = [options] {
      Console console = StandardConsole();
      return AddMailbox(*options, console);
    };
  });

  auto alias = std::make_shared<std::string>();
  auto* remove = mailbox->add_subcommand("remove", "Remove a mailbox with its calendar");
  remove->add_option("ALIAS", *alias, "The mailbox name")->required();
  remove->callback([&chosen, alias] {
    chosen = [alias] {
      Console console = StandardConsole();
      return RemoveMailbox(*alias, console);
    };
  });

  auto json = std::make_shared<bool>(false);
  auto* list = mailbox->add_subcommand("list", "List the mailboxes");
  list->add_flag("--json", *json, "Print the mailboxes as a JSON array");
  list->callback([&chosen, json] {
    chosen = ReadingOnly([json] {
      Console console = StandardConsole();
      return ListMailboxes(*json, console);
    });
  });
}

}  // namespace orva::admin
