// orva-unit: writes the systemd unit that "orva /INSTALL" writes, for a service installed at
// fixed paths (the Debian package's). The build makes the package's unit with it, so that the
// package and an install by hand run the service in the same sandbox, from one text.
//
//   orva-unit --exec PATH --machine FOLDER [--user NAME] [--writable FOLDER]...
//             [--privileged-port] [--documentation URIS] -o OUTPUT
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "win32/service_systemd.h"

int main(int argc, char** argv) {
  CLI::App app{"orva-unit: writes the systemd unit of the service Orvandel for fixed paths"};
  orva::win32::SystemdUnit unit;
  unit.service_name = "Orvandel";
  unit.display_name = "Orvandel";
  std::string output;
  app.add_option("--exec", unit.image_path, "The service's program")->required();
  app.add_option("--machine", unit.machine_folder, "The machine folder (ORVA_MACHINE)")->required();
  app.add_option("--user", unit.account, "The account the service runs as (default: root)");
  app.add_option("--writable", unit.writable_folders, "Another folder it writes into (its logs)");
  app.add_flag("--privileged-port", unit.binds_privileged_port,
               "It listens on a port below 1024 (the Port setting's default, 80)");
  app.add_option("--documentation", unit.documentation, "The unit's Documentation=");
  app.add_option("-o,--output", output, "The unit file to write")->required();
  CLI11_PARSE(app, argc, argv);

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << orva::win32::SystemdUnitText(unit);
  out.close();
  if (!out) {
    std::cerr << "orva-unit: " << output << " cannot be written\n";
    return 1;
  }
  return 0;
}
