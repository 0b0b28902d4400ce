// orva-store: the information store's program. Its path is registered as the store's image and
// its version resource tells the interface level (5.5, Service Pack 4); run, it checks the store.
#include <cstring>
#include <exception>
#include <iostream>

#include "exchange/information_store.h"
#include "win32/machine.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::cout << "Usage: orva-store [--version]\n"
                   "Checks the information store (store.db) in the machine folder ($"
                << orva::win32::kMachineEnvironmentVariable << ").\n";
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::cout << "Orva information store 5.5 (Service Pack 4)\n";
      return 0;
    }
    std::cerr << "orva-store: unknown argument " << argv[i] << " (try --help)\n";
    return 2;
  }
  try {
    orva::exchange::InformationStore::Create();
    std::string check = orva::exchange::InformationStore::Check();
    std::cout << "Information store " << orva::exchange::InformationStore::DatabasePath() << ": "
              << check << '\n';
    return check == "ok" ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "orva-store: " << e.what() << '\n';
    return 1;
  }
}
