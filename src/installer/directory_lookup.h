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

// The export's code when the machine has no directory (RPC_S_SERVER_UNAVAILABLE).
inline constexpr std::uint32_t kDirectoryUnreachable = 1722;

// Fills SiteDN, ExchangeServerName and GatewayName from the first site and the first server of
// the directory, printing them when Verbose is on. 0 on success; on failure the export's code
// when an export failed, else 1, with *reason saying what failed. Its temporary files are gone
// when it returns.
std::uint32_t ReadSiteAndServer(KestrinState* state, std::string* reason);

// Whether the directory holds an object of class_name whose distinguished name is dn (any case).
// False also when the export fails. Its temporary file is gone when it returns.
bool ObjectExists(const char* class_name, const std::string& dn);

}  // namespace orva::installer
