/*
 * Defines the process-wide settings object and the constructor that fills it from the registry.
 */
#include "config/wc_config.h"

namespace orva::config {

std::unique_ptr<TWCConfig> Config;

// Members are initialised in the order of their declaration, and the others all read through
// Registry, so it must stay the first one declared. Some of these reads store a missing default,
// so making this object can change the registry.
TWCConfig::TWCConfig()
    : Registry(std::make_unique<TWCRegistry>()),
      Port(Registry->ReadPort()),
      ListenAddress(Registry->ReadListenAddress()),
      ServerTimeOut(Registry->ReadServerTimeOut()),
      SocketTimeOut(Registry->ReadSocketTimeOut()),
      DeckHeader(Registry->ReadDeckHeader()),
      CharSet(Registry->ReadCharSet()),
      LogFile(Registry->ReadLogFile()),
      logging(Registry->ReadLogging()),
      TraceFile(Registry->ReadTraceFile()),
      TraceDetailness(Registry->ReadTraceDetailness()),
      ExchangeServer(Registry->ReadExchangeServer()),
      DateFormat(Registry->ReadDateFormat()),
      TimeFormat(Registry->ReadTimeFormat()),
      MaxConnections(Registry->ReadMaxConnections()),
      CalendarMaxAge(Registry->ReadCalendarMaxAge()),
      CalendarSyncWait(Registry->ReadCalendarSyncWait()),
      CalendarFirstSyncWait(Registry->ReadCalendarFirstSyncWait()),
      CalendarKeepDays(Registry->ReadCalendarKeepDays()),
      MaxSourceSyncs(Registry->ReadMaxSourceSyncs()),
      SourceTimeOut(Registry->ReadSourceTimeOut()) {}

}  // namespace orva::config
