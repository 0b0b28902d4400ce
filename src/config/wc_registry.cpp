/*
 * Maps each setting to its value name, default and way of reading. UseKey selects the root key and
 * path, and the read or write that follows works on that selection, so each operation has to
 * select its key first. GetInteger, GetString and GetBool may store their default, while the plain
 * reads leave the registry as it is. The registrations for the service description and the event
 * source use the same selection under other keys.
 */
#include "config/wc_registry.h"

#include "rtl/format_settings.h"
#include "rtl/sysutils.h"

namespace orva::config {

namespace {

// Ends in a backslash so that a service name can be appended directly; the event log key below has
// none, because it is also opened by itself.
constexpr const char* kServiceKeyPrefix = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kApplicationLogKey =
    "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application";
constexpr const char* kExchangeStoreKey = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";
constexpr const char* kProgramName = "Orva";

std::string ServiceKey() { return std::string(kServiceKeyPrefix) + kServiceName; }

}  // namespace

std::string TWCRegistry::ProgramFolder() { return rtl::ExtractFilePath(rtl::ProgramFileName()); }

// Only records the selection; the key is opened later, by the operation that uses it.
void TWCRegistry::UseKey(const std::string& path) {
  SetRootKey(win32::HKEY_LOCAL_MACHINE);
  KeyPath = path;
}

// Selects the settings key itself, unlike PlainReadString. A missing key or value gives the
// fallback, and nothing is written back.
std::int32_t TWCRegistry::PlainReadInteger(const char* name, std::int32_t fallback) {
  UseKey(kSettingsKey);
  std::int32_t result = fallback;
  rtl::CurrentKeyCloser closer(*this);
  if (OpenKey(KeyPath, false) && ValueExists(name)) result = ReadInteger(name);
  return result;
}

// Works on whichever key the caller has selected, which lets ReadExchangeStorePath use it outside
// the settings key. Callers must therefore call UseKey first.
std::string TWCRegistry::PlainReadString(const char* name, const std::string& fallback) {
  std::string result = fallback;
  rtl::CurrentKeyCloser closer(*this);
  if (OpenKey(KeyPath, false) && ValueExists(name)) result = ReadString(name);
  return result;
}

std::int32_t TWCRegistry::ReadPort() {
  UseKey(kSettingsKey);
  return GetInteger("Port", 80);
}

std::string TWCRegistry::ReadListenAddress() {
  UseKey(kSettingsKey);
  return PlainReadString("ListenAddress", "");
}

std::int32_t TWCRegistry::ReadServerTimeOut() { return PlainReadInteger("ServerTimeOut", 60000); }

std::int32_t TWCRegistry::ReadSocketTimeOut() { return PlainReadInteger("SocketTimeOut", 1000); }

std::string TWCRegistry::ReadDeckHeader() {
  UseKey(kSettingsKey);
  return GetString("DeckHeader", "Orvandel");
}

std::string TWCRegistry::ReadCharSet() {
  UseKey(kSettingsKey);
  return PlainReadString("CharSet", "iso-8859-1");
}

std::string TWCRegistry::ReadLogFile() {
  UseKey(kSettingsKey);
  // The default puts the log in the program's own folder, and GetString may store that full path.
  // A stored path then stays in force even if the program is moved.
  return GetString("LogFile", ProgramFolder() + kProgramName + ".log");
}

bool TWCRegistry::ReadLogging() {
  UseKey(kSettingsKey);
  return GetBool("logging", true);
}

std::string TWCRegistry::ReadTraceFile() {
  UseKey(kSettingsKey);
  return PlainReadString("TraceFile", ProgramFolder() + kProgramName + ".trace");
}

std::int32_t TWCRegistry::ReadTraceDetailness() { return PlainReadInteger("TraceDetailness", 0); }

// A constant, not a registry setting.
std::string TWCRegistry::ReadExchangeServer() { return kExchangeServerAddress; }

std::string TWCRegistry::ReadDateFormat() {
  UseKey(kSettingsKey);
  // The fallback is taken from the format settings at each call and is not stored, so it can
  // follow them until a value is set.
  return PlainReadString("DateFormat", rtl::DefaultFormatSettings().ShortDateFormat);
}

std::string TWCRegistry::ReadTimeFormat() {
  UseKey(kSettingsKey);
  return PlainReadString("TimeFormat", rtl::DefaultFormatSettings().ShortTimeFormat);
}

std::int32_t TWCRegistry::ReadMaxConnections() { return PlainReadInteger("MaxConnections", 20); }

std::int32_t TWCRegistry::ReadCalendarMaxAge() { return PlainReadInteger("CalendarMaxAge", 60); }

std::int32_t TWCRegistry::ReadCalendarSyncWait() {
  return PlainReadInteger("CalendarSyncWait", 2000);
}

std::int32_t TWCRegistry::ReadCalendarFirstSyncWait() {
  return PlainReadInteger("CalendarFirstSyncWait", 20000);
}

std::int32_t TWCRegistry::ReadCalendarKeepDays() {
  return PlainReadInteger("CalendarKeepDays", 30);
}
std::int32_t TWCRegistry::ReadMaxSourceSyncs() { return PlainReadInteger("MaxSourceSyncs", 16); }

std::int32_t TWCRegistry::ReadSourceTimeOut() { return PlainReadInteger("SourceTimeOut", 120000); }

std::string TWCRegistry::ReadExchangeStorePath() {
  UseKey(kExchangeStoreKey);
  return PlainReadString("ImagePath", "");
}

void TWCRegistry::RegisterDescription() {
  UseKey(ServiceKey());
  PutString("Description", kServiceDescription);
}

void TWCRegistry::RegisterEventSource() {
  // The source gets a key of its own below the Application log, created by the write if it is
  // absent.
  UseKey(std::string(kApplicationLogKey) + "\\" + kEventSourceName);
  PutString("EventMessageFile", rtl::ProgramFileName());
}

void TWCRegistry::UnregisterEventSource() {
  // Selects the parent key, because the source's key is deleted by name from there.
  UseKey(kApplicationLogKey);
  rtl::CurrentKeyCloser closer(*this);
  // Each test guards the next step, so a source that was never registered is passed over without
  // an error.
  if (OpenKey(KeyPath, false) && KeyExists(kEventSourceName)) DeleteKey(kEventSourceName);
}

void TWCRegistry::UnregisterDescription() {
  UseKey(ServiceKey());
  rtl::CurrentKeyCloser closer(*this);
  // Removes just this value; the service's key and its other values stay.
  if (OpenKey(KeyPath, false) && ValueExists("Description")) DeleteValue("Description");
}

}  // namespace orva::config
