/*
 * Runs orva-phone for a test and learns its port from what it prints. The constructor polls the
 * output file until the address line appears, the process ends or 20 seconds pass; Stop() then
 * asks for an orderly end.
 */
#include "phone/phone_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>

#include "support/run_program.h"

namespace orva::testing {

namespace {

std::vector<std::string> PhoneCommand(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{BuiltProgram("bin/orva-phone"), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace

PhoneProgram::PhoneProgram(const std::vector<std::string>& arguments,
                           const std::string& output_file)
    : process_(PhoneCommand(arguments), output_file) {
  static const std::regex kAddress("the phone is at http://127\\.0\\.0\\.1:([0-9]+)/");
  std::smatch found;
  WaitUntil(
      [&] {
        std::string output = Output();
        // The match points into the local output string, so the port is read here, before that
        // string is gone.
        if (std::regex_search(output, found, kAddress)) port_ = std::stoi(found[1]);
        return port_ != 0 || !process_.Running();
      },
      std::chrono::seconds(20));
  if (port_ == 0) ADD_FAILURE() << "orva-phone did not start; it said:\n" << Output();
}

bool PhoneProgram::Stop() {
  bool by_itself = process_.Stop(SIGTERM, std::chrono::seconds(10));
  return by_itself && process_.exit_code() == 0;
}

}  // namespace orva::testing
