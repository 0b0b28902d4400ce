/*
 * Builds the RegError objects of the reg command and turns Win32 codes into their headlines.
 * Syntax and key name errors ask for the usage hint; registry failures do not.
 */
#include "admin/reg_error.h"

#include <fmt/format.h>

#include "admin/reg_messages.h"
#include "common/win32_error_text.h"

namespace orva::admin {

RegError InvalidSyntax(std::string detail) {
  return RegError(reg_text::kInvalidSyntax, std::move(detail), true);
}

RegError InvalidKeyName(std::string detail) {
  return RegError(reg_text::kInvalidKeyName, std::move(detail), true);
}

RegError RegistryFailure(win32::DWORD code, std::string detail) {
  return RegError(Win32Text(code), std::move(detail));
}

std::string Win32Text(win32::DWORD code) {
  switch (code) {
    case win32::ERROR_FILE_NOT_FOUND:
      return reg_text::kNotFound;
    case win32::ERROR_ACCESS_DENIED:
      return reg_text::kAccessDenied;
    default: {
      // A null text is replaced by kNoWin32Text, so the message still shows the code.
      const char* text = common::SystemMessageText(code);
      return fmt::format(reg_text::kOtherWin32Error, code, text ? text : reg_text::kNoWin32Text);
    }
  }
}

}  // namespace orva::admin
