#include "calendar/wc_exception.h"

#include "config/wc_config.h"
#include "logging/appl_log.h"
#include "logging/orva_events.h"
#include "logging/trace_writer.h"

namespace orva::calendar {

namespace {
constexpr const char* kStackAddress = "GetStackAddress";
}  // namespace

// The report is written before the exception takes its message; a failure of the event log or
// the trace writer reaches the caller.
WCException::WCException(const std::string& Message) : rtl::Exception(Message) {
  if (logging::EventLog) {
    logging::EventLog->Log(logging::eltError, 0, logging::kExceptionEvent, GetStackAddress(),
                           Message);
  }
  logging::TraceLine("Exception! at" + GetStackAddress() + " " + Message,
                     logging::TraceLevel::kService);
}

std::string GetStackAddress() { return kStackAddress; }

std::string BoolText(bool Value) { return Value ? "True" : "False"; }

void ReportException(const std::string& Message, const std::string& Reporter,
                     const std::string& Level2Lines, const std::string& Level3Lines) {
  if (!config::Config || !logging::TraceWriter) return;
  auto level = static_cast<std::uint8_t>(config::Config->TraceDetailness);
  if (level == 0 || level > 3) return;
  std::string entry = "Exception! " + Message + "\r\n\t" + Reporter + " at " + GetStackAddress();
  if (level == 2) entry += Level2Lines;
  if (level == 3) entry += Level3Lines;
  // The entry's level is the setting itself, so it is written at every level from 1 to 3.
  logging::TraceLine(entry, static_cast<logging::TraceLevel>(level));
}

}  // namespace orva::calendar
