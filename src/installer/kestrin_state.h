// Kestrin's process-wide state: what the command line chose and what the lookups found.
#pragma once

#include <cstddef>
#include <string>

namespace orva::installer {

// Every text has a buffer of this many bytes: up to 399 characters and a NUL. A longer text is
// refused where it arrives (a wrong parameter, or a failed lookup).
inline constexpr std::size_t kTextBuffer = 400;
inline constexpr std::size_t kMaxText = kTextBuffer - 1;

// The gateway's name and display name: kProductName and the server's name.
inline constexpr const char kProductName[] = "Orvandel";
inline constexpr const char kGatewayNameFormat[] = "%s (%s)";

enum class KestrinMode { kNone, kInstall, kRemove };

struct KestrinState {
  KestrinMode Mode = KestrinMode::kNone;
  bool Verbose = false;
  std::string Account;             // the argument after "/install": the gateway's user account
  std::string SiteDN;              // the site's distinguished name, /o=ORG/ou=SITE
  std::string ExchangeServerName;  // the mail server's name
  std::string GatewayName;         // "Orvandel (" + ExchangeServerName + ")"
};

}  // namespace orva::installer
