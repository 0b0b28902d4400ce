// Every line Kestrin prints: on standard output, except the failed lookup's line and the hints
// on standard error.
#pragma once

namespace orva::installer {

inline constexpr const char kWrongParameters[] = "--> Error. wrong parameter(s).\n";
inline constexpr const char kOrganizationName[] = "\nOrganization-name = \"%s\"\n\n";
inline constexpr const char kServerName[] = "Server-name = \"%s\"\n\n";
inline constexpr const char kInstallingAdminExtension[] =
    "Installing admin-extension...Return Code: %lu\n";
inline constexpr const char kInstallingGateway[] = "Installing gateway...Return Code: %lu\n";
inline constexpr const char kRemoveSmtpEntry[] = "RemoveSMTPEntry...Return Code: %lu\n";
inline constexpr const char kAddProtocol[] = "Add Protocol...Return Code: %lu\n";
inline constexpr const char kDeinstallingGateway[] = "Deinstalling gateway...Return Code: %lu\n";
inline constexpr const char kDeinstallingAdminExtension[] =
    "Deinstalling admin-extension...Return Code: %lu\n";
inline constexpr const char kSessionStartFailed[] = "Error!..\n";
// "kestrin --help" or "kestrin /?" alone.
inline constexpr const char kUsage[] =
    "Usage: kestrin /install ACCOUNT [/verbose]\n"
    "  or:  kestrin /remove [/verbose]\n"
    "  or:  kestrin --help | --version\n"
    "Enters Orvandel into the mail server's directory (the admin extension Orvacnf:i386, the\n"
    "gateway \"Orvandel (SERVER)\" for ACCOUNT, the protocol settings \"HTTP (WML)\"), or takes\n"
    "it out again. Arguments are read from left to right; the last of /install and /remove\n"
    "wins. Needs a site (orva-admin directory init) and libdapi.so, beside kestrin or in the\n"
    "installed library folder.\n"
    "Exit codes: 0 done, 1 wrong parameters or a failed write, 9 site or server not found,\n"
    "255 no directory session, otherwise the low byte of the failed step's code.\n";
// Standard error; %s is the reason.
inline constexpr const char kLookupFailed[] =
    "--> Error. the site or server could not be read from the directory: %s\n";
// Standard error, after the line or step that failed, where its cause is plain.
inline constexpr const char kNoDirectoryHint[] =
    "--> Hint: this machine has no directory site yet; orva-admin directory init makes one.\n";
inline constexpr const char kInstalledAlreadyHint[] =
    "--> Hint: Orvandel's objects are in the directory already; kestrin /remove takes them out "
    "before a new /install.\n";

}  // namespace orva::installer
