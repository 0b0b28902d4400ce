// orva-phone: a WML phone in the browser. Serves one page with a phone on it, on loopback by
// default, and fetches the decks the phone asks for from one Orva service. Ctrl-C or SIGTERM
// stops it.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "common/product_version.h"
#include "phone/phone_server.h"
#include "phone/service_address.h"
#include "win32/stop_signals.h"

int main(int argc, char** argv) {
  using namespace orva::phone;
  CLI::App app{
      "orva-phone: a WML phone in the browser. Open the address it prints to log on to a mailbox "
      "and read its "
      "calendar as a WAP phone shows it, beside each deck's WML, size and request."};
  std::string listen = "127.0.0.1:8081";
  std::string service;
  PhoneOptions options;
  app.add_option("--listen", listen, "ADDRESS:PORT of the phone's page (port 0: any free port)")
      ->capture_default_str();
  app.add_option(
      "--service", service,
      "URL of the Orva service, http://HOST:PORT/ (default: 127.0.0.1 and the Port setting of the "
      "machine folder $ORVA_MACHINE, else 80)");
  app.add_option("--max-pdu", options.max_pdu,
                 "The phone's packet size in bytes, sent as x-up-devcap-max-pdu")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--allow-host", options.allowed_hosts,
                 "Another name of this machine under which browsers may open the phone's page "
                 "(repeatable). The phone answers only for the --listen address, localhost (any "
                 "numeric address when listening on 0.0.0.0 or ::) and these names, so that no "
                 "other site's page reaches it under a name of its own that points here")
      ->type_name("NAME");
  app.set_version_flag("--version", orva::common::VersionLine("orva-phone"));
  CLI11_PARSE(app, argc, argv);

  // From here on SIGINT and SIGTERM no longer end the program: one thread takes them and stops
  // the server.
  std::optional<orva::win32::StopSignals> stop_signals;
  try {
    stop_signals.emplace();
  } catch (const std::system_error& e) {
    std::cerr << "orva-phone: " << e.what() << '\n';
    return 1;
  }

  std::unique_ptr<PhoneServer> server;
  try {
    options.listen = ParseListenAddress(listen);
    options.service = service.empty() ? LocalService() : ParseServiceUrl(service);
    server = std::make_unique<PhoneServer>(options, std::cout);
  } catch (const std::invalid_argument& e) {
    std::cerr << "orva-phone: " << e.what() << '\n';
    return 2;
  }

  int port = 0;
  try {
    port = server->Bind();
  } catch (const std::runtime_error& e) {
    std::cerr << "orva-phone: " << e.what() << '\n';
    return 1;
  }
  std::cout << "orva-phone: the phone is at " << HttpUrl({options.listen.host, port})
            << ", decks from " << HttpUrl(options.service) << std::endl;

  std::atomic<bool> ended = false;
  std::thread stopper([&] {
    if (!stop_signals->Wait()) return;  // the server ended by itself
    // A stop that comes before the server runs is lost: it is repeated until the server ended.
    while (!ended) {
      server->Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool served = server->Run();
  ended = true;
  stop_signals->Cancel();  // wakes the stopper when the server ended by itself
  stopper.join();
  return served ? 0 : 1;
}
