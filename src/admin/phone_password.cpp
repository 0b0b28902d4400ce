#include "admin/phone_password.h"

#include <algorithm>

namespace orva::admin {

namespace {

// RFC 3986's unreserved characters, written out: isalnum follows the locale, and a letter
// outside ASCII is escaped as well.
bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string PhonePasswordProblem(std::string_view password) {
  if (std::all_of(password.begin(), password.end(), IsUnreserved)) return "";
  return "has a character that a phone cannot send: a phone escapes every character but the "
         "letters A-Z and a-z, the digits and \"-\", \".\", \"_\", \"~\" in its link, and the "
         "service takes the password as it stands there";
}

}  // namespace orva::admin
