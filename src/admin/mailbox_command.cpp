/*
 * Creates, removes and lists mailboxes in the information store from the command line. Parsing
 * does none of that work: it fills the shared option objects and stores a closure in chosen, which
 * main runs once the whole line has been accepted. To add a mailbox, the account name is first
 * turned into a SID, from the local accounts or else from the directory, and the store is given
 * that SID. Results go to console.out with exit code 0, failures to console.err with exit code 1;
 * exceptions of the store are turned into such messages here.
 */
#include "admin/mailbox_command.h"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>

#include "common/ascii_case.h"
#include "common/json_text.h"
#include "exchange/information_store.h"
#include "win32/accounts.h"
#include "win32/domain.h"

namespace orva::admin {

namespace {

struct AddOptions {
  std::string alias;
  std::string account;
  std::string display_name;
};

// SidToText gets a bare pointer without a length, so an empty SID is answered here and not handed
// on.
std::string SidText(const std::string& sid) {
  return sid.empty() ? "" : win32::SidToText(sid.data());
}

// A mailbox's last use in local time, to the minute.
std::string UseText(std::int64_t seconds) {
  auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[32];
  // strftime returns the number of characters written, which becomes the string's length: 16 for
  // "2026-12-15 10:00".
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local));
}

int AddMailbox(const AddOptions& o, Console& console) {
  std::vector<win32::AccountInfo> accounts;
  if (win32::DWORD rc = win32::ListAccounts(&accounts); rc != win32::ERROR_SUCCESS) {
    console.err << fmt::format("ERROR: the accounts cannot be read (error {})\n", rc);
    return 1;
  }
  // A local account first, as at a logon; then the directory's user of that name.
  std::optional<std::vector<win32::BYTE>> found;
  // Kept as typed when the directory answers; a local match replaces it with the spelling stored
  // with the account, as names are compared without regard to case.
  std::string owner = o.account;
  for (const auto& a : accounts) {
    if (!a.from_directory && common::SameNoCase(a.name, o.account)) {
      found = a.sid;
      owner = a.name;
    }
  }
  if (!found) {
    std::vector<win32::BYTE> sid;
    win32::DWORD rc = win32::LookupDomainAccount(o.account, &sid);
    // Told apart from an unknown name: with no server to ask, the account may well exist.
    if (rc == win32::ERROR_NO_LOGON_SERVERS) {
      console.err << fmt::format(
          "ERROR: there is no local account \"{}\", and the directory cannot be asked\n",
          o.account);
      return 1;
    }
    if (rc == win32::ERROR_SUCCESS) found = std::move(sid);
  }
  if (!found) {
    console.err << fmt::format("ERROR: there is no account \"{}\"\n", o.account);
    return 1;
  }
  // The store takes the SID's raw bytes as a string; building it from both iterators keeps the
  // zero bytes inside.
  std::string sid(found->begin(), found->end());
  try {
    auto added = exchange::InformationStore::AddMailbox(
        o.alias, o.display_name.empty() ? o.alias : o.display_name, sid);
    // The message shows the names and the SID that the store returned, not those passed in.
    console.out << fmt::format("Mailbox {} added ({}, account {} {}).\n", added.alias,
                               added.display_name, owner, SidText(added.sid));
    return 0;
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
}

int RemoveMailbox(const std::string& alias, Console& console) {
  try {
    // A false result is reported as an unknown alias; other failures arrive as exceptions.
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
    // Fetched before anything is printed, so a failed fetch leaves no half-written array on
    // console.out.
    auto all = exchange::InformationStore::Mailboxes();
    if (json) {
      console.out << "[";
      // Empty before the first object and a comma afterwards, so no mailboxes give "[]" and none
      // leaves a trailing comma.
      const char* separator = "";
      for (const auto& m : all) {
        // A last_use of 0 stands for a mailbox never used: null here, "never used" in the table
        // below.
        console.out << separator << "{\"alias\": " << common::JsonString(m.alias)
                    << ", \"displayName\": " << common::JsonString(m.display_name)
                    << ", \"sid\": " << common::JsonString(SidText(m.sid))
                    << ", \"fromDirectory\": " << (m.from_directory ? "true" : "false")
                    << ", \"lastUse\": "
                    << (m.last_use ? common::JsonString(UseText(m.last_use)) : "null") << "}";
        separator = ", ";
      }
      console.out << "]\n";
      return 0;
    }
    for (const auto& m : all) {
      // The widths are minimums: a longer name pushes the columns after it to the right and is not
      // cut.
      console.out << fmt::format("{:<20} {:<30} {:<46} {:<10} {}\n", m.alias, m.display_name,
                                 SidText(m.sid), m.from_directory ? "directory" : "local",
                                 m.last_use ? UseText(m.last_use) : "never used");
    }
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

  // CLI11 keeps references to these fields and fills them during the parse, after this function
  // has returned. The closures share ownership, so the fields are still there when the action
  // runs.
  auto options = std::make_shared<AddOptions>();
  auto* add = mailbox->add_subcommand("add", "Create a mailbox for an account");
  add->add_option("ALIAS", options->alias, "The mailbox name (unique without regard to case)")
      ->required();
  add->add_option("--account", options->account, "The account the mailbox belongs to")->required();
  add->add_option("--display-name", options->display_name, "The name shown (default: the alias)");
  // The callback runs inside parse and holds chosen by reference, so the caller's variable must
  // outlive the parse. The inner closure copies the shared pointer and depends on nothing local.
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
