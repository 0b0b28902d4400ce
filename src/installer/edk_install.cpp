/*
 * Creates and deletes the admin extension and mail gateway objects in the directory through its
 * batch import. Each public function only picks a container below the site and lists the object's
 * fields; Import turns these into a temporary file with one line of column names and one of
 * values, and runs the import on it. The functions from UseDapi must be set beforehand, or the
 * result is kEdkFailure. Zero means success; trouble with the temporary file comes back as a Win32
 * error in 0x8007 form.
 */
#include "installer/edk_install.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "installer/dapi_library.h"
#include "installer/temp_file.h"
#include "win32/accounts.h"

namespace orva::installer {
namespace {

constexpr std::uint32_t kImportFlags = 0x01800F84;
// These three characters both build the file and are passed to the import in BIMPORT_PARMS, so the
// two sides agree as long as both use the constants.
constexpr char kColumnSeparator = '\t';
constexpr char kQuote = '"';
constexpr char kMultiValueSeparator = '%';

constexpr const char kAddInsContainer[] = "/cn=Configuration/cn=Add-Ins";
constexpr const char kConnectionsContainer[] = "/cn=Configuration/cn=Connections";
constexpr const char kServersContainer[] = "/cn=Configuration/cn=Servers";
constexpr const char kAdminExtensionClass[] = "Admin-Extension";
constexpr const char kMailGatewayClass[] = "Mail-Gateway";
constexpr const char kCreate[] = "Create";
constexpr const char kDelete[] = "Delete";
constexpr const char kDeliveryMechanism[] = "2";
constexpr const char kDeliveryContentTypes[] = "2A864886F7140501";

// One column of the import file: its heading and the value, still unquoted.
struct ImportField {
  std::string_view name;
  std::string value;
};

// A value as the import reads it: in quotes when it holds a separator, the quote or a line end,
// so that it stays one value.
std::string FieldText(const std::string& value) {
  if (value.find_first_of(std::string{kColumnSeparator, kQuote, kMultiValueSeparator, '\r',
                                      '\n'}) == std::string::npos)
    return value;
  std::string quoted(1, kQuote);
  for (char c : value) {
    // A quote inside the value is doubled, so a"b becomes "a""b".
    if (c == kQuote) quoted += kQuote;
    quoted += c;
  }
  return quoted + kQuote;
}

// The longest text accepted is kEdkBuffer - 1 characters, which leaves room for a terminating
// null.
bool Fits(const std::string& text) { return text.size() < kEdkBuffer; }

// Error 5 becomes 0x80070005. The result is never 0, so it cannot be taken for success.
std::uint32_t FromWin32(win32::DWORD error) { return 0x80070000u | error; }

// Writes the import file of one object and imports it into container.
std::uint32_t Import(const std::string& server, const std::string& container,
                     const std::vector<ImportField>& fields) {
  // Lengths are checked before any file is made, and an oversized text is refused rather than cut.
  if (!Fits(server) || !Fits(container)) return kEdkFailure;
  std::string header, values;
  for (const auto& field : fields) {
    // The limit applies to the raw value; quoting may make the text in the file longer.
    if (!Fits(field.value)) return kEdkFailure;
    // Header and values grow in step, so the nth name always stands over the nth value. The header
    // is empty only before the first field, which therefore gets no separator.
    if (!header.empty()) {
      header += kColumnSeparator;
      values += kColumnSeparator;
    }
    header += field.name;
    values += FieldText(field.value);
  }
  const DapiFunctions* dapi = Dapi();
  if (!dapi) return kEdkFailure;
  // Stays in scope until BatchImport has returned, because parms points into its path and the
  // import reads the file.
  TempFile file(kImportFilePrefix);
  if (!file.ok()) return FromWin32(file.error());
  if (!file.Write(header + "\r\n" + values)) return FromWin32(file.error());
  BIMPORT_PARMS parms{};
  parms.dwDAPISignature = DAPI_SIGNATURE;
  parms.dwFlags = kImportFlags;
  parms.pszImportFile = file.path().c_str();
  parms.pszDSAName = server.c_str();
  parms.pszBasePoint = container.c_str();
  parms.chColSep = kColumnSeparator;
  parms.chQuote = kQuote;
  parms.chMVSep = kMultiValueSeparator;
  // Whatever code the import fails with, callers see only kEdkFailure.
  return dapi->BatchImport(&parms) == 0 ? 0 : kEdkFailure;
}

}  // namespace

// Sixteen hex digits, low word first and each word's lowest byte first: high 0x00010002 with low
// 0x00030004 gives "0400030002000100".
std::string VersionText(std::uint32_t high, std::uint32_t low) {
  char text[17];
  std::uint32_t parts[2] = {low, high};
  for (int part = 0; part < 2; ++part) {
    // Every snprintf also writes a null that the next pair overwrites, so the pairs must be
    // written in ascending order; the last null lands in text[16].
    for (int byte = 0; byte < 4; ++byte)
      std::snprintf(text + part * 8 + byte * 2, 3, "%02x", (parts[part] >> (8 * byte)) & 0xFF);
  }
  return std::string(text, 16);
}

std::uint32_t InstallAdminExtension(const std::string& server, const std::string& site_dn,
                                    const std::string& display_name,
                                    const std::string& extension_name, std::uint32_t version_high,
                                    std::uint32_t version_low, const std::string& dll_name,
                                    const std::string& machine) {
  // The machine is part of the common name, as in "Ext:HOST", so one site can hold the same
  // extension for several machines. RemoveAdminExtension builds the name the same way and needs
  // the same two parts.
  return Import(server, site_dn + kAddInsContainer,
                {{"Obj-Class", kAdminExtensionClass},
                 {"Mode", kCreate},
                 {"Admin-Display-Name", display_name},
                 {"Common-Name", extension_name + ":" + machine},
                 {"Admin-Extension-Dll", dll_name},
                 {"File-Version", VersionText(version_high, version_low)}});
}

std::uint32_t InstallGateway(const std::string& server, const std::string& site_dn,
                             const std::string& display_name, const std::string& common_name,
                             const std::string& extension_name, const std::string& extension_data,
                             const std::string& address_type, const std::string& account,
                             std::uint32_t can_preserve_dns) {
  std::vector<ImportField> fields = {{"Obj-Class", kMailGatewayClass},
                                     {"Mode", kCreate},
                                     {"Common-Name", common_name},
                                     {"Admin-Display-Name", display_name},
                                     {"Delivery-Mechanism", kDeliveryMechanism},
                                     {"Deliv-Ext-Cont-Types", kDeliveryContentTypes}};
  // Empty optional values are left out together with their column, not imported as empty ones.
  if (!extension_data.empty()) fields.push_back({"Extension-Data", "=" + extension_data});
  if (!extension_name.empty()) fields.push_back({"Extension-Name", extension_name});
  // The name of the machine running this code, which is independent of the server parameter.
  fields.push_back({"Computer-Name", win32::ComputerName()});
  // Site "/o=A/ou=B" and server "S" give "/o=A/ou=B/cn=Configuration/cn=Servers/cn=S".
  fields.push_back({"Home-Server", site_dn + kServersContainer + "/cn=" + server});
  // Address type "ABC" gives the routing entry "ABC:*;1".
  fields.push_back({"Routing-List", address_type + ":*;1"});
  if (!account.empty()) fields.push_back({"Obj-Users", account});
  // Only exactly 1 turns this on; any other number is written as "0".
  fields.push_back({"Can-Preserve-DNs", can_preserve_dns == 1 ? "1" : "0"});
  return Import(server, site_dn + kConnectionsContainer, fields);
}

std::uint32_t RemoveGateway(const std::string& server, const std::string& site_dn,
                            const std::string& common_name) {
  // Class, container and common name identify the object, so common_name must be the one given to
  // InstallGateway.
  return Import(
      server, site_dn + kConnectionsContainer,
      {{"Obj-Class", kMailGatewayClass}, {"Mode", kDelete}, {"Common-Name", common_name}});
}

std::uint32_t RemoveAdminExtension(const std::string& server, const std::string& site_dn,
                                   const std::string& extension_name, const std::string& machine) {
  // Uses the container InstallAdminExtension creates in; a different site_dn would address another
  // object.
  return Import(server, site_dn + kAddInsContainer,
                {{"Obj-Class", kAdminExtensionClass},
                 {"Mode", kDelete},
                 {"Common-Name", extension_name + ":" + machine}});
}

}  // namespace orva::installer
