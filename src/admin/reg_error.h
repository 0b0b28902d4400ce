// The failures of the reg command: a headline (reg.exe's text where it has one) printed after
// "ERROR: ", and a detail line that names what failed.
#pragma once

#include <stdexcept>
#include <string>

#include "win32/types.h"

namespace orva::admin {

class RegError : public std::runtime_error {
 public:
  RegError(std::string headline, std::string detail, bool show_usage = false)
      : std::runtime_error(headline),
        headline_(std::move(headline)),
        detail_(std::move(detail)),
        show_usage_(show_usage) {}

  const std::string& headline() const { return headline_; }
  const std::string& detail() const { return detail_; }
  // Whether the command line was wrong, so that the usage hint helps.
  bool show_usage() const { return show_usage_; }

 private:
  std::string headline_;
  std::string detail_;
  bool show_usage_;
};

RegError InvalidSyntax(std::string detail);
RegError InvalidKeyName(std::string detail);
// A registry call that returned code; detail says what it was doing.
RegError RegistryFailure(win32::DWORD code, std::string detail);

// reg.exe's text for a Win32 code where it has one, else the code and the system's text.
std::string Win32Text(win32::DWORD code);

}  // namespace orva::admin
