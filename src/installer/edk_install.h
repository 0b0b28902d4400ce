// The install functions of the mail server's development kit: each writes a small import file
// (a header line of attribute names, CR LF, one line of values; fields divided by TAB) and hands
// it to the directory API's batch import.
//
// Results: 0 on success; kEdkFailure when the import failed or a text does not fit the kit's
// kEdkBuffer-byte buffers; 0x80070000 + the Windows code when the temporary file cannot be made
// or written. The import file is made in the temporary folder with the prefix "EXCH", owner-only,
// and is deleted before the function returns.
#pragma once

#include <cstdint>
#include <string>

namespace orva::installer {

inline constexpr std::uint32_t kEdkFailure = 0x80004005;  // E_FAIL
inline constexpr std::size_t kEdkBuffer = 2048;
inline constexpr const char kImportFilePrefix[] = "EXCH";

// The import file's version text: the low part's four bytes and then the high part's, each
// least significant byte first, as 16 lower-case hex digits.
std::string VersionText(std::uint32_t high, std::uint32_t low);

std::uint32_t InstallAdminExtension(const std::string& server, const std::string& site_dn,
                                    const std::string& display_name,
                                    const std::string& extension_name, std::uint32_t version_high,
                                    std::uint32_t version_low, const std::string& dll_name,
                                    const std::string& machine);

std::uint32_t InstallGateway(const std::string& server, const std::string& site_dn,
                             const std::string& display_name, const std::string& common_name,
                             const std::string& extension_name, const std::string& extension_data,
                             const std::string& address_type, const std::string& account,
                             std::uint32_t can_preserve_dns);

std::uint32_t RemoveGateway(const std::string& server, const std::string& site_dn,
                            const std::string& common_name);

std::uint32_t RemoveAdminExtension(const std::string& server, const std::string& site_dn,
                                   const std::string& extension_name, const std::string& machine);

}  // namespace orva::installer
