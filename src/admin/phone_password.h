// Passwords that a phone can send. The service takes the password (P) as it stands in the URL,
// without percent-decoding, and a WML browser escapes every character outside the unreserved set
// of URIs (letters, digits, "-", ".", "_", "~") when it puts a variable into a link: a password
// with any other character reaches the service as "%26" and the like, and never logs on.
#pragma once

#include <string>
#include <string_view>

namespace orva::admin {

// Empty when a phone sends password as it is; else why it does not, in words that follow "the
// password of NAME" and name no character of it (they are shown, and go to scripts' logs).
std::string PhonePasswordProblem(std::string_view password);

}  // namespace orva::admin
