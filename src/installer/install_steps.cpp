/*
 * Installs and removes the product's directory objects as ordered sequences of steps. The admin
 * extension and the gateway go through the batch imports of edk_install.h, while the gateway's
 * routing list and the protocol object are written through SessionWrite, which opens and ends a
 * session of its own for each write. A sequence goes on only while the codes are 0, and nothing is
 * rolled back. The function table must be set with UseDapi beforehand, and the site, server and
 * gateway names must already be filled in the state.
 */
#include "installer/install_steps.h"

#include <cstdio>
#include <string>

#include "installer/dapi_library.h"
#include "installer/directory_lookup.h"
#include "installer/edk_install.h"
#include "installer/kestrin_texts.h"

namespace orva::installer {
namespace {

constexpr const char kConfiguration[] = "/cn=Configuration";
constexpr const char kAddIns[] = "/cn=Add-Ins";
constexpr const char kConnections[] = "/cn=Connections";
constexpr const char kProtocols[] = "/cn=Protocols";

constexpr const char kAdminExtensionDisplayName[] = "Orvandel for i386";
constexpr const char kExtensionName[] = "Orvacnf";
// VersionText turns this pair into "0100000000000100": the low part's bytes 01 00 00 00 come
// first, then the high part's 00 00 01 00.
constexpr std::uint32_t kExtensionVersionHigh = 0x00010000;
constexpr std::uint32_t kExtensionVersionLow = 0x00000001;
constexpr const char kExtensionDll[] = "Orvacnf.dll";
constexpr const char kExtensionMachine[] = "i386";

// AddProtocol and RemoveProtocol both find the object by this name, so a change here leaves
// objects entered under the former name out of RemoveProtocol's reach.
constexpr const char kProtocolName[] = "HTTP (WML)";
constexpr const char kProtocolDisplayName[] = "HTTP (WML) for Orva";

// Keeps the pointer and copies nothing, so the text must outlive the write. The sizes given as
// numbers leave out the closing NUL, 9 for "Obj-Class", and must be changed together with their
// literal.
ATT_VALUE Text(const char* text, std::uint32_t size) {
  return {DAPI_STRING8, {.pszA = text}, size, nullptr};
}
ATT_VALUE Boolean(bool value) { return {DAPI_BOOL, {.bValue = value ? 1 : 0}, 1, nullptr}; }

// One write of one object through a session on the site's configuration container + container.
// names and values each end with an all-zero element.
std::int32_t SessionWrite(const KestrinState& state, const char* container, std::uint32_t mode,
                          ATT_VALUE* names, ATT_VALUE* values, std::uint32_t count) {
  const DapiFunctions* dapi = Dapi();
  // A named string, because parms holds only its c_str() pointer and DAPIStart reads it later.
  std::string base_point = state.SiteDN + kConfiguration;
  DAPI_PARMS parms{};
  parms.dwDAPISignature = DAPI_SIGNATURE;
  parms.dwFlags = 0;
  parms.pszDSAName = state.ExchangeServerName.c_str();
  parms.pszBasePoint = base_point.c_str();
  parms.pszContainer = container;
  DAPI_HANDLE session = nullptr;
  // Without a function table error stays null, and !dapi alone leads into the failure branch; the
  // free below is therefore reached only with a table present.
  if (DAPI_EVENT* error = dapi ? dapi->DAPIStart(&session, &parms) : nullptr; error || !dapi) {
    std::fputs(kSessionStartFailed, stdout);
    if (error) dapi->DAPIFreeMemory(error);
    return -1;
  }
  // Names and values are paired by position, and count leaves out the closing zero element: 3 for
  // arrays of four.
  DAPI_ENTRY name_entry{count, DAPI_TEXT_NAMES, names};
  DAPI_ENTRY value_entry{count, DAPI_VALUE_LIST, values};
  std::uint32_t change_number = 0;
  void* account = nullptr;
  char* password = nullptr;
  DAPI_EVENT* error = dapi->DAPIWrite(session, mode, &name_entry, &value_entry, &change_number,
                                      &account, &password);
  // Ended before the result is looked at, so that a failed write closes its session too.
  dapi->DAPIEnd(&session);
  if (!error) return 0;
  // The report is not printed: the step's code says that it failed.
  dapi->DAPIFreeMemory(error);
  return 1;
}

// The line is used as a printf format and must hold exactly one %lu, which the cast matches. A
// step's -1 arrives here as 4294967295.
void Progress(const KestrinState& state, const char* line, std::uint32_t code) {
  if (state.Verbose) std::printf(line, static_cast<unsigned long>(code));
}

}  // namespace

std::int32_t RemoveSMTPEntry(const KestrinState& state) {
  // The gateway's name with its real length: its buffer's capacity would read past the text.
  ATT_VALUE names[] = {
      Text("Obj-Class", 9), Text("Directory Name", 14), Text("Routing-List", 12), {}};
  ATT_VALUE values[] = {
      Text("Mail-Gateway", 12),
      Text(state.GatewayName.c_str(), static_cast<std::uint32_t>(state.GatewayName.size())),
      Text(DAPI_CLEAR_VALUE, 4),
      {}};
  // An update changes an object that exists, which is why InstallSequence comes here only after
  // the gateway import succeeded.
  return SessionWrite(state, kConnections, DAPI_WRITE_UPDATE, names, values, 3);
}

std::int32_t AddProtocol(const KestrinState& state) {
  ATT_VALUE names[] = {Text("Obj-Class", 9),           Text("Directory Name", 14),
                       Text("HTTP-Pub-GAL", 12),       Text("Enabled-Protocol-Cfg", 20),
                       Text("Admin-Display-Name", 18), {}};
  ATT_VALUE values[] = {Text("Protocol-Cfg-HTTP-Site", 22),
                        Text(kProtocolName, 10),
                        Boolean(false),
                        Boolean(true),
                        Text(kProtocolDisplayName, sizeof kProtocolDisplayName),
                        {}};
  return SessionWrite(state, kProtocols, DAPI_WRITE_CREATE, names, values, 5);
}

std::int32_t RemoveProtocol(const KestrinState& state) {
  ATT_VALUE names[] = {Text("Obj-Class", 9), Text("Directory Name", 14), {}};
  // Class and name are enough to pick out the object to delete; no other attribute is sent.
  ATT_VALUE values[] = {Text("Protocol-Cfg-HTTP-Site", 22), Text(kProtocolName, 10), {}};
  return SessionWrite(state, kProtocols, DAPI_WRITE_DELETE, names, values, 2);
}

std::uint32_t InstallSequence(const KestrinState& state) {
  std::uint32_t result = InstallAdminExtension(
      state.ExchangeServerName, state.SiteDN, kAdminExtensionDisplayName, kExtensionName,
      kExtensionVersionHigh, kExtensionVersionLow, kExtensionDll, kExtensionMachine);
  // Printed before the check, so that a failing code is shown as well.
  Progress(state, kInstallingAdminExtension, result);
  if (result != 0) return result;

  char display_name[kTextBuffer];
  // The fixed part takes 11 characters, so a server name of up to 388 fits; snprintf would cut a
  // longer one and still end the text with NUL.
  std::snprintf(display_name, sizeof display_name, kGatewayNameFormat, kProductName,
                state.ExchangeServerName.c_str());
  // The two empty texts are the extension data and the address type, and the closing 1 is
  // can_preserve_dns.
  result = InstallGateway(state.ExchangeServerName, state.SiteDN, display_name, state.GatewayName,
                          kExtensionName, "", "", state.Account, 1);
  Progress(state, kInstallingGateway, result);
  if (result == 0) {
    result = static_cast<std::uint32_t>(RemoveSMTPEntry(state));
    Progress(state, kRemoveSmtpEntry, result);
  }
  if (result == 0) {
    result = static_cast<std::uint32_t>(AddProtocol(state));
    Progress(state, kAddProtocol, result);
  }
  return result;
}

bool InstalledAlready(const KestrinState& state) {
  std::string configuration = state.SiteDN + kConfiguration;
  // Either object is enough, since an install that stopped early may have left just the extension.
  // The first path ends in /cn=Configuration/cn=Add-Ins/cn=Orvacnf:i386.
  return ObjectExists("Admin-Extension", configuration + kAddIns + "/cn=" + kExtensionName + ":" +
                                             kExtensionMachine) ||
         ObjectExists("Mail-Gateway", configuration + kConnections + "/cn=" + state.GatewayName);
}

std::uint32_t RemoveSequence(const KestrinState& state) {
  // The gateway goes before the extension it was installed with, the reverse of the install order.
  std::uint32_t result = RemoveGateway(state.ExchangeServerName, state.SiteDN, state.GatewayName);
  Progress(state, kDeinstallingGateway, result);
  if (result != 0) return result;
  result = RemoveAdminExtension(state.ExchangeServerName, state.SiteDN, kExtensionName,
                                kExtensionMachine);
  Progress(state, kDeinstallingAdminExtension, result);
  if (result != 0) return result;
  return static_cast<std::uint32_t>(RemoveProtocol(state));
}

}  // namespace orva::installer
