/*
 * Builds the messages of the exception classes and turns Win32 error codes into thrown exceptions,
 * with the system's own text for the code where it has one.
 */
#include "rtl/exceptions.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/win32_error_text.h"

namespace orva::rtl {

namespace {
constexpr const char* kWin32ErrorFormat = "Win32 Error.  Code: {}.\n{}";
constexpr const char* kAssertionFormat = "{} ({}, line {})";
constexpr const char* kAssertionFailure = "Assertion failure";
}  // namespace

std::string SysErrorMessage(win32::DWORD code) {
  const char* text = common::SystemMessageText(code);
  std::string message = text ? text : "";
  // Strips periods, blanks and control characters in any mix: "Access is denied.\r\n" becomes
  // "Access is denied". Without the cast, bytes above 127 could count as negative and be cut off
  // too.
  while (!message.empty() &&
         (static_cast<unsigned char>(message.back()) <= ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

EWin32Error::EWin32Error(win32::DWORD code)
    : Exception(fmt::format(kWin32ErrorFormat, code, SysErrorMessage(code))), code_(code) {}

EAssertionFailed::EAssertionFailed(const std::string& source, int line)
    : EAssertionFailed(kAssertionFailure, source, line) {}

EAssertionFailed::EAssertionFailed(const std::string& message, const std::string& source, int line)
    : Exception(fmt::format(kAssertionFormat, message, source, line)) {}

void ShowException(const std::exception& e) {
  // An exception from outside this family, such as std::runtime_error, is printed under the name
  // "Exception".
  auto* platform = dynamic_cast<const Exception*>(&e);
  std::string line =
      fmt::format("{}: {}\n", platform ? platform->ClassName() : "Exception", e.what());
  std::fputs(line.c_str(), stderr);
}

// Call it right after the failed call, since another system call may replace the last error.
void RaiseLastWin32Error() { throw EWin32Error(win32::GetLastError()); }

void CheckWin32(win32::LONG code) {
  if (code != static_cast<win32::LONG>(win32::ERROR_SUCCESS)) {
    throw EWin32Error(static_cast<win32::DWORD>(code));
  }
}

}  // namespace orva::rtl
