// orva-phone as a test runs it: the built program on a loopback port of its own choice (so tests
// running side by side never race for one), its output in a file, stopped by its process id.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orva::testing {

class PhoneProgram {
 public:
  // Starts bin/orva-phone --listen 127.0.0.1:0 with the arguments and waits until it prints
  // where it listens; a test failure (and port() 0) when it does not.
  PhoneProgram(const std::vector<std::string>& arguments, const std::string& output_file);

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Output() const { return ReadTextFile(process_.output_file()); }
  // SIGTERM; true when it ended by itself, with exit code 0 (the sanitizers report at the exit).
  bool Stop();

 private:
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace orva::testing
