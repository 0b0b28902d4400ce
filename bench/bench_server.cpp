// The listening server without the service manager, for benchmarks: the process-wide objects
// from the machine folder's settings, the server switched on, until SIGINT or SIGTERM.
//
//   orva-bench-server [--port N]   (N overrides the Port setting; 0 lets the system choose)
//
// Prints "listening on PORT" once it accepts connections.
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "calendar/pass_through.h"
#include "calendar/wc_exchange.h"
#include "config/wc_config.h"
#include "http/socket_srv.h"
#include "logging/process_objects.h"
#include "logging/service_counters.h"

int main(int argc, char** argv) {
  CLI::App app{
      "orva-bench-server: Orva's listening server without the service manager, for benchmarks"};
  int port = -1;
  app.add_option("--port", port,
                 "The port to listen on (default: the Port setting; 0: any free one)");
  CLI11_PARSE(app, argc, argv);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread made from here on too

  try {
    orva::logging::ProcessObjects objects;
    if (!orva::calendar::CheckCdoVersion() || !orva::calendar::CheckExchangeVersion()) {
      std::cerr
          << "orva-bench-server: the mail store's version checks failed (see the event log)\n";
      return 1;
    }
    // As the service does: pages sync their pass-through calendars.
    orva::calendar::PassThrough = std::make_unique<orva::calendar::TPassThrough>();
    orva::http::TSocketSrv server;
    if (port >= 0) server.Port = port;
    server.SetActive(true);
    // As the service does: the request path counts into the machine folder's counter file.
    orva::logging::PublishServiceCounters();
    fmt::print("listening on {}\n", server.LocalPort());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    orva::calendar::PassThrough->Stop();
    server.SetActive(false);
    orva::calendar::PassThrough.reset();
  } catch (const std::exception& e) {
    std::cerr << "orva-bench-server: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
