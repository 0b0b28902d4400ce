/*
 * Creates the information store and records the path of its program in the registry. InitStore
 * does this in that order, taking the path from StoreProgramPath, and AddStoreCommand makes it
 * reachable as store init.
 */
#include "admin/store_command.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <ostream>

#include "exchange/information_store.h"
#include "win32/registry.h"

namespace orva::admin {
namespace {

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";

}  // namespace

// Expects the program beside the running one: /usr/sbin/orva-admin gives /usr/sbin/orva-store. If
// the link cannot be read, the bare name orva-store results.
std::string StoreProgramPath() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "orva-store").string();
}

// A failed creation returns before the registry is touched; a failed registry write leaves the
// created store in place.
int InitStore(Console& console) {
  try {
    exchange::InformationStore::Create();
  } catch (const std::exception& e) {
    console.err << "ERROR: " << e.what() << '\n';
    return 1;
  }
  std::string program = StoreProgramPath();
  using namespace win32;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc == ERROR_SUCCESS) {
    // The size includes the terminating null, as registry text requires.
    rc = RegSetValueEx(key, "ImagePath", 0, REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE*>(program.c_str()),
                       static_cast<DWORD>(program.size() + 1));
    RegCloseKey(key);
  }
  if (rc != ERROR_SUCCESS) {
    console.err << fmt::format("ERROR: HKEY_LOCAL_MACHINE\\{} cannot be written (error {})\n",
                               kServiceKey, rc);
    return 1;
  }
  console.out << fmt::format("Information store: {}\n", exchange::InformationStore::DatabasePath());
  console.out << fmt::format("HKEY_LOCAL_MACHINE\\{} ImagePath = {}\n", kServiceKey, program);
  // A missing program is only a warning: the store and the key are already written, so the result
  // is still 0.
  if (!std::filesystem::exists(program))
    console.err << fmt::format("WARNING: the store's program {} is not there\n", program);
  return 0;
}

void AddStoreCommand(CLI::App& app, SubcommandAction& chosen) {
  auto* store = app.add_subcommand("store", "The information store (mailboxes and calendars)");
  // store alone is refused; exactly one subcommand must follow.
  store->require_subcommand(1);
  auto* init = store->add_subcommand(
      "init", "Create the information store and register its program (MSExchangeIS ImagePath)");
  init->callback([&chosen] {
    chosen = [] {
      Console console = StandardConsole();
      return InitStore(console);
    };
  });
}

}  // namespace orva::admin
