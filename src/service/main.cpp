// Orva: the service program. Run by a service manager it serves phones until stopped; run with
// INSTALL or UNINSTALL it installs or removes the service and ends.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "logging/process_objects.h"
#include "rtl/exceptions.h"
#include "rtl/service.h"
#include "service/orvandel.h"

int main(int argc, char** argv) {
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
