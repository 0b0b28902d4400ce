/*
 * Runs the installer from command line to exit code: arguments are checked first, then the
 * directory library is loaded and the site and server are looked up, and only then does a sequence
 * run. The function table published with UseDapi belongs to the loaded library object, so it is
 * withdrawn before that object goes.
 */
#include "installer/kestrin.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/product_version.h"
#include "installer/command_line.h"
#include "installer/dapi_library.h"
#include "installer/directory_lookup.h"
#include "installer/edk_install.h"
#include "installer/install_steps.h"
#include "installer/kestrin_texts.h"

namespace orva::installer {

int ExitStatus(std::uint32_t code) {
  if (code == 0) return 0;
  // 0x80004005 gives 5 and 0xFFFFFFFF gives 255, while 0x80070100 has a low byte of 0 and becomes
  // 1.
  int status = static_cast<int>(code & 0xFF);
  return status == 0 ? 1 : status;
}

int KestrinMain(int argc, const char* const* argv) {
  if (argc < 2) return 1;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "/?")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts(common::VersionLine("kestrin").c_str());
    return 0;
  }
  KestrinState state;
  if (!ReadArguments(argc, argv, &state)) {
    std::fputs(kWrongParameters, stdout);
    return 1;
  }
  if (state.Mode == KestrinMode::kNone) {
    if (state.Verbose) std::fputs(kWrongParameters, stdout);
    return 1;
  }

  std::string reason;
  std::unique_ptr<DapiLibrary> library = DapiLibrary::Load(DapiLibraryPath(), &reason);
  if (library) UseDapi(&library->functions());
  // A library that did not load counts as a failed lookup with code 1, so both share the exit
  // below.
  std::uint32_t lookup = library ? ReadSiteAndServer(&state, &reason) : 1;
  if (lookup != 0) {
    // Flushes the buffered output first, so that the lines on the two streams keep their order.
    std::fflush(stdout);
    std::fprintf(stderr, kLookupFailed, reason.c_str());
    if (lookup == kDirectoryUnreachable) std::fputs(kNoDirectoryHint, stderr);
    UseDapi(nullptr);
    return kLookupFailedExitCode;
  }
  std::uint32_t result =
      state.Mode == KestrinMode::kInstall ? InstallSequence(state) : RemoveSequence(state);
  // A failed import says no more than E_FAIL; a repeated install is its plain cause.
  if (state.Mode == KestrinMode::kInstall && result == kEdkFailure && InstalledAlready(state)) {
    std::fflush(stdout);
    std::fputs(kInstalledAlreadyHint, stderr);
  }
  UseDapi(nullptr);
  return ExitStatus(result);
}

}  // namespace orva::installer
