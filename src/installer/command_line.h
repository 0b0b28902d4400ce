// Kestrin's command line, read from left to right and compared with case.
#pragma once

#include "installer/kestrin_state.h"

namespace orva::installer {

// Reads argv[1..argc-1] into state: "/install ACCOUNT", "/remove" (the last mode wins),
// "/verbose". False for anything else, for "/install" without an account, and for an account
// longer than kMaxText.
bool ReadArguments(int argc, const char* const* argv, KestrinState* state);

}  // namespace orva::installer
