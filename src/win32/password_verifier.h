// Argon2id password verifiers in the standard encoded form ($argon2id$v=19$m=...,t=...,p=...$
// salt$hash): made with libsodium, checked with the reference library (libargon2), whose verifier
// strings are the same. Checks wait for one of a few work areas (one per core, at least two), so
// that many logons at once hold only a few times 19 MiB.
//
// A work area is mapped once and kept: libsodium maps a check's 19 MiB afresh and the kernel
// zeroes and faults it in every time, which measured here (bench/logon_bench) cost as much again
// as the hashing itself. The library wipes the area before handing it back, so no block derived
// from a password outlives its check, and the area stays out of core dumps.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orva::win32::detail {

// Argon2id at 19 MiB and 2 passes, one lane, 16-byte random salt, 32-byte hash (libsodium).
inline constexpr unsigned kVerifierMemoryKiB = 19 * 1024;
inline constexpr unsigned kVerifierPasses = 2;

// A new verifier of password. Throws std::runtime_error when the library fails.
std::string MakeVerifier(std::string_view password);

// Whether password matches verifier, compared in constant time. A malformed verifier is checked
// against a stand-in of the same cost and never matches, so every answer costs the same.
// Verifiers with other parameters (more memory, several lanes) are checked too, in memory of
// their own.
bool CheckVerifier(std::string_view verifier, std::string_view password);

// A verifier that no password matches, with the standard parameters: checked in place of an
// unknown account's, so that such a logon costs what a wrong password costs.
inline constexpr std::string_view kStandInVerifier =
    "$argon2id$v=19$m=19456,t=2,p=1$NnO+87hqtkHPEqPSDvu5Ww$"
    "7lomZd0Hg+tHKiurwp5MEX3hpcm4Fyfo06RdwYpicy8";

}  // namespace orva::win32::detail
