#include "common/product_version.h"

namespace orva::common {

// ORVA_PRODUCT_VERSION comes from the build (the project's version), for this file alone.
std::string_view ProductVersion() { return ORVA_PRODUCT_VERSION; }

std::string VersionLine(std::string_view program) {
  return std::string(program) + " (Orva) " + std::string(ProductVersion());
}

}  // namespace orva::common
