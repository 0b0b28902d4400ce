// A temporary machine folder for one test: created empty, made the process's machine folder
// (and ORVA_MACHINE, for the programs a test starts), removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>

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

// A test with its own machine folder.
class MachineTest : public ::testing::Test {
 protected:
  MachineFolder machine_;
};

}  // namespace orva::testing
