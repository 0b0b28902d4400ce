/*
 * Forwards OpenKey to OpenKeyWithAccess with the access mask pinned to kNTRegistryAccess.
 */
#include "config/nt_registry.h"

namespace orva::config {

bool TNTRegistry::OpenKey(const std::string& Key, bool CanCreate) {
  return OpenKeyWithAccess(Key, CanCreate, kNTRegistryAccess);
}

}  // namespace orva::config
