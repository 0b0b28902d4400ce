// What the tests and benchmarks see of the accounts layer beyond its Win32 calls.
#pragma once

#include <cstdint>

namespace orva::win32::testing {

// How many Argon2id checks this process has run, so a test can tell a cache hit from a check.
std::uint64_t VerificationCount();

// Whether the memory that checks reuse holds nothing of the last check (all zeros).
bool VerificationMemoryWiped();

}  // namespace orva::win32::testing
