// Runs one of our programs as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace orva::testing {

struct ProgramResult {
  int exit_code = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string stdin_text;                // fed to the program's standard input, then closed
  std::vector<std::string> environment;  // extra NAME=VALUE entries on top of ours
  std::vector<std::string> prefix;       // e.g. {"setpriv", "--reuid=nobody", ...}
};

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// The path of a file of this build, relative to the build folder (programs are in bin/).
std::string BuiltProgram(const std::string& relative);

// Whether a program is found on PATH.
bool HaveProgram(const std::string& name);

}  // namespace orva::testing
