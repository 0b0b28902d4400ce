// The class library's exception classes. Each carries its message and reports its class name,
// which the system's error reports print.
#pragma once

#include <exception>
#include <string>

#include "win32/types.h"

namespace orva::rtl {

// The base of every exception the system raises and catches by class.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  virtual const char* ClassName() const { return "Exception"; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A failed operating-system call: "Win32 Error.  Code: %d.\n%s".
class EWin32Error : public Exception {
 public:
  explicit EWin32Error(win32::DWORD code);
  // With a message of the caller's own.
  EWin32Error(win32::DWORD code, const std::string& message) : Exception(message), code_(code) {}
  win32::DWORD ErrorCode() const { return code_; }
  const char* ClassName() const override { return "EWin32Error"; }

 private:
  win32::DWORD code_;
};

class ERegistryException : public Exception {
 public:
  using Exception::Exception;
  // With the Win32 code of the registry call that failed.
  ERegistryException(std::string message, win32::LONG code)
      : Exception(std::move(message)), code_(code) {}
  const char* ClassName() const override { return "ERegistryException"; }
  // The failed call's Win32 code; ERROR_SUCCESS (0) when no single call failed.
  win32::LONG ErrorCode() const { return code_; }

 private:
  win32::LONG code_ = 0;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EConvertError"; }
};

class EIntError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EIntError"; }
};

class ERangeError : public EIntError {
 public:
  using EIntError::EIntError;
  const char* ClassName() const override { return "ERangeError"; }
};

// A broken assertion: "MESSAGE (SOURCE, line N)", the message "Assertion failure" by default.
class EAssertionFailed : public Exception {
 public:
  EAssertionFailed(const std::string& source, int line);
  EAssertionFailed(const std::string& message, const std::string& source, int line);
  const char* ClassName() const override { return "EAssertionFailed"; }
};

// The program's default display of an exception nobody handled: one line on standard error
// ("ClassName: message"), which reaches the journal when the program runs as a service.
void ShowException(const std::exception& e);

// The system's message text for a Win32 error code without its closing period and blanks, or
// empty when there is none.
std::string SysErrorMessage(win32::DWORD code);

// Raises EWin32Error for the calling thread's last error.
[[noreturn]] void RaiseLastWin32Error();

// Raises EWin32Error for code unless it is ERROR_SUCCESS; for the registry calls, which return
// their error instead of setting the last error.
void CheckWin32(win32::LONG code);

}  // namespace orva::rtl
