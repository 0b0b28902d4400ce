// The install and remove sequences, and the three steps that write through a directory session.
#pragma once

#include <cstdint>

#include "installer/kestrin_state.h"

namespace orva::installer {

// Session steps: 0 on success, 1 when the write failed, -1 when the session could not start
// ("Error!.." is printed then, with or without Verbose).
std::int32_t RemoveSMTPEntry(const KestrinState& state);  // empties the gateway's routing list
std::int32_t AddProtocol(const KestrinState& state);      // creates "HTTP (WML)"
std::int32_t RemoveProtocol(const KestrinState& state);   // deletes "HTTP (WML)"

// Each returns the code of the step that ended it, 0 when every step succeeded; the step lines
// are printed when Verbose is on. Steps done before a failure stay done.
std::uint32_t InstallSequence(const KestrinState& state);
std::uint32_t RemoveSequence(const KestrinState& state);

// Whether the admin extension or the gateway that an install enters is in the directory already.
bool InstalledAlready(const KestrinState& state);

}  // namespace orva::installer
