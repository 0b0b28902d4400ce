// The site the directory tests make: Directory::InitSite("Acme", "Main", ...).
#pragma once

namespace orva::testing {

inline constexpr char kConnections[] = "/o=Acme/ou=Main/cn=Configuration/cn=Connections";

}  // namespace orva::testing
