// A temporary machine folder for one test: created empty, made the process's machine folder
// (and ORVA_MACHINE, for the programs a test starts), removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orva::testing {

class MachineFolder {
 public:
  MachineFolder();
  ~MachineFolder();
  MachineFolder(const MachineFolder&) = delete;
  MachineFolder& operator=(const MachineFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of a file inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs change in a child process with a connection of its own to the machine folder at machine
// (so that what this process keeps in memory meets a change made elsewhere), and waits for it. The
// test fails when change returns false or raises.
void InAnotherProcess(const std::string& machine, const std::function<bool()>& change);

// A test with its own machine folder.
class MachineTest : public ::testing::Test {
 protected:
  MachineFolder machine_;
};

}  // namespace orva::testing
