#include "installer/command_line.h"

#include <string_view>

namespace orva::installer {

bool ReadArguments(int argc, const char* const* argv, KestrinState* state) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "/install") {
      // The next argument is the account, even when it reads like an option.
      if (i + 1 >= argc) return false;
      std::string_view account = argv[++i];
      if (account.size() > kMaxText) return false;
      state->Mode = KestrinMode::kInstall;
      state->Account = account;
    } else if (argument == "/remove") {
      state->Mode = KestrinMode::kRemove;
    } else if (argument == "/verbose") {
      state->Verbose = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace orva::installer
