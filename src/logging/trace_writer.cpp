#include "logging/trace_writer.h"

#include "config/wc_config.h"
#include "rtl/sysutils.h"

namespace orva::logging {

std::unique_ptr<TWCTraceWriter> TraceWriter;

bool Tracing(TraceLevel Level) {
  return TraceWriter && static_cast<std::uint8_t>(Level) <= TraceWriter->Detail();
}

void TraceLine(const std::string& Text, TraceLevel Level) {
  if (TraceWriter) TraceWriter->Trace(Text, Level);
}

std::string LineTimeText() { return rtl::FormatDateTime("c", rtl::Now()); }

TWCTraceWriter::TWCTraceWriter(const std::string& FileName)
    : TLogWriter(FileName, DeferStart{}),
      Detail_(static_cast<std::uint8_t>(config::Config->TraceDetailness)) {
  StartAndWait();
}

void TWCTraceWriter::Trace(const std::string& Text, TraceLevel Level) {
  if (static_cast<std::uint8_t>(Level) > Detail_) return;
  WriteLine(LineTimeText() + " " + Text);
}

}  // namespace orva::logging
