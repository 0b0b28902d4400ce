// The name a phone types, on its way into the directory: escaped into a DN template it must stay
// one attribute value of the user's RDN, and escaped into a filter it must hold no character that
// could end the value; the URIs an administrator gives are only ever judged. A property that
// does not hold ends the run.
#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "win32/ldap_directory.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void CheckDn(std::string_view name) {
  using orva::win32::detail::EscapeDnValue;
  using orva::win32::detail::ExpandUserPattern;
  std::string dn = ExpandUserPattern("uid=%u,ou=people,dc=example,dc=org", name, EscapeDnValue);
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return;
  int rdns = 0;
  while (parsed[rdns]) ++rdns;
  LDAPAVA* first = parsed[0] ? parsed[0][0] : nullptr;
  bool one_value = rdns == 4 && first && !parsed[0][1] &&
                   std::string_view(first->la_attr.bv_val, first->la_attr.bv_len) == "uid" &&
                   std::string_view(first->la_value.bv_val, first->la_value.bv_len) == name;
  ldap_dnfree(parsed);
  if (!one_value) std::abort();  // the name changed the DN's shape or its own value
}

void CheckFilter(std::string_view name) {
  std::string value = orva::win32::detail::EscapeFilterValue(name);
  std::string back;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '*' || c == '(' || c == ')' || c == '\0') std::abort();
    if (c == '\\') {
      if (i + 2 >= value.size()) std::abort();
      int high = HexValue(value[i + 1]), low = HexValue(value[i + 2]);
      if (high < 0 || low < 0) std::abort();
      back += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      back += c;
    }
  }
  if (back != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() <= 256 && text.find('\0') == std::string_view::npos) CheckDn(text);
  CheckFilter(text);
  (void)orva::win32::detail::IsDirectoryUri(text);
  (void)orva::win32::detail::IsLoopbackUri(text);
  return 0;
}
