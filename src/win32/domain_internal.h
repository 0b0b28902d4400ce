// What the domain's code (domain.cpp) and the accounts' code (accounts.cpp) share: the domain's
// settings and logon on one side, the directory users' identifiers and the service password in
// accounts.db on the other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/domain.h"
#include "win32/ldap_directory.h"

namespace orva::win32::detail {

// The settings of the directory joined (shared, read at most once a second); null when none is.
std::shared_ptr<const DomainSettings> JoinedDomain();
// A logon at the joined directory through this process's pool, noting whether it was reached.
LdapLogon DomainLogon(const DomainSettings& settings, std::string_view name,
                      std::string_view password);

// The service DN's password; nullopt when none is stored. The caller wipes it after use.
std::optional<std::string> ReadDomainSecret();
// Stores the service password, or removes it (nullopt).
DWORD WriteDomainSecret(std::optional<std::string_view> password);
// The identifier of the directory entry identity (mapped to a new RID the first time), with the
// name it was found by, its DN and the domain's name kept for LookupAccountSid.
DWORD MapDomainAccount(std::string_view identity, std::string_view name, std::string_view dn,
                       std::string_view domain, std::vector<BYTE>* sid);

}  // namespace orva::win32::detail
