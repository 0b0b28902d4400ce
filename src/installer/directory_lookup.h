// The two lookups that come before every install or remove: the site's distinguished name and
// the mail server's name, each read from a directory export.
#pragma once

#include <cstdint>
#include <string>

#include "installer/kestrin_state.h"

namespace orva::installer {

inline constexpr const char kLookupFilePrefix[] = "ORVAINST_";
inline constexpr const char kSiteClass[] = "Organizational-Unit";
inline constexpr const char kServerClass[] = "Computer";

// Exports Obj-Class and Obj-Dist-Name of every object of class_name into file_name; the
// export's result, 0 on success.
std::uint32_t ExportObjects(const char* class_name, const char* file_name);

// Fills SiteDN, ExchangeServerName and GatewayName from the first site and the first server of
// the directory, printing them when Verbose is on. 0 on success; 1 on failure, with *reason
// saying what failed. Its temporary files are gone when it returns.
std::uint32_t ReadSiteAndServer(KestrinState* state, std::string* reason);

}  // namespace orva::installer
