// Every registry value the service reads, where it lives, its type and its default, and the
// entries that installing the service adds and uninstalling removes.
#pragma once

#include <cstdint>
#include <string>

#include "config/tarr_registry.h"

namespace orva::config {

// The settings key under HKEY_LOCAL_MACHINE (absolute: the leading backslash belongs to it).
inline constexpr const char* kSettingsKey = "\\Software\\TARROW\\Orva";
inline constexpr const char* kServiceName = "Orvandel";
inline constexpr const char* kServiceDescription = "Read Exchange dates on Wap-Phones";
inline constexpr const char* kEventSourceName = "Orva";
inline constexpr const char* kExchangeServerAddress = "127.0.0.1";

class TWCRegistry : public TTarrRegistry {
 public:
  std::int32_t ReadPort();
  // The address to listen on (a plain read): empty, the default, for every IPv4 address.
  std::string ReadListenAddress();
  std::int32_t ReadServerTimeOut();
  std::int32_t ReadSocketTimeOut();
  std::string ReadDeckHeader();
  std::string ReadCharSet();
  std::string ReadLogFile();
  bool ReadLogging();
  std::string ReadTraceFile();
  std::int32_t ReadTraceDetailness();
  std::string ReadExchangeServer();
  std::string ReadDateFormat();
  std::string ReadTimeFormat();
  std::int32_t ReadMaxConnections();
  // Pass-through calendars: how old a mirror a page serves (seconds), how long a page waits for
  // the sync it starts (milliseconds), how long the first page of a mailbox without a mirror
  // waits (milliseconds), after how many days unused a mirror is dropped (0: never).
  std::int32_t ReadCalendarMaxAge();
  std::int32_t ReadCalendarSyncWait();
  std::int32_t ReadCalendarFirstSyncWait();
  std::int32_t ReadCalendarKeepDays();
  std::int32_t ReadMaxSourceSyncs();
  std::int32_t ReadSourceTimeOut();
  // The Exchange information store's program path, exactly as stored; empty when missing.
  std::string ReadExchangeStorePath();

  void RegisterDescription();
  void RegisterEventSource();
  void UnregisterEventSource();
  void UnregisterDescription();

  // The folder of the running program, with its trailing "/".
  static std::string ProgramFolder();

 private:
  void UseKey(const std::string& path);
  // The platform's plain reads: the default when the key or value is missing, nothing written,
  // and the registry error for a value of the wrong type.
  std::int32_t PlainReadInteger(const char* name, std::int32_t fallback);
  std::string PlainReadString(const char* name, const std::string& fallback);
};

}  // namespace orva::config
