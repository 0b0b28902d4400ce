// Every setting of the service as a plain field, loaded from the registry once when the program
// starts, and the install-time registrations.
//
// Thread-safety: the fields are written only by the constructor, on the main thread before any
// other thread exists, and only read afterwards, so every thread may read them without a lock.
// The registrations and ExchangeStorePath use the registry object and run on one thread at a
// time (install, uninstall, service start).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/wc_registry.h"

namespace orva::config {

class TWCConfig {
 public:
  // Loads every field, in the order they are declared. A setting stored with the wrong type for a
  // plain read, or a failed write-back, raises the registry's error and no object is made.
  TWCConfig();

  std::unique_ptr<TWCRegistry> Registry;
  std::int32_t Port = 0;
  std::string ListenAddress;       // empty: every IPv4 address
  std::int32_t ServerTimeOut = 0;  // milliseconds
  std::int32_t SocketTimeOut = 0;  // milliseconds
  std::string DeckHeader;
  std::string CharSet;
  std::string LogFile;
  bool logging = false;
  std::string TraceFile;
  std::int32_t TraceDetailness = 0;
  std::string ExchangeServer;
  std::string DateFormat;
  std::string TimeFormat;
  std::int32_t MaxConnections = 0;
  std::int32_t CalendarMaxAge = 0;         // seconds
  std::int32_t CalendarSyncWait = 0;       // milliseconds
  std::int32_t CalendarFirstSyncWait = 0;  // milliseconds
  std::int32_t CalendarKeepDays = 0;
  std::int32_t MaxSourceSyncs = 0;  // background syncs of calendar sources at once
  std::int32_t SourceTimeOut = 0;   // milliseconds for one background sync, all its requests

  void RegisterDescription() { Registry->RegisterDescription(); }
  void RegisterEventSource() { Registry->RegisterEventSource(); }
  void UnregisterEventSource() { Registry->UnregisterEventSource(); }
  void UnregisterDescription() { Registry->UnregisterDescription(); }
  // Read anew at each call.
  std::string ExchangeStorePath() { return Registry->ReadExchangeStorePath(); }
};

// The process-wide configuration: created first of the process-wide objects at program start and
// freed last.
extern std::unique_ptr<TWCConfig> Config;

}  // namespace orva::config
