// Typed settings under one key path, each read with a default that is written back when the
// value is missing or has the wrong type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/nt_registry.h"

namespace orva::config {

class TTarrRegistry : public TNTRegistry {
 public:
  TTarrRegistry();

  // The key every typed operation works on: absolute (from the root key) when it begins with
  // one "\", else relative to the current key. Set it, and the root key, before each call.
  std::string KeyPath;
  // A read that falls back to its default also stores the default.
  bool WriteDefaults = false;

  std::string GetString(const std::string& Name, const std::string& Default);
  void PutString(const std::string& Name, const std::string& Value);
  std::int32_t GetInteger(const std::string& Name, std::int32_t Default);
  void PutInteger(const std::string& Name, std::int32_t Value);
  bool GetBool(const std::string& Name, bool Default);
  void PutBool(const std::string& Name, bool Value);
  // List holds the default on entry and the result on return; it must not be null.
  void GetStrings(const std::string& Name, std::vector<std::string>* List);
  void PutStrings(const std::string& Name, const std::vector<std::string>* List);

 private:
  // Opens KeyPath for writing (creating it) and runs Write on it. A key that cannot be opened or
  // created, or a write refused for want of rights (a read-only hive), writes nothing and says
  // nothing; any other failure of the write escapes.
  void WriteIfAllowed(const std::function<void()>& Write);
};

}  // namespace orva::config
