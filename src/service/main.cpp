// Orva: the service program. Run by a service manager it serves phones until stopped; run with
// INSTALL or UNINSTALL it installs or removes the service and ends.
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/product_version.h"
#include "logging/process_objects.h"
#include "rtl/exceptions.h"
#include "rtl/service.h"
#include "service/orvandel.h"

namespace {

constexpr const char kUsage[] =
    "Usage: orva\n"
    "  or:  orva /INSTALL [/ServiceStartName=ACCOUNT] [/SILENT]\n"
    "  or:  orva /UNINSTALL [/SILENT]\n"
    "  or:  orva --help | --version\n"
    "Orvandel, the mailbox calendar for WAP phones: serves each mailbox's appointments as WML\n"
    "decks on the port of the Port setting. It runs only when a service manager starts it:\n"
    "systemd (the unit orvandel.service), or orva-admin service start Orvandel (orva-admin\n"
    "service run Orvandel in the foreground). Started any other way it ends at once.\n"
    "\n"
    "Switches, written with / or - in any case:\n"
    "  /INSTALL      Enter the service Orvandel into the machine's service database and\n"
    "                register its description and event source Orva. As root where systemd\n"
    "                runs the machine, also write and enable a sandboxed unit\n"
    "                orvandel.service that runs it as the owner of the machine folder.\n"
    "  /ServiceStartName=ACCOUNT  The account the service runs as instead (LocalSystem: root).\n"
    "  /UNINSTALL    Stop the service and remove its entry, registrations and unit.\n"
    "  /SILENT       Print no success line.\n"
    "  --help        Print this text.\n"
    "  --version     Print the version.\n"
    "\n"
    "Signals: SIGTERM stops the service, SIGUSR1 pauses it, SIGUSR2 continues it.\n";

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens the machine folder: asking for help or the version changes nothing.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      std::cout << kUsage;
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::cout << orva::common::VersionLine("orva") << '\n';
      return 0;
    }
  }
  // The process-wide objects, in their start-up order: Config, the inter-thread library's lock,
  // EventLog, TraceWriter and HtmlLog. Freed in the reverse order when main returns.
  //
  // On Windows the main thread joins COM's multithreaded apartment here for the life of the
  // process. CDO is a library of ours without apartments: nothing to join.
  std::unique_ptr<orva::logging::ProcessObjects> objects;
  try {
    objects = std::make_unique<orva::logging::ProcessObjects>();
  } catch (const std::exception& e) {
    orva::rtl::ShowException(e);
    return 1;
  }

  using orva::rtl::Application;
  int exit_code = 1;
  try {
    Application.Initialize();
    Application.CreateForm(std::make_unique<orva::service::TOrvandel>(
        std::vector<std::string>(argv + 1, argv + argc)));
    exit_code = Application.Run(argc, argv);
  } catch (const std::exception& e) {
    orva::rtl::ShowException(e);
  }
  Application.Free();
  return exit_code;
}
