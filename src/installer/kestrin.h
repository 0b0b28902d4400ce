// Kestrin, the console installer that enters the product into the mail server's directory
// (/install ACCOUNT) or takes it out again (/remove); /verbose prints each step.
//
// "--help" or "/?" as the only argument prints the usage and exits 0; "--version" alone prints
// the version.
//
// Exit codes: 1 for no argument or wrong ones; kLookupFailedExitCode when the site or server
// cannot be read from the directory (nothing is installed or removed); otherwise the code of the
// sequence's last step, whose low 8 bits are what Linux keeps of an exit code: 0 success, 1 a
// failed directory write, 255 a session that could not start (-1), 5 a failed import
// (0x80004005), or the low byte of 0x8007xxxx for a temporary file that could not be made.
#pragma once

#include <cstdint>

namespace orva::installer {

// No step's code ends in this byte, so a failed lookup cannot be mistaken for one.
inline constexpr int kLookupFailedExitCode = 9;

// The exit code for a sequence's 32-bit code: its low byte, and 1 for a failure whose low
// byte is 0, which would otherwise read as success.
int ExitStatus(std::uint32_t code);

// The whole program: command line, library, lookups, sequence. Returns the exit code.
int KestrinMain(int argc, const char* const* argv);

}  // namespace orva::installer
